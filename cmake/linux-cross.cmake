# Shared part of the cross builds for Debian's multiarch targets, included by the
# per-target tool chain files after they set QUENLITH_CROSS_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR. The target's libraries are Debian's own packages of that
# architecture (libsystemd-dev:arm64 and so on, scripts/deps.sh --cross), found in
# /usr/lib/<triplet> beside the build host's: no separate root, so CMAKE_FIND_ROOT_PATH
# stays unset.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QUENLITH_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUENLITH_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUENLITH_CROSS_TRIPLET})

# pkg-config must see the target's .pc files, never the build host's
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QUENLITH_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# tests run under qemu-user unless told otherwise; the target's shared libraries
# are found in their multiarch directories, so no -L root (with one, threaded
# programs hang at their first thread start)
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QUENLITH_QEMU NAMES qemu-${QUENLITH_QEMU_ARCH}-static qemu-${QUENLITH_QEMU_ARCH})
  if(QUENLITH_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUENLITH_QEMU})
  endif()
endif()
