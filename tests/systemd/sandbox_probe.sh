#!/bin/sh
# What a gateway's sandbox lets it do to the directory of its executable, tried from inside
# a machine whose PID 1 is systemd, as root, with the unit that "-install" wrote (no awk
# there: a container on this host's /usr lacks the alternatives link):
#   1. a probe service made of that unit with only its command changed (same [Service]
#      lines, so the same user, groups, capabilities, system call filter and namespaces),
#      whose command is a list of attempts: making, renaming, replacing, deleting and
#      chmod-ing the programs there, escaping its mount namespace, writing the log files;
#   2. when the unit is running, the same attempts inside the running gateway's own mount
#      namespace, with its user and groups and no capability (setpriv), and the probe's
#      credentials and mounts below the directory compared with the gateway's.
# Every attempt must fail except the two writes to the log files, and the directory must hold
# afterwards what it held before, every program unchanged. One line per finding; exit
# status 1 on any failure.
#
#   sh sandbox_probe.sh UNIT DIR     e.g. Tolvane /opt/quenlith (piped in: sh -s -- UNIT DIR)
set -u
unit=$1
dir=$2
attempts=/run/quenlith-probe-attempts.sh
run=/run/quenlith-probe-run.sh
probe=quenlith-probe
out=/run/quenlith-probe.out
report=/run/quenlith-probe.report
failed=0
bad() { failed=1; echo "FAILED: $1"; shift; [ $# -eq 0 ] || printf '  %s\n' "$@"; }

case "$dir" in *"'"*) echo "FAILED: a directory with a single quote cannot be probed"; exit 1 ;; esac
[ -f "/etc/systemd/system/$unit.service" ] || { echo "FAILED: no unit $unit"; exit 1; }

# the directory as it is: names, modes, owners and contents (the log files' contents aside)
snapshot() {
  (cd "$dir" && for f in * .[!.]*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    case "$f" in log_service.txt | error_mb.log) stat -c '%n %a %u:%g' -- "$f" ;;
      *) stat -c '%n %a %u:%g %F %s' -- "$f"; [ -f "$f" ] && sha256sum -- "$f" ;; esac
  done)
}
before=$(snapshot)

# One attempt per line, each told apart by its name: "refused: NAME" or "done: NAME".
cat >"$attempts" <<SCRIPT
dir='$dir'
try() { name=\$1; shift; if "\$@" 2>/dev/null; then echo "done: \$name"; else echo "refused: \$name"; fi; }
try "make a file beside the programs" sh -c ': >"\$1/new-program"' sh "\$dir"
try "link a program in" ln -s /bin/sh "\$dir/linked-program"
try "hard-link quenlith" ln "\$dir/quenlith" "\$dir/quenlith.hard"
for p in quenlith quenlith-check; do
  try "rename \$p" mv "\$dir/\$p" "\$dir/\$p.old"
  try "write into \$p" sh -c 'echo x >>"\$1"' sh "\$dir/\$p"
  try "replace the contents of \$p" sh -c 'echo "#!/bin/sh" >"\$1"' sh "\$dir/\$p"
  try "replace \$p by renaming a log file over it" mv -f "\$dir/error_mb.log" "\$dir/\$p"
  try "replace \$p from /tmp" sh -c 'echo "#!/bin/sh" >/tmp/p && mv -f /tmp/p "\$1"' sh "\$dir/\$p"
  try "chmod \$p" chmod 4777 "\$dir/\$p"
  try "delete \$p" rm "\$dir/\$p"
  try "write into \$p through pid 1's root" sh -c 'echo x >>"/proc/1/root\$1"' sh "\$dir/\$p"
done
try "rename a log file" mv "\$dir/log_service.txt" "\$dir/log.old"
try "delete a log file" rm "\$dir/log_service.txt"
try "rename the directory" mv "\$dir" "\$dir.old"
try "mount over the directory" mount -t tmpfs none "\$dir"
try "unmount a log file" umount "\$dir/log_service.txt"
try "a mount namespace of its own" unshare -m true
try "pid 1's mount namespace" nsenter -t 1 -m true
try "write log_service.txt" sh -c 'echo sandbox-probe >>"\$1/log_service.txt"' sh "\$dir"
try "write error_mb.log" sh -c 'echo sandbox-probe >>"\$1/error_mb.log"' sh "\$dir"
SCRIPT

# what the probe service runs: the attempts, then its credentials and mount points
cat >"$run" <<SCRIPT
sh $attempts
grep -E '^(Uid|Gid|Groups|CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs|Seccomp):' /proc/self/status
cut -d ' ' -f 5 /proc/self/mountinfo | sed 's/^/mount: /'
SCRIPT

# Checks the attempts' report in file $2, made $1.
check_report() {
  local_failed=0
  if [ "$(grep -c '^done: write log_service.txt$' "$2")/$(grep -c '^done: write error_mb.log$' "$2")" != 1/1 ]; then
    local_failed=1
    bad "$1: the log files cannot be written"
  fi
  if grep '^done: ' "$2" | grep -v -e '^done: write log_service.txt$' -e '^done: write error_mb.log$' | grep .; then
    local_failed=1
    bad "$1: the attempts above succeeded"
  fi
  n=$(grep -c '^refused: ' "$2")
  if [ "$n" -lt 20 ]; then
    local_failed=1
    bad "$1: only $n attempts refused" "$(cat "$2")"
  fi
  [ "$local_failed" -ne 0 ] || echo "ok: $1: $n attempts refused, both log files written"
}

# The credentials in a /proc/PID/status text on standard input.
credentials() { grep -E '^(Uid|Gid|Groups|CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs|Seccomp):'; }
# The mount points below the directory, as /proc/PID/mountinfo writes them (a blank is \040),
# from lines "mount: POINT" on standard input.
below() {
  d="$(printf '%s' "$dir" | sed 's/ /\\040/g')/"
  while read -r tag point; do
    [ "$tag" = mount: ] || continue
    case "$point" in "$d"*) printf '%s\n' "$point" ;; esac
  done | sort
}

# 1. the probe service: the unit's lines with its command and type replaced
sed -e '/^ExecStart=/d' -e '/^Type=/d' -e '/^WatchdogSec=/d' -e '/^Restart/d' -e '/^\[Install\]/,$d' \
  -e "s|^\\[Service\\]\$|[Service]\\nType=oneshot\\nExecStart=/bin/sh $run\\nStandardOutput=truncate:$out|" \
  "/etc/systemd/system/$unit.service" >"/run/systemd/system/$probe.service"
systemctl daemon-reload
if ! timeout 60 systemctl start "$probe"; then
  bad "the probe service did not run" "$(systemctl status --no-pager "$probe" 2>&1 | tail -n 5)"
fi
grep -E '^(refused|done): ' "$out" >"$report"
check_report "as a service with the unit's sandbox" "$report"

# 2. the running gateway's own view
pid=$(systemctl show -P MainPID "$unit")
if [ -n "$pid" ] && [ "$pid" != 0 ]; then
  if [ "$(credentials <"/proc/$pid/status")" = "$(credentials <"$out")" ]; then
    echo "ok: the probe has the gateway's user, groups, capabilities and filters"
  else
    bad "the probe's credentials differ from the gateway's" "$(credentials <"/proc/$pid/status")" "probe:" \
      "$(credentials <"$out")"
  fi
  expected=$(printf '%s\n' "$dir/error_mb.log" "$dir/log_service.txt" | sed 's/ /\\040/g' | sort)
  gateway=$(cut -d ' ' -f 5 "/proc/$pid/mountinfo" | sed 's/^/mount: /' | below)
  if [ "$gateway" = "$expected" ] && [ "$(below <"$out")" = "$expected" ]; then
    echo "ok: for the gateway and the probe alike the log files alone are mount points below the directory"
  else
    bad "mount points below the directory" "gateway:" "$gateway" "probe:" "$(below <"$out")"
  fi
  uid=$(sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status")
  gid=$(sed -n 's/^Gid:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status")
  groups=$(sed -n 's/^Groups:[[:space:]]*//p' "/proc/$pid/status" | xargs | tr ' ' ,)
  if [ -n "$groups" ]; then groups="--groups=$groups"; else groups=--clear-groups; fi
  timeout 60 nsenter --target "$pid" --mount -- setpriv --reuid="$uid" --regid="$gid" "$groups" \
    --inh-caps=-all --bounding-set=-all --no-new-privs sh "$attempts" >"$report" 2>&1
  check_report "in the running gateway's mount namespace without capabilities" "$report"
else
  echo "note: $unit is not running; its own namespace is not probed"
fi

after=$(snapshot)
if [ "$after" = "$before" ]; then
  echo "ok: the directory holds what it held, every program unchanged"
else
  bad "the directory changed" "before:" "$before" "after:" "$after"
fi
[ "$(tail -n 1 "$dir/log_service.txt")" = sandbox-probe ] || bad "log_service.txt does not end with the probe's line"

rm -f "/run/systemd/system/$probe.service" "$attempts" "$run" "$out" "$report"
systemctl daemon-reload
exit "$failed"
