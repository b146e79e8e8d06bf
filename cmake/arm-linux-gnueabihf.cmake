# Cross build for 32-bit ARM Linux with hardware floating point (Debian armhf) with
# Debian's cross tool chain:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUENLITH_CROSS_TRIPLET arm-linux-gnueabihf)
set(QUENLITH_QEMU_ARCH arm)
set(QUENLITH_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
