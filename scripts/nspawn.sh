#!/usr/bin/env bash
# A throw-away machine with systemd as its PID 1: a systemd-nspawn container booted
# from this host's own /usr (read-only) on an empty tmpfs root, with nothing but
# loopback for a network. Nothing it does outlives "stop".
#
#   scripts/nspawn.sh start NAME [NSPAWN-OPTION...]   boot it; returns once systemd is up
#   scripts/nspawn.sh exec NAME COMMAND [ARG...]      run a command inside, its exit status
#   scripts/nspawn.sh stop NAME                       power it off, remove what it left
#
# Extra options to "start" go to systemd-nspawn as they are, e.g. --bind-ro=/host/dir:/mnt/dir.
# Root only; needs the package systemd-container (scripts/deps.sh --systemd).
set -euo pipefail

STATE_ROOT=/run/quenlith-nspawn
BOOT_TIMEOUT=60
STOP_TIMEOUT=20

die() { echo "nspawn.sh: $*" >&2; exit 1; }

state_dir() {
  [[ "$1" =~ ^[A-Za-z0-9_-]+$ ]] || die "bad container name: $1"
  echo "$STATE_ROOT/$1"
}

# The cgroup2 hierarchy: /sys/fs/cgroup itself, or its "unified" part on a hybrid host.
cgroup2_root() {
  local root
  root=$(findmnt -n -t cgroup2 -o TARGET | head -n1)
  [ -n "$root" ] || die "no cgroup2 hierarchy is mounted"
  echo "$root"
}

# The host's PID of the container's init, once it exists.
leader_pid() {
  local dir pid
  dir=$(state_dir "$1")
  [ -f "$dir/nspawn.pid" ] || return 1
  pid=$(pgrep -P "$(cat "$dir/nspawn.pid")" | head -n1) || return 1
  [ -n "$pid" ] && echo "$pid"
}

in_container() {
  local name=$1 pid
  shift
  pid=$(leader_pid "$name") || die "container $name is not running"
  nsenter --target "$pid" --all --root --wd \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    SYSTEMD_PAGER=cat SYSTEMD_COLORS=0 LANG=C.UTF-8 TERM=dumb "$@"
}

# Removes the cgroup and whatever nspawn made below it, deepest first.
remove_cgroup() {
  local cgroup=$1 dir
  [ -d "$cgroup" ] || return 0
  while read -r dir; do
    # a process still there (none should be) goes up to the parent so the directory can go
    while read -r pid; do echo "$pid" > "$(dirname "$cgroup")/cgroup.procs" 2>/dev/null || true
    done < "$dir/cgroup.procs"
    rmdir "$dir" 2>/dev/null || true
  done < <(find "$cgroup" -depth -type d)
  [ ! -d "$cgroup" ] || echo "nspawn.sh: could not remove $cgroup" >&2
}

start() {
  local name=$1 dir cgroup pid deadline
  shift
  dir=$(state_dir "$name")
  [ ! -e "$dir" ] || die "container $name exists already (scripts/nspawn.sh stop $name)"
  command -v systemd-nspawn >/dev/null || die "systemd-nspawn is missing: scripts/deps.sh --systemd"
  mkdir -p "$dir"
  cgroup="$(cgroup2_root)/quenlith-nspawn-$name"
  echo "$cgroup" > "$dir/cgroup"
  mkdir "$cgroup"
  # nspawn runs from a control group of its own: with --keep-unit it puts the
  # container below the one it is started in, and no service manager made one for it
  (
    echo "$BASHPID" > "$cgroup/cgroup.procs"
    # without the unified hierarchy DeviceAllow= and the IP rules go silently unenforced
    export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
    # with nothing but loopback the network is never "online": waiting for it only delays
    exec systemd-nspawn --quiet --directory=/ --volatile=yes --machine="$name" \
      --register=no --keep-unit --private-network --system-call-filter=bpf \
      --console=passive "$@" --boot -- systemd.firstboot=off \
      systemd.mask=systemd-networkd-wait-online.service
  ) > "$dir/console.log" 2>&1 < /dev/null &
  echo $! > "$dir/nspawn.pid"

  deadline=$((SECONDS + BOOT_TIMEOUT))
  until pid=$(leader_pid "$name") &&
        [[ "$(timeout 5 nsenter --target "$pid" --all --root --wd \
               systemctl is-system-running --wait 2>/dev/null)" =~ ^(running|degraded)$ ]]; do
    if ! kill -0 "$(cat "$dir/nspawn.pid")" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "nspawn.sh: container $name did not boot; its console:" >&2
      tail -n 30 "$dir/console.log" >&2 || true
      stop "$name"
      exit 1
    fi
    sleep 0.2
  done
}

stop() {
  local name=$1 dir nspawn pid deadline
  dir=$(state_dir "$name")
  [ -d "$dir" ] || return 0
  if [ -f "$dir/nspawn.pid" ]; then
    nspawn=$(cat "$dir/nspawn.pid")
    # SIGRTMIN+4 asks the container's systemd to power off
    if pid=$(leader_pid "$name"); then kill -s RTMIN+4 "$pid" 2>/dev/null || true; fi
    deadline=$((SECONDS + STOP_TIMEOUT))
    while kill -0 "$nspawn" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    if kill -0 "$nspawn" 2>/dev/null; then
      echo "nspawn.sh: container $name did not power off in ${STOP_TIMEOUT}s; killed" >&2
      kill -KILL "$nspawn" 2>/dev/null || true
      if [ -f "$dir/cgroup" ]; then
        while read -r p; do kill -KILL "$p" 2>/dev/null || true
        done < <(find "$(cat "$dir/cgroup")" -name cgroup.procs -exec cat {} + 2>/dev/null)
      fi
      sleep 0.5
    fi
  fi
  [ ! -f "$dir/cgroup" ] || remove_cgroup "$(cat "$dir/cgroup")"
  rm -rf "$dir"
}

[ $# -ge 2 ] || die "usage: $0 start|exec|stop NAME [...]"
[ "$(id -u)" -eq 0 ] || die "must run as root"
command=$1
shift
case "$command" in
  start) start "$@" ;;
  exec) in_container "$@" ;;
  stop) stop "$1" ;;
  *) die "usage: $0 start|exec|stop NAME [...]" ;;
esac
