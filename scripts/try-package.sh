#!/usr/bin/env bash
# The .deb installed in a throw-away machine with systemd as its PID 1, to try it as a
# site would and leave this one untouched: a container booted by scripts/nspawn.sh from
# this host's /usr under an overlay that is thrown away, with a copy of dpkg's database,
# so that the host's own knows nothing of the package. Only loopback inside.
#
#   scripts/try-package.sh [DEB]                  all in one: install DEB, a simulated device
#                                                 and a serial line inside, a shell there;
#                                                 leaving the shell removes everything
#   scripts/try-package.sh start NAME [DEB]       boot container NAME and dpkg -i DEB in it
#   scripts/try-package.sh peers NAME             inside: mbsim on 127.0.0.1:1502, a pseudo-
#                                                 terminal pair /run/quenlith-gateway-tty and
#                                                 /run/quenlith-master-tty (the serial cable)
#   scripts/try-package.sh exec NAME COMMAND...   run a command inside, its exit status
#   scripts/try-package.sh stop NAME              power it off, remove what it left
#
# DEB defaults to dist/quenlith_<version>_<this machine's architecture>.deb, made by
# scripts/package.sh. Root only, on Debian 12 or newer; installs on this host what is
# missing: systemd-container, socat, and the libraries the package depends on (the
# container runs on this host's /usr).
set -euo pipefail
cd "$(dirname "$0")/.."

STATE_ROOT=/var/tmp/quenlith-try

usage() {
  # the comment at the top of this file
  sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"
}
die() { echo "try-package.sh: $*" >&2; exit 1; }
bad_usage() { usage >&2; exit 2; }

state_dir() {
  [[ "$1" =~ ^[A-Za-z0-9_-]+$ ]] || die "bad container name: $1"
  echo "$STATE_ROOT/$1"
}

default_deb() {
  local version
  version=$(sed -n 's/^project(quenlith VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
  echo "dist/quenlith_${version}_$(dpkg --print-architecture).deb"
}

inside() { local name=$1; shift; scripts/nspawn.sh exec "$name" "$@"; }

# Installs on this host, when missing, what the container needs from it: systemd-nspawn,
# socat, and the libraries the package $1 depends on (the container runs on this /usr).
host_packages() {
  local wanted=(systemd-container dbus socat) missing=() p
  # "libc6 (>= 2.34), libgcc-s1 (>= 3.0), ...": the first of each set of alternatives
  while read -r p; do wanted+=("$p"); done < <(dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/ //g' | grep .)
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing on this host: ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Boots container $1 and installs the package $2 in it; dpkg's output on standard output.
start() {
  local name=$1 deb=${2:-$(default_deb)} dir
  [ -f "$deb" ] || die "$deb is missing: scripts/package.sh $(dpkg --print-architecture) makes it"
  dir=$(state_dir "$name")
  [ ! -e "$dir" ] || die "container $name exists already (scripts/try-package.sh stop $name)"
  host_packages "$deb"
  mkdir -p "$dir"
  # The container's /etc starts empty: statoverride entries for groups that only the
  # host has would stop dpkg.
  cp -a /var/lib/dpkg "$dir/dpkg"
  : >"$dir/dpkg/statoverride"
  scripts/nspawn.sh start "$name" --overlay=/usr::/usr --bind="$dir/dpkg:/var/lib/dpkg" ||
    { rm -rf "$dir"; exit 1; }
  # an image that forbids maintainer scripts to start or restart services (policy-rc.d
  # exits 101) would not behave as an ordinary machine
  inside "$name" rm -f /usr/sbin/policy-rc.d
  # the container's /etc starts empty: without /etc/hosts (and nsswitch.conf) the name
  # localhost would not resolve there, unlike on an ordinary machine
  inside "$name" sh -c '[ -e /etc/hosts ] || printf "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n" >/etc/hosts
    [ -e /etc/nsswitch.conf ] || printf "hosts: files dns\n" >/etc/nsswitch.conf'
  # and man needs this host's settings to show the package's manual pages (man quenlith)
  local settings=() f
  for f in etc/manpath.config etc/groff; do [ ! -e "/$f" ] || settings+=("$f"); done
  if [ ${#settings[@]} -gt 0 ]; then tar -C / -cf - "${settings[@]}" | inside "$name" tar -C / -xf -; fi
  inside "$name" sh -c 'cat >/tmp/quenlith.deb' <"$deb"
  inside "$name" dpkg -i /tmp/quenlith.deb
}

# A device simulator and a pseudo-terminal pair inside container $1, as services of
# their own; returns once both are there.
peers() {
  local name=$1
  inside "$name" systemd-run --quiet --unit=quenlith-try-device /usr/lib/quenlith/mbsim --listen 127.0.0.1:1502 --quiet
  inside "$name" systemd-run --quiet --unit=quenlith-try-line socat \
    pty,raw,echo=0,link=/run/quenlith-gateway-tty pty,raw,echo=0,link=/run/quenlith-master-tty
  for _ in $(seq 100); do
    if inside "$name" test -e /run/quenlith-gateway-tty && inside "$name" test -e /run/quenlith-master-tty &&
       inside "$name" bash -c 'exec 3<>/dev/tcp/127.0.0.1/1502' 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  die "the simulator or the pseudo-terminals did not come up in $name"
}

stop() {
  local name=$1 dir
  dir=$(state_dir "$name")
  scripts/nspawn.sh stop "$name"
  rm -rf "$dir"
}

guide() {
  cat <<'TEXT'

The package is installed in this container; nothing is started. A simulated Modbus TCP
device listens on 127.0.0.1:1502 (the sample's [Dev1]), and the pseudo-terminal pair
/run/quenlith-gateway-tty <-> /run/quenlith-master-tty stands in for the serial cable.
TEXT
  # the same first steps as the package prints and the README gives
  cat packaging/first-steps.txt
  cat <<'TEXT'
In this container step 1 is one command, and after step 4 a master polls through it:
  sed -i 's|^COM-Port=.*|COM-Port=/run/quenlith-gateway-tty|' /etc/quenlith/ostrel.ini
  /usr/lib/quenlith/mbmaster --device /run/quenlith-master-tty --slave 1 --count 10 --polls 5 --interval 200
Leave with "exit": the container and everything in it are removed.

TEXT
}

# All in one: start, peers, a shell (or the commands on standard input), stop.
try() {
  local status=0
  try_name=quenlith-try-$$
  trap 'stop "$try_name" >/dev/null 2>&1 || true' EXIT
  trap 'exit 130' INT TERM
  start "$try_name" "$@"
  peers "$try_name"
  if [ -t 0 ]; then guide; fi
  inside "$try_name" bash -l || status=$?
  return "$status"
}

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac
[ "$(id -u)" -eq 0 ] || die "must run as root (it boots a container)"
case "${1:-}" in
  start) [ $# -ge 2 ] || bad_usage; shift; start "$@" ;;
  peers) [ $# -eq 2 ] || bad_usage; peers "$2" ;;
  exec) [ $# -ge 3 ] || bad_usage; shift; inside "$@" ;;
  stop) [ $# -eq 2 ] || bad_usage; stop "$2" ;;
  -*) bad_usage ;;
  *) [ $# -le 1 ] || bad_usage; try "$@" ;;
esac
