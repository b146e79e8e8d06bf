#!/usr/bin/env bash
# The .deb's maintainer scripts pick the right units: an upgrade restarts only the
# package's own (Tolvane and the Tolvane-NAME whose ExecStart= runs
# /usr/lib/quenlith/quenlith), a removal stops and uninstalls only those, a fresh
# installation and the postrm touch none; a unit installed by hand from /opt, a
# look-alike executable and a unit of another name are left alone.
# The scripts run against a root of the test's own (DPKG_ROOT) holding the units, in
# a mount namespace of their own where /run is empty and /usr/lib/quenlith/quenlith is
# a stub; stub deb-systemd-invoke, deb-systemd-helper and systemctl on PATH record
# what they are asked. Root only (the namespace). Ends with "N passed, N failed".
#
#   tests/packaging/maintainer_scripts.sh [DIR]   the scripts in DIR (default packaging/deb;
#                                                 the control directory of a built .deb)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scripts=$(cd "${1:-$root/packaging/deb}" && pwd) || exit 1

if [ -z "${QUENLITH_SCRIPTS_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "tests/packaging/maintainer_scripts.sh: must run as root" >&2; exit 1; }
  QUENLITH_SCRIPTS_NAMESPACE=1 exec timeout 60 unshare --mount --propagation private bash "$0" "$scripts"
fi

work=$(mktemp -d /tmp/quenlith-maint-XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; shift; [ $# -eq 0 ] || printf '  %s\n' "$@"; }

# what the commands were asked, one line per call
calls="$work/calls"
mkdir -p "$work/bin" "$work/upper" "$work/overlay-work"
for tool in deb-systemd-invoke deb-systemd-helper systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$calls" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
# /usr/lib/quenlith exists only in this namespace, in an overlay over the host's /usr/lib
mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$work/upper,workdir=$work/overlay-work" /usr/lib ||
  { echo "FAILED: no overlay over /usr/lib"; exit 1; }
mkdir -p /usr/lib/quenlith
printf '#!/bin/sh\necho "quenlith $*" >>"%s"\n' "$calls" >/usr/lib/quenlith/quenlith
chmod +x /usr/lib/quenlith/quenlith
mount -t tmpfs tmpfs /run

export DPKG_ROOT="$work/root"
units="$DPKG_ROOT/etc/systemd/system"
mkdir -p "$units"
# unit $1 running $2
unit() { printf '[Unit]\nDescription=test\n\n[Service]\nExecStart=%s\n' "$2" >"$units/$1.service"; }
# as -install writes them
unit Tolvane '"/usr/lib/quenlith/quenlith"'
unit Tolvane-2 '"/usr/lib/quenlith/quenlith" -instance 2'
# by hand: unquoted, with a prefix
unit Tolvane-line_3 '-/usr/lib/quenlith/quenlith -instance line_3'
# someone else's
unit Tolvane-opt '"/opt/quenlith-2/quenlith" -instance opt'
unit Tolvane-check '/usr/lib/quenlith/quenlith-check'
unit Tolvane-shadow '/usr/lib/quenlith/quenlith.old -instance shadow'
unit Other '"/usr/lib/quenlith/quenlith"'
snapshot() { (cd "$units" && for f in *; do echo "== $f"; cat "$f"; done); }
before=$(snapshot)

# Runs maintainer script $1 with the arguments after it, PATH led by the stubs; $calls
# holds what it asked. Prints its output into $work/out.
run() {
  : >"$calls"
  local script=$1 status=0
  shift
  PATH="$work/bin:$PATH" sh "$scripts/$script" "$@" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { fail "$script $* ended with $status" "$(cat "$work/out")"; return 1; }
}
# Checks that the calls were exactly $2 (lines, in order).
expect_calls() {
  local got
  got=$(cat "$calls")
  if [ "$got" = "$2" ]; then pass "$1"; else fail "$1" "expected:" "$2" "got:" "$got"; fi
}

mkdir -p /run/systemd/system
run postinst configure && {
  expect_calls "a fresh installation starts and restarts nothing" ""
  grep -q -- '-install' "$work/out" && pass "a fresh installation says how to -install" ||
    fail "a fresh installation says nothing of -install" "$(cat "$work/out")"
}
run postinst configure 1.0.0 &&
  expect_calls "an upgrade restarts only the package's own units" "deb-systemd-invoke try-restart Tolvane.service
deb-systemd-invoke try-restart Tolvane-2.service
deb-systemd-invoke try-restart Tolvane-line_3.service"
run prerm upgrade 1.0.1 && expect_calls "the prerm of an upgrade stops nothing" ""
run prerm remove && expect_calls "a removal stops and uninstalls only the package's own units" \
  "deb-systemd-invoke stop Tolvane.service
quenlith -uninstall -silent
deb-systemd-invoke stop Tolvane-2.service
quenlith -uninstall 2 -silent
deb-systemd-invoke stop Tolvane-line_3.service
quenlith -uninstall line_3 -silent"
for action in remove purge; do
  run postrm "$action" && expect_calls "postrm $action touches no unit" ""
done

# no systemd running (a chroot, an image being built): units are not restarted or
# stopped, the package's own are still uninstalled
rmdir /run/systemd/system
run postinst configure 1.0.0 && expect_calls "an upgrade without systemd running restarts nothing" ""
run prerm remove && expect_calls "a removal without systemd running only uninstalls" "quenlith -uninstall -silent
quenlith -uninstall 2 -silent
quenlith -uninstall line_3 -silent"

[ "$(snapshot)" = "$before" ] && pass "the unit files are as they were" ||
  fail "the unit files changed" "$(diff <(echo "$before") <(snapshot))"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
