#!/usr/bin/env bash
# Tests of the release packages that scripts/package.sh put in dist/, and of the
# cross builds they come from:
#   1. lintian on each .deb: no error, no warning;
#   2. the arm64 and armhf unit tests under qemu-user;
#   3. the arm64 gateway from its package, under qemu, serving a native RTU master
#      over a pseudo-terminal pair and a native device simulator on loopback;
#   4. the amd64 package in a container booted with systemd (scripts/try-package.sh, the
#      README's recipe for trying the package): dpkg -i, -install, a
#      failed start with the sample configuration, a start, requests answered, the
#      unit's sandbox probed (tests/systemd/sandbox_probe.sh), a second line's unit that the
#      package's executable cannot uninstall and its purge leaves, an upgrade that keeps the
#      edited configuration, stop, dpkg --purge, nothing else left;
#   5. the Windows zip's contents (its gateway runs under Wine in scripts/win-test.sh --zip);
#   6. the amd64 package's maintainer scripts against stub systemd commands: the units an
#      upgrade restarts and a removal stops and uninstalls (tests/packaging/maintainer_scripts.sh).
#   scripts/package-test.sh [lintian] [qemu] [arm64-gateway] [container] [zip] [maintainer-scripts]   only those
# QUENLITH_QEMU_ARCHS names the architectures of step 2 (default: "arm64 armhf").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(lintian qemu arm64-gateway container zip maintainer-scripts)
scripts/deps.sh --cross --package --systemd

version=$(sed -n 's/^project(quenlith VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

step() { echo "== $* (at ${SECONDS}s)"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
need() { [ -e "$1" ] || fail "$1 is missing: run scripts/package.sh first"; }

work=$(mktemp -d /tmp/quenlith-package-XXXXXX)
pids=()
container=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$container" ]; then scripts/try-package.sh stop "$container" || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- 1. lintian
lintian_packages() {
  local arch deb
  for arch in amd64 arm64 armhf; do
    deb=dist/quenlith_${version}_${arch}.deb
    need "$deb"
    step "lintian $deb"
    # root is warned against, not refused; the packages themselves must be clean
    lintian --fail-on error,warning --display-info "$deb" 2> >(grep -v 'root privileges' >&2) ||
      fail "lintian on $deb"
  done
}

# ---- 2. unit tests under qemu-user
# Programs that the tests start themselves (a test that re-runs itself in a private
# network namespace) reach qemu through binfmt_misc, which may be unmounted here.
binfmt() {
  [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  local format
  for format in qemu-aarch64 qemu-arm; do
    [ -e "/proc/sys/fs/binfmt_misc/$format" ] || update-binfmts --enable "$format"
  done
}

# Runs the unit test executables of build directory $1 under the emulator $2, two
# at a time: each executable once, since under qemu-user a process start costs about
# as much as a test. The hand-off stress test runs alone: under qemu two spinning
# threads and a test beside them on two cores starve each other past its deadline.
run_unit_tests() {
  local dir=$1 emulator=$2 logs="$work/unit-$(basename "$1")" status=0 t
  mkdir -p "$logs"
  # shellcheck disable=SC2016
  printf '%s\n' $unit_tests | grep -vx handoff_test |
    xargs -P2 -I{} sh -c '"$0" "$1/{}" --gtest_brief=1 >"$2/{}.log" 2>&1' "$emulator" "$dir" "$logs" ||
    status=$?
  "$emulator" "$dir/handoff_test" --gtest_brief=1 >"$logs/handoff_test.log" 2>&1 || status=$?
  for t in $unit_tests; do
    if grep -q '^\[  PASSED  \]' "$logs/$t.log" && ! grep -q '^\[  FAILED  \]' "$logs/$t.log"; then
      # the last count: a test that runs itself again in a namespace prints its own first
      echo "ok: $t ($(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\./\1/p' "$logs/$t.log" | tail -n1) tests)"
    else
      cat "$logs/$t.log" >&2
      echo "FAILED: $t" >&2
      status=1
    fi
  done
  [ "$status" -eq 0 ] || fail "unit tests in $dir under $emulator"
}

qemu_unit_tests() {
  binfmt
  local arch emulator
  unit_tests=$(for f in tests/unit/*_test.cpp; do basename "$f" .cpp; done)
  for arch in ${QUENLITH_QEMU_ARCHS:-arm64 armhf}; do
    need "build-$arch/CMakeCache.txt"
    case "$arch" in
      arm64) emulator=$(command -v qemu-aarch64-static) ;;
      armhf) emulator=$(command -v qemu-arm-static) ;;
    esac
    step "$arch: unit tests under $emulator"
    # shellcheck disable=SC2086
    cmake --build "build-$arch" -j"$(nproc)" --target $unit_tests
    run_unit_tests "build-$arch" "$emulator"
  done
}

# ---- 3. the arm64 gateway under qemu, native peers
# pty_pair, start_simulator
source scripts/peers.sh

arm64_gateway() {
  local deb=dist/quenlith_${version}_arm64.deb qemu gw="$work/arm64" gateway status
  need "$deb"
  need build-amd64/mbsim
  qemu=$(command -v qemu-aarch64-static) || fail "qemu-aarch64-static is missing"
  step "arm64 gateway from $deb under $qemu"
  dpkg-deb -x "$deb" "$work/arm64-root"
  mkdir -p "$gw"
  cp "$work/arm64-root/usr/lib/quenlith/quenlith" "$gw/"

  start_simulator build-amd64/mbsim
  pty_pair gateway-tty master-tty

  # rate $1 on the line to the simulator
  write_ini() {
    cat >"$gw/ostrel.ini" <<INI
[other]
COM-Port=$work/gateway-tty
BaudRate=$1
Parity=N
IP-addres_default=

[Dev1]
Addr_Modbus_COM_Port=1
Modbus_addres_TCP_DEV=1
IP-addres=127.0.0.1
TCP-Port=$device_port
INI
  }

  # a rate without a B constant cannot be set without termios2, which qemu-user lacks:
  # the start fails with the port message
  write_ini 56000
  status=0
  timeout 60 "$qemu" "$gw/quenlith" 2>"$work/failed-start.err" || status=$?
  [ "$status" -eq 1 ] || { cat "$work/failed-start.err" >&2; fail "a start at 56000 baud ended with $status"; }
  grep -qF "Ошибка открытия СОМ-порта $work/gateway-tty" "$work/failed-start.err" ||
    { cat "$work/failed-start.err" >&2; fail "no port message for 56000 baud"; }
  echo "56000 baud under qemu: start failed with the port message, as expected"

  write_ini 115200
  "$qemu" "$gw/quenlith" 2>"$work/gateway.err" &
  gateway=$!
  pids+=("$gateway")
  timeout 120 build-amd64/mbmaster --device "$work/master-tty" --baud 115200 --slave 1 --function 3 \
    --address 0 --count 10 --expect-base 1000 --polls 200 --interval 0 --timeout 3000 --quiet --summary \
    >"$work/master.out" 2>&1 || { cat "$work/master.out" "$work/gateway.err" >&2; fail "requests through the arm64 gateway"; }
  echo "arm64 gateway: $(tail -n1 "$work/master.out")"
  kill -TERM "$gateway"
  status=0
  wait "$gateway" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/gateway.err" >&2; fail "the arm64 gateway stopped with $status"; }
}

# ---- 4. the amd64 package in a container with systemd
container_test() {
  local deb=dist/quenlith_${version}_amd64.deb name=quenlith-pkg-$$
  need "$deb"
  [ -x scripts/try-package.sh ] || fail "scripts/try-package.sh is missing"
  step "amd64 package in a systemd container"
  # the container of the README's recipe: this host's /usr under a throw-away overlay,
  # a copy of dpkg's database, the package installed with dpkg -i
  container=$name
  scripts/try-package.sh start "$name" "$deb" >"$work/dpkg-i.out" 2>&1 || { cat "$work/dpkg-i.out" >&2; fail "dpkg -i"; }
  inside() { timeout 120 scripts/try-package.sh exec "$name" "$@"; }

  grep -q -- '-install' "$work/dpkg-i.out" || fail "the installation did not say how to -install"
  inside test ! -e /etc/systemd/system/Tolvane.service || fail "installing the package made a unit"
  inside test -L /usr/lib/quenlith/ostrel.ini || fail "no link to the configuration beside the executable"
  inside grep -qx /etc/quenlith/ostrel.ini /var/lib/dpkg/info/quenlith.conffiles || fail "ostrel.ini is no conffile"
  # the sample holds loopback addresses only
  inside sh -c "grep -E '^(IP-addres|IP-addres_default)=' /etc/quenlith/ostrel.ini" >"$work/sample-hosts"
  ! grep -v '=127\.0\.0\.1$' "$work/sample-hosts" || fail "the sample configuration names other hosts"

  # the check beside the gateway reads the sample through the link: every key known,
  # the one warning for the port that this machine lacks
  local check_status=0
  inside /usr/lib/quenlith/quenlith-check >"$work/check-sample.out" 2>&1 || check_status=$?
  if [ "$check_status" -ne 1 ] || ! grep -qx '1 warning.' "$work/check-sample.out" ||
     ! grep -q 'port /dev/ttyUSB0 cannot be opened' "$work/check-sample.out"; then
    cat "$work/check-sample.out" >&2
    fail "quenlith-check on the sample configuration ended with $check_status"
  fi
  [ "$(inside /usr/lib/quenlith/quenlith-check --version)" = "quenlith-check $version" ] ||
    fail "quenlith-check --version is not $version"

  inside /usr/lib/quenlith/quenlith -install
  # the sample's port does not exist here: the start fails and says so in the log
  # file beside the executable
  inside systemctl start Tolvane 2>/dev/null || true
  local logged=""
  for _ in $(seq 100); do
    if inside grep -q 'ttyUSB0' /usr/lib/quenlith/log_service.txt 2>/dev/null &&
       ! inside systemctl is-active --quiet Tolvane; then logged=1; break; fi
    sleep 0.1
  done
  [ -n "$logged" ] || fail "a start with the sample's missing port did not fail into log_service.txt"

  # a device simulator on 127.0.0.1:1502 and a pseudo-terminal pair inside, as services
  # of their own
  scripts/try-package.sh peers "$name" || fail "the simulator or the pseudo-terminals did not come up in the container"
  # the configuration is edited where the package put it, through the link
  inside sh -c 'cat >/usr/lib/quenlith/ostrel.ini' <<'INI'
[other]
COM-Port=/run/quenlith-gateway-tty
BaudRate=19200
Parity=N
IP-addres_default=

[Dev1]
Addr_Modbus_COM_Port=1
Modbus_addres_TCP_DEV=1
IP-addres=127.0.0.1
TCP-Port=1502
INI
  inside /usr/lib/quenlith/quenlith-check >"$work/check.out" 2>&1 ||
    { cat "$work/check.out" >&2; fail "quenlith-check on the edited configuration"; }

  poll() {
    inside timeout 60 /usr/lib/quenlith/mbmaster --device /run/quenlith-master-tty --baud 19200 --slave 1 \
      --count 10 --expect-base 1000 --polls "$1" --interval 100 --timeout 3000 --quiet --summary \
      >"$work/master.out" 2>&1 || { cat "$work/master.out" >&2; inside journalctl -u Tolvane --no-pager | tail -20 >&2; fail "$2"; }
    echo "$2: $(tail -n1 "$work/master.out")"
  }

  inside systemctl start Tolvane
  inside systemctl is-active --quiet Tolvane || fail "Tolvane is not running"
  poll 5 "requests through the installed service"
  # the programs that root runs (prerm runs quenlith -uninstall) cannot be changed from the
  # service's sandbox; its log files can be written
  inside sh -s -- Tolvane /usr/lib/quenlith <tests/systemd/sandbox_probe.sh >"$work/probe.out" 2>&1 ||
    { cat "$work/probe.out" >&2; fail "the sandbox of the package's unit"; }
  echo "sandbox: $(grep -c '^ok: ' "$work/probe.out") probes passed"
  # a second line from a directory of its own: the package's executable cannot uninstall it,
  # and the package's removal leaves it
  inside mkdir -p /opt/quenlith-2
  inside cp /usr/lib/quenlith/quenlith /opt/quenlith-2/
  inside /opt/quenlith-2/quenlith -install 2 >/dev/null || fail "-install 2 from /opt/quenlith-2"
  ! inside /usr/lib/quenlith/quenlith -uninstall 2 -silent 2>/dev/null ||
    fail "the package's executable uninstalled the unit of /opt/quenlith-2"

  # an upgrade (here the same version again) keeps the edited configuration and
  # restarts the running service
  local before after
  before=$(inside systemctl show -p MainPID --value Tolvane)
  inside dpkg -i /tmp/quenlith.deb >"$work/upgrade.out" 2>&1 || { cat "$work/upgrade.out" >&2; fail "dpkg -i again"; }
  inside grep -q '^COM-Port=/run/quenlith-gateway-tty$' /etc/quenlith/ostrel.ini || fail "the upgrade replaced ostrel.ini"
  inside systemctl is-active --quiet Tolvane || fail "Tolvane is not running after the upgrade"
  after=$(inside systemctl show -p MainPID --value Tolvane)
  [ "$before" != "$after" ] || fail "the upgrade did not restart the service"
  poll 5 "requests after the upgrade"

  inside systemctl stop Tolvane
  inside dpkg --purge quenlith >"$work/purge.out" 2>&1 || { cat "$work/purge.out" >&2; fail "dpkg --purge"; }
  local left
  for left in /usr/lib/quenlith /etc/quenlith /usr/share/doc/quenlith /etc/systemd/system/Tolvane.service \
              /etc/systemd/system/multi-user.target.wants/Tolvane.service; do
    inside test ! -e "$left" || fail "$left is left after the purge"
  done
  inside sh -c '! dpkg -s quenlith >/dev/null 2>&1' || fail "dpkg still knows the package"
  inside sh -c '! systemctl cat Tolvane >/dev/null 2>&1' || fail "systemd still knows Tolvane"
  [ "$(inside systemctl is-enabled Tolvane-2)" = enabled ] || fail "the purge removed the unit of /opt/quenlith-2"
  echo "installed, served, upgraded, purged: nothing left"
  scripts/try-package.sh stop "$name"
  container=""
}

# ---- 5. the Windows zip
zip_contents() {
  local zip=dist/quenlith-${version}-windows-x64.zip
  need "$zip"
  step "contents of $zip"
  mkdir -p "$work/zip"
  (cd "$work/zip" && cmake -E tar xf "$root/$zip")
  local names
  names=$(cd "$work/zip" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
  local expected="INSTALL.txt ostrel.ini quenlith-check.exe quenlith.exe "
  [ "$names" = "$expected" ] || fail "the zip holds: $names (expected: $expected)"
  # every line of the text files ends in CR LF
  local text
  for text in ostrel.ini INSTALL.txt; do
    ! grep -q $'[^\r]$' "$work/zip/$text" && ! grep -q '^$' "$work/zip/$text" ||
      fail "$text has lines without CR LF"
  done
  ! grep -E '^(IP-addres|IP-addres_default)=' "$work/zip/ostrel.ini" | grep -v $'=127\.0\.0\.1\r$' ||
    fail "the sample configuration names other hosts"
  echo "zip: $names; CR LF line ends"
}

# ---- 6. the maintainer scripts as the package holds them
maintainer_scripts() {
  local deb=dist/quenlith_${version}_amd64.deb
  need "$deb"
  step "maintainer scripts of $deb"
  dpkg-deb -e "$deb" "$work/control"
  tests/packaging/maintainer_scripts.sh "$work/control" || fail "the maintainer scripts' choice of units"
}

for s in "${steps[@]}"; do
  case "$s" in
    lintian) lintian_packages ;;
    qemu) qemu_unit_tests ;;
    arm64-gateway) arm64_gateway ;;
    container) container_test ;;
    zip) zip_contents ;;
    maintainer-scripts) maintainer_scripts ;;
    *) fail "unknown step $s" ;;
  esac
done
step "package tests passed"
