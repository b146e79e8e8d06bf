# Cross build for 64-bit ARM Linux (Debian arm64) with Debian's cross tool chain:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUENLITH_CROSS_TRIPLET aarch64-linux-gnu)
set(QUENLITH_QEMU_ARCH aarch64)
set(QUENLITH_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
