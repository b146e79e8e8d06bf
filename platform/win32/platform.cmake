# The Win32 platform layer, included by the top-level CMakeLists.txt when the
# target is Windows (the MinGW-w64 cross build, cmake/mingw-w64.cmake).

# Standalone Asio through a directory that holds nothing but its headers: the
# build host's /usr/include must never reach the cross compiler.
find_path(QUENLITH_ASIO_HEADERS asio.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUENLITH_ASIO_HEADERS)
  message(FATAL_ERROR "Standalone Asio not found (Debian: libasio-dev)")
endif()
set(QUENLITH_ASIO_DIR ${CMAKE_BINARY_DIR}/asio-headers)
file(MAKE_DIRECTORY ${QUENLITH_ASIO_DIR})
file(CREATE_LINK ${QUENLITH_ASIO_HEADERS}/asio.hpp ${QUENLITH_ASIO_DIR}/asio.hpp SYMBOLIC)
file(CREATE_LINK ${QUENLITH_ASIO_HEADERS}/asio ${QUENLITH_ASIO_DIR}/asio SYMBOLIC)
target_include_directories(quenlith_platform SYSTEM PUBLIC ${QUENLITH_ASIO_DIR})

# Windows 7 and later
target_compile_definitions(quenlith_platform PUBLIC _WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX
                                                    WIN32_LEAN_AND_MEAN)
target_link_libraries(quenlith_platform PUBLIC ws2_32 mswsock advapi32 user32)
