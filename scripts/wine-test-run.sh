#!/usr/bin/env bash
# Runs one Windows test program under Wine for CTest:
#   wine-test-run.sh WINE PROGRAM [ARGUMENTS...]
# Now and then Wine ends a program before the program has run at all: a failing
# status and not one byte written, though the test programs print as each case
# starts. Such a run is said so, with its status, and tried again, up to three
# runs in all; a program that has written anything stands by its result.
set -uo pipefail
wine=$1
shift
out=$(mktemp /tmp/quenlith-wine-test-XXXXXX)
trap 'rm -f "$out"' EXIT
for attempt in 1 2 3; do
  "$wine" "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 3 ]; then
    exit "$status"
  fi
  echo "wine ended $(basename "$1") with status $status before it wrote anything; running it again"
done
