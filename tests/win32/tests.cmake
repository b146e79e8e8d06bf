# Tests of the Windows build, included by tests/CMakeLists.txt: the core's
# unit tests that need nothing of Linux, and the Win32 layer's own tests. Each
# test executable is one CTest test, run under CMAKE_CROSSCOMPILING_EMULATOR
# (Wine, through scripts/wine-test-run.sh), so that every run pays Wine's
# start-up once per file, not per case.

# GoogleTest from Debian's sources, built for the target
set(QUENLITH_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${QUENLITH_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

set(QUENLITH_WIN_UNIT_TESTS frames handoff ini_files instance link_service link_sockets no_reply_exception port_recovery rtu_assembly service watch
    CACHE STRING "tests/unit files (without _test.cpp) that run on Windows")

function(quenlith_win_test src label)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  quenlith_target(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE quenlith_platform quenlith_check GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    QUENLITH_BUILD_DIR="${CMAKE_BINARY_DIR}" QUENLITH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # each case is printed as it starts, so that a program that ends early shows where
  if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine")
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-test-run.sh ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()

foreach(name ${QUENLITH_WIN_UNIT_TESTS})
  quenlith_win_test(${CMAKE_CURRENT_SOURCE_DIR}/unit/${name}_test.cpp unit)
endforeach()
file(GLOB win32_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win32/*_test.cpp)
foreach(src ${win32_sources})
  quenlith_win_test(${src} win32)
endforeach()
