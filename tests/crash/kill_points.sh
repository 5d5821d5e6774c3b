#!/usr/bin/env bash
# Checks that a module file has no kill points: no symbol of them (nm, when
# the file has a symbol table) and no "VELK_CRASH_AT" among its strings.
#
#   tests/crash/kill_points.sh MODULE [TESTING_MODULE]
#
# With TESTING_MODULE, the module built with kill points, it checks that the
# same look finds them there, so that the check itself can fail.
set -euo pipefail

# Prints what of the kill points FILE carries, nothing when it has none.
kill_points_in() {
  strings -a "$1" | grep -F VELK_CRASH_AT || true
  nm -C "$1" 2>/dev/null | grep -E 'PassCrashPoint|ReadCrashPlan|crash_plan_state' || true
}

found="$(kill_points_in "$1")"
if [ -n "$found" ]; then
  echo "kill_points: $1 has kill points:" >&2
  echo "$found" >&2
  exit 1
fi
if [ $# -ge 2 ]; then
  if ! strings -a "$2" | grep -F VELK_CRASH_AT > /dev/null; then
    echo "kill_points: the test module $2 has no \"VELK_CRASH_AT\": the check sees nothing" >&2
    exit 1
  fi
  symbols="$(nm -C "$2" 2>/dev/null || true)"
  if [ -n "$symbols" ] && ! grep -q PassCrashPoint <<< "$symbols"; then
    echo "kill_points: nm finds no kill point in the test module $2" >&2
    exit 1
  fi
fi
echo "kill_points: $1 has no kill points"
