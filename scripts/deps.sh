#!/usr/bin/env bash
# Installs the Debian packages the gateway, its tools and its tests need, when missing.
set -euo pipefail

packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libasio-dev libmodbus-dev libsystemd-dev mbpoll socat faketime util-linux procps
          iproute2 nftables)
for option in "$@"; do
  case "$option" in
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # the Windows build and its tests under Wine: about 1.1 GB, so only when asked for
    --windows) packages+=(g++-mingw-w64-x86-64-posix wine64 wine) ;;
    # a container with systemd as its PID 1 for the service tests (scripts/nspawn.sh)
    --systemd) packages+=(systemd-container dbus) ;;
    *) echo "usage: $0 [--fuzz] [--windows] [--systemd]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
