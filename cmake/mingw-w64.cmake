# Cross build for 64-bit Windows with MinGW-w64 (posix threads, so std::thread
# and std::mutex work), linked statically: the .exe needs no DLL beyond the system's.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENLITH_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUENLITH_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENLITH_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENLITH_MINGW_TRIPLET}-windres)

# only the cross tool chain's own headers and libraries, never the build host's
set(CMAKE_FIND_ROOT_PATH /usr/${QUENLITH_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# tests run under Wine unless told otherwise
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QUENLITH_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(NOT QUENLITH_WINE64)
    find_program(QUENLITH_WINE64 NAMES wine64 wine)
  endif()
  if(QUENLITH_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUENLITH_WINE64})
  endif()
endif()
