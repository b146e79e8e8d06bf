#!/usr/bin/env bash
# The gateway at work on this machine, with nothing external: two simulated
# Modbus TCP devices on loopback, a pseudo-terminal pair as the serial line,
# the gateway between them, and an RTU master polling both devices through it.
#   scripts/demo.sh [--count N]     (N polls, default: until Ctrl+C)
set -euo pipefail
cd "$(dirname "$0")/.."
count=0
if [ "${1:-}" = "--count" ]; then count="${2:?--count needs a number}"; fi

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target quenlith mbsim mbmaster >/dev/null

work=$(mktemp -d /tmp/quenlith-demo-XXXXXX)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a simulator and sets `port` to the port it listens on. Not called in a
# command substitution, so that its process id reaches the cleanup.
start_device() {  # name base
  local out="$work/$1.out"
  build/mbsim --listen 127.0.0.1:0 --base "$2" --quiet >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "listening on" "$out" 2>/dev/null && break
    sleep 0.05
  done
  port=$(sed -n 's/.*listening on .*:\([0-9]*\).*/\1/p' "$out" | head -n1)
  [ -n "$port" ] || { echo "the device simulator $1 did not start" >&2; exit 1; }
}
start_device device1 1000
port1=$port
start_device device2 2000
port2=$port
echo "device 1: Modbus TCP simulator on 127.0.0.1:$port1 (holding register i = 1000 + i)"
echo "device 2: Modbus TCP simulator on 127.0.0.1:$port2 (holding register i = 2000 + i)"

socat pty,raw,echo=0,link="$work/gateway-tty" pty,raw,echo=0,link="$work/master-tty" 2>"$work/socat.err" &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/gateway-tty" ] && [ -e "$work/master-tty" ] && break; sleep 0.05; done
echo "serial line: pseudo-terminal pair $work/gateway-tty <-> $work/master-tty"

cp build/quenlith "$work/quenlith"
cat >"$work/ostrel.ini" <<INI
[other]
COM-Port=$work/gateway-tty
Parity=N
BaudRate=115200
IP-addres_default=127.0.0.1
IP_Port_default=$port1
Modbus_addres_TCP_default=1

; serial address 1 -> device 1, unit identifier 1
[Dev1]
Addr_Modbus_COM_Port=1
Modbus_addres_TCP_DEV=1
IP-addres=127.0.0.1
TCP-Port=$port1

; serial address 2 -> device 2, unit identifier 5
[Dev2]
Addr_Modbus_COM_Port=2
Modbus_addres_TCP_DEV=5
IP-addres=127.0.0.1
TCP-Port=$port2
INI
"$work/quenlith" 2> >(sed -u 's/^/gateway event: /') &
pids+=($!)
sleep 0.5
echo "gateway: $work/quenlith with $work/ostrel.ini"
echo "master: polling slave 1 and slave 2 in turn, 10 holding registers from address 0"
echo
build/mbmaster --device "$work/master-tty" --baud 115200 --rotate 1,2 --function 3 --address 0 \
  --count 10 --polls "$count" --interval 500 --timeout 1000 --summary || true
