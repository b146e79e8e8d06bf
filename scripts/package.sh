#!/usr/bin/env bash
# Builds the release packages into dist/:
#   quenlith_<version>_amd64.deb, quenlith_<version>_arm64.deb, quenlith_<version>_armhf.deb
#   quenlith-<version>-windows-x64.zip
# from Release builds: native for amd64 (build-amd64/), cross-built with Debian's
# tool chains for arm64 and armhf (build-arm64/, build-armhf/), and with MinGW-w64
# for Windows (build-win/). Installs what is missing first (scripts/deps.sh).
#   scripts/package.sh [amd64] [arm64] [armhf] [windows]   only the packages named
set -euo pipefail
cd "$(dirname "$0")/.."

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(amd64 arm64 armhf windows)
deps=(--package)
for target in "${targets[@]}"; do
  case "$target" in
    amd64) ;;
    arm64 | armhf) deps+=(--cross) ;;
    windows) deps+=(--windows) ;;
    *) echo "usage: $0 [amd64] [arm64] [armhf] [windows]" >&2; exit 2 ;;
  esac
done
scripts/deps.sh "${deps[@]}"

mkdir -p dist
# the packages' dates (changelog, copyright year) from the last commit, not the clock
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
step() { echo "== $*"; }

# Configures build-<arch> as a Release build with Debian's hardening flags for
# that architecture, builds what the package holds and makes the .deb.
deb() {
  local arch=$1 dir=build-$1 toolchain=()
  case "$arch" in
    arm64) toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake) ;;
    armhf) toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake) ;;
  esac
  step "$arch: Release build in $dir/"
  local cxxflags cppflags ldflags
  # every hardening option; 64-bit file offsets on armhf too, so logs may pass 2 GiB
  local options="hardening=+all future=+lfs"
  cxxflags=$(DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get CXXFLAGS)
  cppflags=$(DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get CPPFLAGS)
  ldflags=$(DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get LDFLAGS)
  # the optimisation is Debian's (-O2 in those flags), not CMake's -O3 for Release,
  # at which GCC 12 warns falsely (-Wrestrict) about string concatenations
  cmake -S . -B "$dir" --no-warn-unused-cli "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DCMAKE_CXX_FLAGS="$cxxflags $cppflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target packaged-programs
  step "$arch: package"
  rm -rf "$dir/dist"
  # dpkg-shlibdeps looks up the libraries of the target's architecture
  (cd "$dir" && DEB_HOST_ARCH=$arch cpack -G DEB >/dev/null)
  cp "$dir"/dist/quenlith_*_"$arch".deb dist/
}

zip_windows() {
  step "windows: Release build in build-win/"
  cmake -S . -B build-win --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DQUENLITH_TOOLS=OFF >/dev/null
  cmake --build build-win -j"$(nproc)" --target packaged-programs
  step "windows: zip"
  rm -rf build-win/dist
  (cd build-win && cpack -G ZIP >/dev/null)
  cp build-win/dist/quenlith-*-windows-x64.zip dist/
}

for target in "${targets[@]}"; do
  case "$target" in
    windows) zip_windows ;;
    *) deb "$target" ;;
  esac
done

step "packages in dist/"
ls -l dist/
