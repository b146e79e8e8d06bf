#!/usr/bin/env bash
# The gateway as a systemd service under a real systemd: a container booted from
# this machine's /usr (scripts/nspawn.sh) gets the gateway from the build directory,
# installs it with -install and runs it with a pseudo-terminal as its serial line
# (by a /dev/serial/by-id/ name), a device simulator on loopback and an RTU master; probes
# its sandbox (tests/systemd/sandbox_probe.sh): the programs beside it cannot be changed,
# its log files can be written; then a second line as the instance "b" from a directory of
# its own, beside the first, which cannot uninstall the first's units, a port that appears
# only after the start has failed, a device whose connection fails on a send (each failed
# send one error in the journal), and directories whose paths systemd takes only quoted
# or not at all.
# Root only. Ends with the line "N passed, N failed"; exit status 1 on any failure.
#
#   tests/systemd/run.sh [BUILD_DIR]     (default build/, made by scripts/test.sh)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd) || exit 1
nspawn="$root/scripts/nspawn.sh"
name="quenlith-sd-$$"

[ "$(id -u)" -eq 0 ] || { echo "tests/systemd/run.sh: must run as root" >&2; exit 1; }
for tool in quenlith quenlith-check mbsim mbmaster; do
  [ -x "$build/$tool" ] || { echo "tests/systemd/run.sh: $build/$tool is missing" >&2; exit 1; }
done
"$root/scripts/deps.sh" --systemd

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; shift; [ $# -eq 0 ] || printf '  %s\n' "$@"; }
# Runs a command inside the container, bounded.
in_ct() { timeout 60 "$nspawn" exec "$name" "$@"; }
# Polls a condition (a command inside the container) every 0.2 s for at most $1 seconds.
wait_in_ct() {
  local limit=$1 deadline
  shift
  deadline=$((SECONDS + limit))
  until in_ct "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
prop() { in_ct systemctl show -P "$1" "${2:-Tolvane}.service"; }
# ostrel.ini with port $1, the simulator on TCP port $3 (1502), in directory $2 (/opt/quenlith),
# and any further lines of [other] after them
write_ini() { printf '%s\r\n' "[other]" "COM-Port=$1" "IP-addres_default=127.0.0.1" \
  "IP_Port_default=${3:-1502}" "Modbus_addres_TCP_default=1" "${@:4}" | in_ct sh -c "cat > ${2:-/opt/quenlith}/ostrel.ini"; }
# Probes the sandbox of unit $1, whose executable lies in directory $2, from inside.
probe_sandbox() {
  local out
  if out=$(in_ct sh -s -- "$1" "$2" < "$root/tests/systemd/sandbox_probe.sh" 2>&1); then
    pass "$1: the programs beside the gateway cannot be made, renamed, replaced, deleted or chmod-ed from its sandbox, the log files can be written"
  else
    fail "$1: the programs beside the gateway cannot be changed from its sandbox" "$out"
  fi
  echo "$out" | sed 's/^/    /'
}
# Polls the master through pseudo-terminal $1 against a simulator with base $2.
poll_line() {
  in_ct timeout 20 /mnt/build/mbmaster --device "$1" --slave 1 --count 10 --polls "${3:-5}" \
    --interval 100 --expect-base "$2" --summary --quiet 2>&1
}
# The journal lines of one gateway process at one priority.
journal_at() { in_ct journalctl --no-pager -o cat "_PID=$2" -p "$1..$1"; }
# Polls until the journal lines of process $2 at priority $1 are exactly $3.
wait_journal() {
  local deadline=$((SECONDS + 10))
  until [ "$(journal_at "$1" "$2")" = "$3" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

cleanup() { "$nspawn" stop "$name"; }
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "== booting a container with systemd"
if ! "$nspawn" start "$name" --bind-ro="$build:/mnt/build"; then
  fail "container boots"
  echo "$passed passed, $failed failed"
  exit 1
fi

port=/dev/serial/by-id/usb-Quenlith_Test_Adapter-if00-port0
master=/run/quenlith-master
in_ct mkdir -p /opt/quenlith /dev/serial/by-id
in_ct cp /mnt/build/quenlith /mnt/build/quenlith-check /opt/quenlith/
in_ct systemd-run --quiet --unit=quenlith-pty socat \
  "pty,raw,echo=0,link=$port" "pty,raw,echo=0,link=$master"
in_ct systemd-run --quiet --unit=quenlith-sim /mnt/build/mbsim --listen 127.0.0.1:1502 --quiet
wait_in_ct 10 test -e "$port" -a -e "$master" || fail "the pseudo-terminal pair appears"
write_ini "$port"

echo "== install"
out=$(in_ct /opt/quenlith/quenlith -install 2>&1)
if [ "$out" = "Service installed successfully" ] && [ "$(in_ct systemctl is-enabled Tolvane)" = enabled ]; then
  pass "-install writes and enables the unit"
else
  fail "-install writes and enables the unit" "$out"
fi
out=$(in_ct systemd-analyze verify /etc/systemd/system/Tolvane.service 2>&1)
if [ $? -eq 0 ] && [ -z "$out" ]; then pass "systemd-analyze verify passes"; else fail "systemd-analyze verify passes" "$out"; fi
rating=$(in_ct systemd-analyze security Tolvane.service 2>&1 | sed -n 's/.*Overall exposure level for Tolvane.service: \([0-9.]*\).*/\1/p')
if [ -n "$rating" ] && awk -v r="$rating" 'BEGIN { exit !(r <= 2.5) }'; then
  pass "systemd-analyze security rates the unit $rating"
else
  fail "systemd-analyze security rates the unit 2.5 or lower" "rating: ${rating:-none}"
fi

echo "== start and serve"
if out=$(in_ct systemctl start Tolvane 2>&1) && [ "$(prop ActiveState)/$(prop SubState)" = active/running ] &&
   [ -n "$(prop StatusText)" ]; then
  pass "systemctl start succeeds and the status line shows ($(prop StatusText))"
else
  fail "systemctl start succeeds and the status line shows" "$out" "$(in_ct systemctl status --no-pager Tolvane)"
fi
out=$(in_ct timeout 20 /mnt/build/mbmaster --device "$master" --slave 1 --count 10 --polls 5 \
  --interval 100 --expect-base 1000 --summary --quiet 2>&1)
if [ $? -eq 0 ]; then
  pass "requests through the pseudo-terminal are answered by the simulator"
else
  fail "requests through the pseudo-terminal are answered by the simulator" "$out"
fi
start_event='Tolvane: Cтарт сервиса "Quenlith"'
if wait_journal 6 "$(prop MainPID)" "$start_event" && [ -z "$(journal_at 3 "$(prop MainPID)")" ]; then
  pass "the start message reaches the journal as information, and nothing as an error"
else
  fail "the start message reaches the journal as information, and nothing as an error" \
    "$(in_ct journalctl --no-pager -o short -u Tolvane)"
fi

echo "== sandbox"
pid=$(prop MainPID)
status=$(in_ct cat "/proc/$pid/status")
for field in "CapBnd:	0000000000000000" "CapEff:	0000000000000000" "NoNewPrivs:	1" "Seccomp:	2"; do
  if grep -qx "$field" <<< "$status"; then pass "running gateway: $field"; else fail "running gateway: $field" "$(grep "${field%%:*}" <<< "$status")"; fi
done
if ! in_ct nsenter --target "$pid" --mount sh -c 'echo x > /opt/quenlith-outside' 2>/dev/null &&
   ! in_ct test -e /opt/quenlith-outside; then
  pass "in the gateway's view the system is read-only"
else
  fail "in the gateway's view the system is read-only"
fi
# the log files beside it exist from the start, made outside the sandbox
if [ "$(in_ct stat -c '%n %a %u %s' /opt/quenlith/log_service.txt /opt/quenlith/error_mb.log)" = \
     "/opt/quenlith/log_service.txt 644 0 0
/opt/quenlith/error_mb.log 644 0 0" ]; then
  pass "the start made both log files beside the executable, empty"
else
  fail "the start made both log files beside the executable, empty" "$(in_ct ls -la /opt/quenlith)"
fi
probe_sandbox Tolvane /opt/quenlith

echo "== a second line"
# its own directory with its own executable, INI and logs, its own pseudo-terminal pair
# and its own simulator (another base, so that each master sees its own device)
port_b=/dev/serial/by-id/usb-Quenlith_Test_Adapter-if01-port0
master_b=/run/quenlith-master-b
in_ct mkdir -p /opt/quenlith-b
in_ct cp /mnt/build/quenlith /opt/quenlith-b/quenlith
in_ct systemd-run --quiet --unit=quenlith-pty-b socat "pty,raw,echo=0,link=$port_b" "pty,raw,echo=0,link=$master_b"
in_ct systemd-run --quiet --unit=quenlith-sim-b /mnt/build/mbsim --listen 127.0.0.1:1503 --base 2000 --quiet
wait_in_ct 10 test -e "$port_b" -a -e "$master_b" || fail "the second pseudo-terminal pair appears"
write_ini "$port_b" /opt/quenlith-b 1503 "Retry_Interval=1"
unit_before=$(in_ct cat /etc/systemd/system/Tolvane.service)
out=$(in_ct /opt/quenlith-b/quenlith -install 2>&1)
status=$?
if [ "$status" -eq 1 ] && [[ "$out" == *"installed for /opt/quenlith/quenlith"* ]] &&
   [ "$(in_ct cat /etc/systemd/system/Tolvane.service)" = "$unit_before" ]; then
  pass "-install from a second directory is refused, naming the first executable"
else
  fail "-install from a second directory is refused, naming the first executable" "status $status: $out"
fi
out=$(in_ct /opt/quenlith/quenlith -install 2>&1)
[ "$out" = "Service installed successfully" ] && pass "-install again from the first directory" ||
  fail "-install again from the first directory" "$out"
# the units of each line and their links to multi-user.target, as they are
units_now() {
  in_ct sh -c 'cd /etc/systemd/system && for f in Tolvane*.service multi-user.target.wants/Tolvane*.service; do
    [ -e "$f" ] && { echo "== $f"; cat "$f"; }; done'
}
out=$(in_ct /opt/quenlith-b/quenlith -install b 2>&1)
if [ "$out" = "Service installed successfully" ] && [ "$(in_ct systemctl is-enabled Tolvane-b)" = enabled ] &&
   in_ct systemctl start Tolvane-b && [ "$(prop ActiveState Tolvane-b)" = active ]; then
  pass "-install b writes, enables and starts Tolvane-b ($(prop StatusText Tolvane-b))"
else
  fail "-install b writes, enables and starts Tolvane-b" "$out" "$(in_ct systemctl status --no-pager Tolvane-b)"
fi
# each directory's executable removes only its own line's units: a refusal naming the other,
# in the form of every failure, with or without -silent
units_before=$(units_now)
for attempt in "/opt/quenlith-b/quenlith -uninstall|Quenlith|Tolvane|/opt/quenlith/quenlith" \
               "/opt/quenlith-b/quenlith -uninstall -silent|Quenlith|Tolvane|/opt/quenlith/quenlith" \
               "/opt/quenlith/quenlith -uninstall b|Quenlith (b)|Tolvane-b|/opt/quenlith-b/quenlith"; do
  IFS='|' read -r command display unit owner <<< "$attempt"
  # shellcheck disable=SC2086
  out=$(in_ct $command 2>&1)
  status=$?
  expected="Service \"$display\" failed to uninstall with error: \"$unit.service is installed for $owner; uninstall it with that executable\""
  if [ "$status" -eq 1 ] && [ "$out" = "$expected" ] && [ "$(units_now)" = "$units_before" ] &&
     [ "$(in_ct systemctl is-enabled Tolvane Tolvane-b | tr '\n' ' ')" = "enabled enabled " ]; then
    pass "$command: refused, exit status 1, both lines' units and links left in place"
  else
    fail "$command: refused, exit status 1, both lines' units and links left in place" "status $status: $out"
  fi
done
poll_line "$master" 1000 20 >"/tmp/quenlith-sd-$$-a" 2>&1 &
poll_a=$!
out_b=$(poll_line "$master_b" 2000 20)
status_b=$?
wait "$poll_a"
status_a=$?
if [ "$status_a" -eq 0 ] && [ "$status_b" -eq 0 ]; then
  pass "both lines served at once, each by its own simulator"
else
  fail "both lines served at once, each by its own simulator" "a: $(cat "/tmp/quenlith-sd-$$-a")" "b: $out_b"
fi
rm -f "/tmp/quenlith-sd-$$-a"
pid_b=$(prop MainPID Tolvane-b)
if wait_journal 6 "$pid_b" 'Tolvane-b: Cтарт сервиса "Quenlith"' && wait_journal 6 "$(prop MainPID)" "$start_event" &&
   [ -n "$(prop StatusText Tolvane-b)" ] && [ "$(prop Description Tolvane-b)" = "Quenlith (b)" ]; then
  pass "each line's events and status line are its own"
else
  fail "each line's events and status line are its own" "$(in_ct journalctl --no-pager -o cat "_PID=$pid_b")"
fi

echo "== a device's story in the journal"
# the device goes away: every poll then finds its port refused, an error event naming it
story() { in_ct journalctl --no-pager -o cat "_PID=$pid_b" "QUENLITH_ENTRY=default device" \
  "QUENLITH_DEVICE=127.0.0.1:1503" -p "$1..$1"; }
in_ct systemctl stop quenlith-sim-b
deadline=$((SECONDS + 20))
until story 3 | grep -qx "quenlith: Asynchronous socket error 111"; do
  [ $SECONDS -lt $deadline ] || break
  poll_line "$master_b" 2000 1 >/dev/null 2>&1
done
in_ct systemd-run --quiet --unit=quenlith-sim-b2 /mnt/build/mbsim --listen 127.0.0.1:1503 --base 2000 --quiet
deadline=$((SECONDS + 20))
until poll_line "$master_b" 2000 1 >/dev/null 2>&1; do [ $SECONDS -lt $deadline ] || break; done
back='Tolvane-b: Восстановлена связь с устройством default device 127.0.0.1:1503'
if story 3 | grep -qx "quenlith: Asynchronous socket error 111" && wait_in_ct 5 sh -c \
   "[ \"\$(journalctl --no-pager -o cat _PID=$pid_b 'QUENLITH_ENTRY=default device' -p 6..6)\" = '$back' ]"; then
  pass "a device's errors and its return carry its entry and address as journal fields"
else
  fail "a device's errors and its return carry its entry and address as journal fields" \
    "$(in_ct journalctl --no-pager -o verbose "_PID=$pid_b" | grep -E 'MESSAGE=|QUENLITH_')"
fi

in_ct systemctl stop Tolvane-b
if [ "$(prop ActiveState Tolvane-b)" = inactive ] && [ "$(prop ActiveState)" = active ] &&
   out=$(poll_line "$master" 1000); then
  pass "stopping Tolvane-b leaves Tolvane serving"
else
  fail "stopping Tolvane-b leaves Tolvane serving" "$out"
fi

echo "== a port that appears late"
late_port=/dev/serial/by-id/usb-Quenlith_Late_Adapter-if00-port0
master_late=/run/quenlith-master-late
write_ini "$late_port" /opt/quenlith-b 1503
started=$SECONDS
if in_ct systemctl start Tolvane-b 2>/dev/null; then fail "a start without the port fails"; else pass "a start without the port fails"; fi
state=$(prop ActiveState Tolvane-b)/$(prop SubState Tolvane-b)/$(prop ExecMainStatus Tolvane-b)
[ "$state" = activating/auto-restart/1 ] && pass "exit status 1, a new start on its way" ||
  fail "exit status 1, a new start on its way" "$state"
sleep $((started + 15 - SECONDS))
in_ct systemd-run --quiet --unit=quenlith-pty-late socat \
  "pty,raw,echo=0,link=$late_port" "pty,raw,echo=0,link=$master_late"
wait_in_ct 5 test -e "$late_port" -a -e "$master_late"
appeared=$SECONDS
if wait_in_ct 12 sh -c '[ "$(systemctl show -P ActiveState Tolvane-b)" = active ]' &&
   [ $((SECONDS - appeared)) -le 10 ] && out=$(poll_line "$master_late" 2000); then
  pass "the port made 15 s later is served $((SECONDS - appeared)) s after it appeared ($(prop NRestarts Tolvane-b) restarts)"
else
  fail "the port made 15 s later is served within 10 s" "$((SECONDS - appeared)) s" "$out" \
    "$(in_ct systemctl status --no-pager Tolvane-b)"
fi
# each failed start said why, and they came no closer than 10 s apart
times=$(in_ct journalctl --no-pager -o short-unix -u Tolvane-b --since "-60s" | grep 'Ошибка открытия СОМ-порта' |
  cut -d' ' -f1)
if [ "$(wc -l <<< "$times")" -ge 2 ] &&
   awk 'NR > 1 && $1 - last < 10 { bad = 1 } { last = $1 } END { exit bad }' <<< "$times"; then
  pass "every failed start logged its port, at least 10 s apart ($(wc -l <<< "$times") times)"
else
  fail "every failed start logged its port, at least 10 s apart" "$times"
fi
in_ct systemctl stop Tolvane-b quenlith-pty-late

echo "== a send that fails"
# A device (the script below, on port 1504) answers the request in flight, sends more bytes
# and resets its connection while the master's next request already waits: all of it reaches
# the gateway at once (the gateway is held with SIGSTOP meanwhile), the look before the send
# finds bytes still to read, and the send meets the reset. Every such failed send must reach
# the journal as one error naming the device, however many come one after another.
sends=3
write_ini "$port_b" /opt/quenlith-b 1504 "Trace=1" "Request_Timeout=5000" "Reply_Timeout=5000" "Retry_Interval=1"
out=$(in_ct python3 - "$master_b" 1504 Tolvane-b "$sends" 2>&1 <<'EOF'
import os, select, signal, socket, struct, subprocess, sys, time
line_path, port, unit, episodes = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def crc(frame):
    value = 0xFFFF
    for byte in frame:
        value ^= byte
        for _ in range(8):
            value = (value >> 1) ^ 0xA001 if value & 1 else value >> 1
    return bytes([value & 0xFF, value >> 8])

def until(done, what, limit=10):
    deadline = time.monotonic() + limit
    while not done():
        if time.monotonic() > deadline:
            sys.exit("gave up waiting for " + what)
        time.sleep(0.05)

def journal(priority, text):
    lines = subprocess.run(["journalctl", "--no-pager", "-o", "cat", "_PID=%d" % pid, "-p", "%d..%d" % (priority, priority)],
                           capture_output=True, text=True).stdout.splitlines()
    return sum(text in line for line in lines)

asked = 0
def ask():
    global asked
    frame = bytes([1, 3, 0, asked % 100, 0, 1])
    os.write(line, frame + crc(frame))
    asked += 1

def answered():
    got = b""
    deadline = time.monotonic() + 5
    while len(got) < 7 and time.monotonic() < deadline:
        if select.select([line], [], [], 0.1)[0]:
            got += os.read(line, 64)
    if len(got) != 7:
        sys.exit("no reply on the serial line: %s" % got.hex(" "))

def take(conn):
    # one Modbus TCP request: its header, then as many bytes as the header counts
    got = b""
    for _ in range(100):
        need = 6 if len(got) < 6 else 6 + struct.unpack(">H", got[4:6])[0]
        if len(got) >= need:
            return got
        chunk = conn.recv(need - len(got))
        if not chunk:
            sys.exit("the gateway closed the connection")
        got += chunk
    sys.exit("no whole request")

def answer(request):
    return request[:4] + struct.pack(">HBBBH", 5, request[6], 3, 2, 1234)

listener = socket.create_server(("127.0.0.1", port))
listener.settimeout(10)
subprocess.run(["systemctl", "start", unit], check=True)
pid = int(subprocess.check_output(["systemctl", "show", "-P", "MainPID", unit]))
line = os.open(line_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
for episode in range(1, episodes + 1):
    ask()
    conn = listener.accept()[0]
    conn.settimeout(10)
    conn.sendall(answer(take(conn)))
    answered()
    ask()
    second = take(conn)
    ask()
    until(lambda: journal(7, "request from serial address 1 ") == asked, "the next request waiting in the gateway")
    os.kill(pid, signal.SIGSTOP)
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.sendall(answer(second) + bytes(8000))
        conn.close()
        time.sleep(0.1)
    finally:
        os.kill(pid, signal.SIGCONT)
    until(lambda: journal(3, "on API 'send'") >= episode, "the error of failed send %d" % episode)
# served again after the last: a delivery has come after it, with any error still owed
ask()
conn = listener.accept()[0]
conn.settimeout(10)
conn.sendall(answer(take(conn)))
answered()
until(lambda: journal(7, "written to the serial line") == episodes + 1, "the trace of the last reply")
time.sleep(0.5)
print("%d episodes, %d requests" % (episodes, asked))
EOF
)
status=$?
pid_s=$(prop MainPID Tolvane-b)
errors=$(journal_at 3 "$pid_s")
send_error="^quenlith: Windows socket error: (Connection reset by peer \(104\)|Broken pipe \(32\)), on API 'send'\$"
named=$(in_ct journalctl --no-pager -o cat "_PID=$pid_s" "QUENLITH_ENTRY=default device" \
  "QUENLITH_DEVICE=127.0.0.1:1504" -p 3..3 | grep -cE "$send_error")
traced=$(journal_at 7 "$pid_s")
failed_sends=$(grep -c "^Tolvane-b: link default device 127.0.0.1:1504 error [0-9]* (send)\$" <<< "$traced")
dropped=$(grep -c "^Tolvane-b: request for default device 127.0.0.1:1504 dropped: the send failed\$" <<< "$traced")
if [ "$status" -eq 0 ] && [ "$failed_sends" -eq "$sends" ] && [ "$dropped" -eq "$sends" ] &&
   [ "$(grep -cE "$send_error" <<< "$errors")" -eq "$sends" ] && [ "$(wc -l <<< "$errors")" -eq "$sends" ] &&
   [ "$named" -eq "$sends" ]; then
  pass "each of $sends failed sends is one error in the journal, naming its device: $(head -n1 <<< "$errors")"
else
  fail "each of $sends failed sends is one error in the journal, naming its device" "script: $status $out" \
    "traced: $failed_sends failed sends, $dropped requests dropped for them; errors naming the device: $named" \
    "errors:" "$errors" "trace:" "$(grep -E 'error|dropped|sent to|closed|opened' <<< "$traced")"
fi
in_ct systemctl stop Tolvane-b

echo "== uninstall one line"
out=$(in_ct /opt/quenlith-b/quenlith -uninstall b 2>&1)
if [ "$out" = "Service uninstalled successfully" ] && [ "$(prop LoadState Tolvane-b)" = not-found ] &&
   in_ct test -e /etc/systemd/system/Tolvane.service && [ "$(prop ActiveState)" = active ]; then
  pass "-uninstall b removes Tolvane-b and leaves Tolvane"
else
  fail "-uninstall b removes Tolvane-b and leaves Tolvane" "$out"
fi
out=$(in_ct /opt/quenlith-b/quenlith -uninstall b 2>&1)
status=$?
[ "$status" -eq 0 ] && [ "$out" = 'Service "Tolvane-b" is not installed' ] &&
  pass "a second -uninstall b says it is not installed" ||
  fail "a second -uninstall b says it is not installed" "status $status: $out"

echo "== paths systemd takes quoted, and paths it does not take"
# systemd runs no program whose path holds a quote or a control character: -install says
# so, exit status 1, and writes nothing
for bad in $'/opt/quenlith it\'s\tx|a single quote' $'/opt/quenlith a\tb|the control character 0x09'; do
  IFS='|' read -r dir why <<< "$bad"
  in_ct mkdir -p "$dir"
  in_ct cp /mnt/build/quenlith "$dir/quenlith"
  out=$(in_ct "$dir/quenlith" -install c 2>&1)
  status=$?
  if [ "$status" -eq 1 ] && [[ "$out" == "Service \"Quenlith (c)\" failed to install with error: \"systemd cannot run a program whose path holds $why"* ]] &&
     ! in_ct test -e /etc/systemd/system/Tolvane-c.service &&
     ! in_ct test -L /etc/systemd/system/multi-user.target.wants/Tolvane-c.service; then
    pass "-install from $(printf '%q' "$dir") is refused, nothing written: ${out#*error: }"
  else
    fail "-install from $(printf '%q' "$dir") is refused, nothing written" "status $status: $out"
  fi
done
# a blank, "%", "$" and UTF-8: written quoted and escaped, taken by systemd; the service
# starts from there, its logs beside it, in the same sandbox
fancy='/opt/quenlith 100% $HOME Ω'
in_ct mkdir -p "$fancy"
in_ct cp /mnt/build/quenlith /mnt/build/quenlith-check "$fancy/"
printf '%s\r\n' "[other]" "COM-Port=" "IP-addres_default=127.0.0.1" "IP_Port_default=1502" \
  "Modbus_addres_TCP_default=1" | in_ct sh -c 'cat > "$1/ostrel.ini"' sh "$fancy"
out=$(in_ct "$fancy/quenlith" -install c 2>&1)
verify=$(in_ct systemd-analyze verify /etc/systemd/system/Tolvane-c.service 2>&1)
if [ "$out" = "Service installed successfully" ] && [ -z "$verify" ] && in_ct systemctl start Tolvane-c &&
   [ "$(prop ActiveState Tolvane-c)" = active ] &&
   [ "$(in_ct readlink "/proc/$(prop MainPID Tolvane-c)/exe")" = "$fancy/quenlith" ] &&
   in_ct test -f "$fancy/log_service.txt" -a -f "$fancy/error_mb.log"; then
  pass "-install from \"$fancy\": systemd-analyze verify passes, the service starts from there, its log files beside it"
else
  fail "-install from \"$fancy\": verified, started, logs beside it" "$out" "$verify" \
    "$(in_ct systemctl status --no-pager Tolvane-c)" "$(in_ct ls -la "$fancy")"
fi
probe_sandbox Tolvane-c "$fancy"
# the unit reads back as that path: the same executable installs again, another one may not
# remove it, its own does
again=$(in_ct "$fancy/quenlith" -install c 2>&1)
other=$(in_ct /opt/quenlith/quenlith -uninstall c 2>&1)
other_status=$?
in_ct systemctl stop Tolvane-c
own=$(in_ct "$fancy/quenlith" -uninstall c 2>&1)
if [ "$again" = "Service installed successfully" ] && [ "$other_status" -eq 1 ] &&
   [[ "$other" == *"Tolvane-c.service is installed for $fancy/quenlith; "* ]] &&
   [ "$own" = "Service uninstalled successfully" ] && [ "$(prop LoadState Tolvane-c)" = not-found ]; then
  pass "the unit names exactly that path: installed again by it, refused to /opt/quenlith, uninstalled by it"
else
  fail "the unit names exactly that path" "$again" "$other" "$own"
fi

echo "== stop"
in_ct kill -USR1 "$pid"
sleep 0.5
if [ "$(prop ActiveState)" = active ] && [ "$(prop MainPID)" = "$pid" ]; then
  in_ct kill -TERM "$pid"
  if wait_in_ct 10 sh -c '[ "$(systemctl show -P ActiveState Tolvane)" = inactive ]' &&
     [ "$(prop ExecMainStatus)/$(prop Result)" = 0/success ]; then
    pass "SIGUSR1 then SIGTERM: a clean stop"
  else
    fail "SIGUSR1 then SIGTERM: a clean stop" "$(prop ActiveState) $(prop ExecMainStatus) $(prop Result)"
  fi
else
  fail "SIGUSR1 leaves the gateway running" "$(prop ActiveState) $(prop MainPID)"
fi
in_ct systemctl start Tolvane
if in_ct systemctl stop Tolvane && [ "$(prop ExecMainStatus)/$(prop Result)" = 0/success ]; then
  pass "systemctl stop: exit status 0"
else
  fail "systemctl stop: exit status 0" "$(prop ExecMainStatus) $(prop Result)"
fi

echo "== failed start"
write_ini /dev/quenlith-no-such-port
if out=$(in_ct systemctl start Tolvane 2>&1); then
  fail "a failed start makes systemctl start fail" "$out"
else
  pass "a failed start makes systemctl start fail: ${out%%.*}"
fi
# RestartSec=10s: tried again, not at once
sleep 3
if [ "$(prop ActiveState)/$(prop SubState)/$(prop Result)/$(prop ExecMainStatus)/$(prop NRestarts)" = \
     activating/auto-restart/exit-code/1/0 ]; then
  pass "a failed start ends with exit status 1 and is tried again after 10 s"
else
  fail "a failed start ends with exit status 1 and is tried again after 10 s" \
    "$(prop ActiveState) $(prop SubState) $(prop Result) $(prop ExecMainStatus) restarts: $(prop NRestarts)"
fi
pid=$(prop ExecMainPID)
if wait_journal 3 "$pid" "Tolvane: Ошибка открытия СОМ-порта /dev/quenlith-no-such-port: /dev/quenlith-no-such-port: No such file or directory
Tolvane: Сервис завершился, т.к. он некорректно стартовал!" && wait_journal 6 "$pid" "$start_event"; then
  pass "start failures reach the journal as errors"
else
  fail "start failures reach the journal as errors" "$(in_ct journalctl --no-pager -o short -u Tolvane)"
fi
# and log_service.txt beside the executable, written from inside the sandbox (Windows-1251)
if in_ct cat /opt/quenlith/log_service.txt | iconv -f CP1251 -t UTF-8 | grep -q "СОМ-порта /dev/quenlith-no-such-port"; then
  pass "the gateway wrote its failed start into log_service.txt"
else
  fail "the gateway wrote its failed start into log_service.txt" "$(in_ct cat -v /opt/quenlith/log_service.txt)"
fi
in_ct systemctl stop Tolvane
in_ct systemctl reset-failed Tolvane

echo "== watchdog"
# no serial line here: a gateway killed while it holds a pseudo-terminal leaves it
# exclusive, and without capabilities the restarted one could not open it again
write_ini ""
in_ct systemctl start Tolvane
pid=$(prop MainPID)
in_ct kill -STOP "$pid"
if wait_in_ct 40 sh -c "[ \"\$(systemctl show -P NRestarts Tolvane)\" = 1 ] && [ \"\$(systemctl show -P SubState Tolvane)\" = running ]" &&
   [ "$(prop MainPID)" != "$pid" ] &&
   in_ct journalctl --no-pager -u Tolvane -o cat | grep -q "Watchdog timeout"; then
  pass "a frozen gateway is killed by the watchdog and restarted"
else
  fail "a frozen gateway is killed by the watchdog and restarted" "$(in_ct systemctl status --no-pager Tolvane)"
fi
in_ct systemctl stop Tolvane

echo "== uninstall"
out=$(in_ct /opt/quenlith/quenlith -uninstall 2>&1)
if [ "$out" = "Service uninstalled successfully" ] && ! in_ct test -e /etc/systemd/system/Tolvane.service &&
   [ "$(prop LoadState)" = not-found ]; then
  pass "-uninstall removes the unit"
else
  fail "-uninstall removes the unit" "$out" "$(prop LoadState)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
