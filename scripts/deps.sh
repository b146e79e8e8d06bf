#!/usr/bin/env bash
# Installs the Debian packages the gateway, its tools and its tests need, when missing.
#   --fuzz     clang for the fuzz targets
#   --windows  MinGW-w64 and Wine for the Windows build and its tests
#   --systemd  systemd-nspawn for the tests under a real systemd
#   --cross    Debian's cross tool chains and the arm64 and armhf libraries, qemu-user
#   --package  what scripts/package.sh needs beyond those: lintian, file, and go-md2man for
#              the manual pages
set -euo pipefail

packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libasio-dev libmodbus-dev libsystemd-dev mbpoll socat faketime util-linux procps
          iproute2 nftables python3-pymodbus python3-serial python3-serial-asyncio)
cross_arches=(arm64 armhf)
foreign=()
for option in "$@"; do
  case "$option" in
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # the Windows build and its tests under Wine: about 1.1 GB, so only when asked for
    --windows) packages+=(g++-mingw-w64-x86-64-posix wine64 wine) ;;
    # a container with systemd as its PID 1 for the service tests (scripts/nspawn.sh)
    --systemd) packages+=(systemd-container dbus) ;;
    # the libraries as the target's multiarch packages; libstdc++6 and libgcc-s1 of the
    # target let qemu-user run its programs without a root of their own (no -L)
    --cross)
      foreign=("${cross_arches[@]}")
      packages+=(qemu-user-static binfmt-support)
      for arch in "${cross_arches[@]}"; do
        packages+=("crossbuild-essential-$arch")
        for lib in libstdc++6 libgcc-s1 libsystemd-dev libmodbus-dev libgtest-dev libgmock-dev; do
          packages+=("$lib:$arch")
        done
      done ;;
    # go-md2man: the manual pages, which the .deb ships (docs/man/)
    --package) packages+=(lintian file dpkg-dev fakeroot go-md2man) ;;
    *) echo "usage: $0 [--fuzz] [--windows] [--systemd] [--cross] [--package]" >&2; exit 2 ;;
  esac
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# another apt-get on the machine holds the lock for a while: wait for it
apt_get=($sudo apt-get -o DPkg::Lock::Timeout=600)

added=""
known=$(dpkg --print-foreign-architectures)
for arch in "${foreign[@]}"; do
  if ! grep -qx "$arch" <<<"$known"; then
    $sudo dpkg --add-architecture "$arch"
    added=1
  fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ -n "$added" ]; then
  echo "Installing: ${missing[*]}"
  "${apt_get[@]}" update -qq
  [ ${#missing[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
