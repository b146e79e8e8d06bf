# Test peers for the scripts' end-to-end checks, sourced by them. The caller sets
# work (a scratch directory), keeps the ids of background processes in the array
# pids (ended by its clean-up) and defines fail.

# A socat pseudo-terminal pair: prints nothing; the ends are $work/$1 and $work/$2.
pty_pair() {
  socat pty,raw,echo=0,link="$work/$1" pty,raw,echo=0,link="$work/$2" 2>>"$work/socat.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -e "$work/$1" ] && [ -e "$work/$2" ] && return 0; sleep 0.05; done
  fail "socat made no pseudo-terminal pair"
}

# Starts the device simulator $1 (an mbsim executable) on a free loopback port, with
# the further options given after it (e.g. --base 2000), and sets device_port to that
# port. Each simulator writes to an output file of its own.
start_simulator() {
  local out="$work/mbsim-${#pids[@]}.out"
  "$1" --listen 127.0.0.1:0 --quiet "${@:2}" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "listening on" "$out" 2>/dev/null && break; sleep 0.05; done
  device_port=$(sed -n 's/.*listening on .*:\([0-9]*\).*/\1/p' "$out" | head -n1)
  [ -n "$device_port" ] || fail "the device simulator did not start"
}
