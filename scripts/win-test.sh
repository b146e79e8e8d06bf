#!/usr/bin/env bash
# The Windows build, checked on this machine: installs what is missing
# (MinGW-w64, Wine), cross-builds build-win/quenlith.exe and its tests, runs the
# tests under Wine, then runs the real service in Wine's service manager:
# install, a failed start, a start, one Modbus request end to end through a
# pseudo-terminal pair as COM port and a device simulator on loopback, stop,
# uninstall; then two named instances from two folders, each serving its own line,
# one removed while the other keeps serving. The native device simulator and master come from build/ (built
# here when missing; another directory with QUENLITH_NATIVE_BUILD).
#   scripts/win-test.sh --zip dist/quenlith-<version>-windows-x64.zip
# runs the service test with the gateway unpacked from that release zip instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
native="${QUENLITH_NATIVE_BUILD:-$root/build}"
zip=""
case "${1:-}" in
  "") ;;
  --zip) [ -f "${2:-}" ] || { echo "no zip file: ${2:-}" >&2; exit 2; }; zip=$(readlink -f "$2") ;;
  *) echo "usage: $0 [--zip FILE]" >&2; exit 2 ;;
esac

step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# ---- packages (the Linux ones too: the smoke test uses the native simulator and master)
scripts/deps.sh --windows

# ---- native peers for the smoke test
if [ ! -x "$native/mbsim" ] || [ ! -x "$native/mbmaster" ]; then
  step "building the native device simulator and master in $native"
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$native" -j"$(nproc)" --target mbsim mbmaster >/dev/null
fi

# ---- cross build
step "cross build in build-win/"
cmake -S . -B build-win --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DQUENLITH_TOOLS=OFF >/dev/null
cmake --build build-win -j"$(nproc)"

# ---- Wine: one prefix, one persistent session for the whole run
WINE=/usr/lib/wine/wine64
export WINEPREFIX="$root/build-win/wine-prefix"
export WINEARCH=win64
# no Mono or Gecko installer dialogs when the prefix is made
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "making the Wine prefix"
  # wineboot now and then fails on a busy machine with nothing said: once more, from scratch
  if ! $WINE wineboot --init >/dev/null 2>&1 || ! wineserver -w; then
    echo "making the Wine prefix failed; once more"
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    $WINE wineboot --init >/dev/null 2>&1
    wineserver -w
  fi
fi

work=$(mktemp -d /tmp/quenlith-win-XXXXXX)
pids=()
session_started=""
installed=""
# the named instances installed, as NAME=EXECUTABLE (its Windows path)
instances=()
dosdevices=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$installed" ]; then
    timeout 30 $WINE net stop Tolvane >/dev/null 2>&1 || true
    timeout 30 $WINE "$exe_win" /uninstall /silent >/dev/null 2>&1 || true
  fi
  local instance
  for instance in "${instances[@]}"; do
    timeout 30 $WINE net stop "Tolvane-${instance%%=*}" >/dev/null 2>&1 || true
    timeout 30 $WINE "${instance#*=}" /uninstall "${instance%%=*}" /silent >/dev/null 2>&1 || true
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for link in "${dosdevices[@]}"; do rm -f "$link"; done
  [ -n "$session_started" ] && { wineserver -k >/dev/null 2>&1 || true; }
  if [ "$status" -ne 0 ] && [ -f "$work/session.log" ]; then
    echo "-- Wine session log (last lines):" >&2
    grep -v ':fixme:' "$work/session.log" | tail -40 >&2 || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# pty_pair, start_simulator
source scripts/peers.sh
# Makes COM port $1 (e.g. com5) of the prefix the pseudo-terminal $2.
com_port() {
  ln -sfn "$(readlink -f "$2")" "$WINEPREFIX/dosdevices/$1"
  dosdevices+=("$WINEPREFIX/dosdevices/$1")
}

# The session: wineserver stays (-p) so that each program does not pay Wine's
# start-up, and so that the service is not killed when the last ordinary
# program ends. The first program starts the service manager, whose services
# inherit its standard error and its debug channels: the event log calls are
# traced there (information as trace:eventlog, errors as err:eventlog), with
# the Russian texts read in code page 1251.
wineserver -k >/dev/null 2>&1 || true
wineserver -p >/dev/null 2>&1
session_started=1
LC_ALL=ru_RU.UTF-8 WINEDEBUG=-all,+eventlog,fixme+advapi $WINE cmd /c exit 0 >/dev/null 2>>"$work/session.log"

# a service left behind by a run that could not clean up starts with every
# session of the prefix: stop and remove it first
for service in Tolvane Tolvane-a Tolvane-b; do
  if timeout 30 $WINE sc query "$service" >/dev/null 2>&1; then
    step "removing a service $service left in the prefix"
    timeout 30 $WINE net stop "$service" >/dev/null 2>&1 || true
    timeout 30 $WINE sc delete "$service" >/dev/null 2>&1 || true
  fi
done

# ---- unit tests under Wine
step "tests under Wine"
pty_pair test-a test-b
com_port com5 "$work/test-a"
com_port com6 "$work/test-b"
QUENLITH_TEST_COM_A=COM5 QUENLITH_TEST_COM_B=COM6 \
  ctest --test-dir build-win --output-on-failure -j2 --timeout 300

# ---- smoke test of the real service
step "the service in Wine's service manager"
install_dir="$WINEPREFIX/drive_c/Program Files/Quenlith"
rm -rf "$install_dir"
mkdir -p "$install_dir"
if [ -n "$zip" ]; then
  echo "the gateway from $zip"
  (cd "$install_dir" && cmake -E tar xf "$zip")
else
  cp build-win/quenlith.exe "$install_dir/"
fi
rm -f "$install_dir"/*.txt "$install_dir"/*.log "$install_dir/ostrel.ini"
exe_win='C:\Program Files\Quenlith\quenlith.exe'

# STATE of the service $1 (Tolvane) from sc query, e.g. RUNNING; "NONE" when sc query
# fails, as it does for a service that does not exist. The raw answer is kept for
# diagnostics.
service_state() {
  local out status=0
  out=$(timeout 30 $WINE sc query "${1:-Tolvane}" 2>&1 | tr -d '\r') || status=$?
  printf 'exit status %s\n%s\n' "$status" "$out" >"$work/last-query.txt"
  [ "$status" -eq 0 ] || { echo NONE; return; }
  echo "$out" | sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' | head -n1
}
# Waits up to 60 s for state $1 of the service $2 (Tolvane); Wine's service manager can
# be slow to answer while a service process ends, so a failing query in between is
# asked again.
wait_state() {
  local state="" deadline=$((SECONDS + 60)) service=${2:-Tolvane}
  while [ "$SECONDS" -lt "$deadline" ]; do
    state=$(service_state "$service")
    [ "$state" = "$1" ] && return 0
    sleep 0.1
  done
  echo "-- last sc query:" >&2
  cat "$work/last-query.txt" >&2 || true
  fail "service $service in state $state, expected $1"
}
# The text as Wine's debug trace writes a wide string: ASCII as it is, every
# other character as \hhhh, double quotes escaped.
wine_text() {
  local hex out="" unit
  hex=$(printf '%s' "$1" | iconv -f UTF-8 -t UTF-16BE | od -An -v -tx1 | tr -d ' \n')
  while [ -n "$hex" ]; do
    unit=${hex:0:4}
    hex=${hex:4}
    if [ "${unit:0:2}" = "00" ] && [ $((16#${unit:2:2})) -ge 32 ] && [ $((16#${unit:2:2})) -lt 127 ]; then
      case "$unit" in
        0022) out+='\"' ;;
        005c) out+='\\' ;;
        *) out+=$(printf "\\x${unit:2:2}") ;;
      esac
    else
      out+="\\$unit"
    fi
  done
  printf '%s' "$out"
}
# Checks that the session log has event $2 ("trace" or "err") with text $1, from line $3 on.
expect_event() {
  local want
  want="$2:eventlog:ReportEventW L\"$(wine_text "$1")"
  tail -n "+$3" "$work/session.log" | grep -qF "$want" || fail "no $2 event \"$1\" (looked for: $want)"
}
log_mark() { echo $(($(wc -l <"$work/session.log") + 1)); }

# Started outside the service manager: the system's text for error 1063, under the file name.
status=0
WINEDEBUG=-all,+eventlog,fixme+advapi timeout 30 $WINE "$exe_win" >/dev/null 2>"$work/direct.log" || status=$?
# Wine passes on the low byte of the exit code
[ "$status" -eq $((1063 % 256)) ] || fail "a run outside the service manager ended with $status"
grep -q 'RegisterEventSourceW (L"",L"quenlith.exe")' "$work/direct.log" &&
  grep -q 'err:eventlog:ReportEventW L"' "$work/direct.log" ||
  { cat "$work/direct.log" >&2; fail "no error event under quenlith.exe for the failed connection"; }

[ "$(service_state)" = "NONE" ] || fail "a service Tolvane is already installed in $WINEPREFIX"
timeout 30 $WINE "$exe_win" /install /silent || fail "install"
installed=1
[ "$(service_state)" = "STOPPED" ] || fail "after install: $(service_state)"
timeout 30 $WINE "$exe_win" -INSTALL -Silent >/dev/null 2>&1 && fail "a second install succeeded"

# A start that fails: the configured port does not exist.
device_port=0
cat >"$install_dir/ostrel.ini" <<INI
[other]
COM-Port=COM99
Parity=N
BaudRate=115200
IP-addres_default=
INI
mark=$(log_mark)
timeout 30 $WINE net start Tolvane >/dev/null 2>&1 || true
wait_state STOPPED
query=$(timeout 30 $WINE sc query Tolvane | tr -d '\r')
echo "$query" | grep -Eq 'WIN32_EXIT_CODE *: *1066' || fail "a failed start ended without ERROR_SERVICE_SPECIFIC_ERROR: $query"
echo "$query" | grep -Eq 'SERVICE_EXIT_CODE *: *1 ' || echo "$query" | grep -Eq 'SERVICE_EXIT_CODE *: *1$' ||
  fail "a failed start ended without its service-specific code: $query"
tail -n "+$mark" "$work/session.log" | grep -qF 'RegisterEventSourceW (L"",L"Tolvane")' ||
  fail "no event source \"Tolvane\" opened"
expect_event 'Cтарт сервиса "Quenlith"' trace "$mark"
expect_event 'Ошибка открытия СОМ-порта COM99' err "$mark"
expect_event 'Сервис завершился, т.к. он некорректно стартовал!' err "$mark"
[ -f "$install_dir/log_service.txt" ] || fail "no log_service.txt beside the executable"
lines=$(iconv -f CP1251 -t UTF-8 "$install_dir/log_service.txt" | tr -d '\r')
echo "$lines" | grep -q ' Ошибка открытия СОМ-порта COM99: COM99: ' || fail "log_service.txt: $lines"
echo "failed start: stopped with 1066 and code 1, the events and log_service.txt as expected"

# A working start: COM7 is one end of a pseudo-terminal pair, the master on the other.
start_simulator "$native/mbsim"
pty_pair gateway-tty master-tty
com_port com7 "$work/gateway-tty"
# with the fixed 20 ms pause of each pass, then with the opt-in low-latency pacing; gateway
# exceptions on in both, which leave a device that answers in time as it was
for low_latency in 0 1; do
  cat >"$install_dir/ostrel.ini" <<INI
[other]
COM-Port=COM7
Parity=N
BaudRate=115200
IP-addres_default=127.0.0.1
IP_Port_default=$device_port
Modbus_addres_TCP_default=1
Low_Latency=$low_latency
Trace=$low_latency
Gateway_Exceptions=1

[Dev1]
Addr_Modbus_COM_Port=1
Modbus_addres_TCP_DEV=1
IP-addres=127.0.0.1
TCP-Port=$device_port
INI
  mark=$(log_mark)
  timeout 30 $WINE net start Tolvane >"$work/net-start.txt" 2>&1 ||
    echo "net start Tolvane complained: $(tr -d '\r' <"$work/net-start.txt" | tail -n 2)"
  wait_state RUNNING
  timeout 30 "$native/mbmaster" --device "$work/master-tty" --baud 115200 --slave 1 --function 3 \
    --address 0 --count 10 --expect-base 1000 --polls 3 --interval 300 --timeout 3000 --summary \
    >"$work/master.out" 2>&1 || { cat "$work/master.out"; fail "requests through the service"; }
  echo "Low_Latency=$low_latency: $(tail -n1 "$work/master.out")"
  [ "$(service_state)" = "RUNNING" ] || fail "the service did not keep running"
  timeout 30 $WINE net stop Tolvane >/dev/null 2>&1 || fail "net stop"
  wait_state STOPPED
  query=$(timeout 30 $WINE sc query Tolvane | tr -d '\r')
  echo "$query" | grep -Eq 'WIN32_EXIT_CODE *: *0 ' || echo "$query" | grep -Eq 'WIN32_EXIT_CODE *: *0$' ||
    fail "a stop ended with an error: $query"
  expect_event 'Cтарт сервиса "Quenlith"' trace "$mark"
  # the frame trace, on in the second run: every kind of event the traffic made, in trace.txt
  if [ "$low_latency" = 1 ]; then
    link="Dev1 127.0.0.1:$device_port"
    for line in "request from serial address 1 for $link: 01 03 00 00 00 0A C5 CD" "link $link opened" \
      "request sent to $link, transaction " "reply received from $link: " \
      "reply of Dev1 written to the serial line: 01 03 14 " "link $link closed"; do
      grep -qF "$line" "$install_dir/trace.txt" || { cat "$install_dir/trace.txt" >&2; fail "trace.txt lacks: $line"; }
    done
    echo "trace.txt: requests, replies and the link traced"
  else
    [ ! -e "$install_dir/trace.txt" ] || fail "a trace.txt with Trace=0"
  fi
  if tail -n "+$mark" "$work/session.log" | grep -q 'err:eventlog'; then
    tail -n "+$mark" "$work/session.log" | grep 'err:eventlog' >&2
    fail "error events during a working run"
  fi
done

timeout 30 $WINE "$exe_win" /uninstall /silent || fail "uninstall"
installed=""
[ "$(service_state)" = "NONE" ] || fail "after uninstall: $(service_state)"
echo "service: installed, failed start, start, requests served, stop, uninstall: all as expected"

# ---- two lines on one host: the instances a and b, each from a folder of its own
# with its own COM port (a pseudo-terminal pair each) and its own device, told apart
# by the simulators' register bases
step "two named instances from two folders"
declare -A instance_exe instance_tty instance_base
com=8
for name in a b; do
  dir="$WINEPREFIX/drive_c/Quenlith-$name"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$install_dir/quenlith.exe" "$dir/"
  instance_exe[$name]="C:\\Quenlith-$name\\quenlith.exe"
  instance_base[$name]=$((com * 1000))
  start_simulator "$native/mbsim" --base "${instance_base[$name]}"
  pty_pair "gateway-$name" "master-$name"
  com_port "com$com" "$work/gateway-$name"
  instance_tty[$name]="$work/master-$name"
  cat >"$dir/ostrel.ini" <<INI
[other]
COM-Port=COM$com
Parity=N
BaudRate=115200
IP-addres_default=127.0.0.1
IP_Port_default=$device_port
Modbus_addres_TCP_default=1
INI
  [ "$(service_state "Tolvane-$name")" = "NONE" ] || fail "a service Tolvane-$name is already installed"
  timeout 30 $WINE "${instance_exe[$name]}" /install "$name" /silent || fail "install $name"
  instances+=("$name=${instance_exe[$name]}")
  [ "$(service_state "Tolvane-$name")" = "STOPPED" ] || fail "after install $name: $(service_state "Tolvane-$name")"
  com=$((com + 1))
done
# the name of a's service from b's folder: refused, a's service left as it was
timeout 30 $WINE "${instance_exe[b]}" /install a /silent >/dev/null 2>&1 && fail "b's copy took over Tolvane-a"
timeout 30 $WINE reg query 'HKLM\System\CurrentControlSet\Services\Tolvane-a' /v ImagePath 2>/dev/null |
  tr -d '\r' >"$work/image-a.txt" || fail "no ImagePath of Tolvane-a"
grep -qF 'Quenlith-a\quenlith.exe" -instance a' "$work/image-a.txt" ||
  { cat "$work/image-a.txt" >&2; fail "Tolvane-a does not run a's copy with -instance a"; }

# Polls the instance $1's line once, expecting its own device's registers.
poll_instance() {
  timeout 30 "$native/mbmaster" --device "${instance_tty[$1]}" --baud 115200 --slave 1 --function 3 \
    --address 0 --count 10 --expect-base "${instance_base[$1]}" --polls 2 --interval 100 --timeout 3000 \
    --summary >"$work/master-$1.out" 2>&1 || { cat "$work/master-$1.out"; fail "requests through Tolvane-$1 ($2)"; }
  echo "Tolvane-$1 ($2): $(tail -n1 "$work/master-$1.out")"
}

mark=$(log_mark)
# Wine's net start now and then gives up on a start still under way: the state the service
# reaches is the verdict, with what net start said beside it when it complained
for name in a b; do
  timeout 30 $WINE net start "Tolvane-$name" >"$work/net-start-$name.txt" 2>&1 ||
    echo "net start Tolvane-$name complained: $(tr -d '\r' <"$work/net-start-$name.txt" | tail -n 2)"
done
for name in a b; do wait_state RUNNING "Tolvane-$name"; done
for name in a b; do poll_instance "$name" "both running"; done
for name in a b; do
  tail -n "+$mark" "$work/session.log" | grep -qF "RegisterEventSourceW (L\"\",L\"Tolvane-$name\")" ||
    fail "no event source \"Tolvane-$name\" opened"
done

# a removed, b serving on
timeout 30 $WINE net stop Tolvane-a >/dev/null 2>&1 || fail "net stop Tolvane-a"
wait_state STOPPED Tolvane-a
timeout 30 $WINE "${instance_exe[a]}" /uninstall a /silent || fail "uninstall a"
[ "$(service_state Tolvane-a)" = "NONE" ] || fail "after uninstall a: $(service_state Tolvane-a)"
timeout 30 $WINE "${instance_exe[a]}" /uninstall a /silent || fail "uninstall a once more"
[ "$(service_state Tolvane-b)" = "RUNNING" ] || fail "Tolvane-b after a's removal: $(service_state Tolvane-b)"
poll_instance b "after a's removal"

timeout 30 $WINE net stop Tolvane-b >/dev/null 2>&1 || fail "net stop Tolvane-b"
wait_state STOPPED Tolvane-b
timeout 30 $WINE "${instance_exe[b]}" /uninstall b /silent || fail "uninstall b"
[ "$(service_state Tolvane-b)" = "NONE" ] || fail "after uninstall b: $(service_state Tolvane-b)"
instances=()
if tail -n "+$mark" "$work/session.log" | grep -q 'err:eventlog'; then
  tail -n "+$mark" "$work/session.log" | grep 'err:eventlog' >&2
  fail "error events while the instances served"
fi
echo "instances: a and b installed from two folders, both served their own lines, a removed while b served on, b removed"
step "Windows build and tests passed"
