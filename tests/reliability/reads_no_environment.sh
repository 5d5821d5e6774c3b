#!/usr/bin/env bash
# Checks that a module file reads no environment variable: it imports none
# of getenv, secure_getenv and environ.
#
#   tests/reliability/reads_no_environment.sh MODULE [TESTING_MODULE]
#
# With TESTING_MODULE, the test build (it reads VELK_CRASH_AT and TMPDIR),
# it checks that the same look finds getenv there, so that the check itself
# can fail.
set -euo pipefail

reads_in() {
  nm -D --undefined-only "$1" | grep -Ew '(secure_)?getenv|_?_?environ' || true
}

found="$(reads_in "$1")"
if [ -n "$found" ]; then
  echo "reads_no_environment: $1 reads the environment:" >&2
  echo "$found" >&2
  exit 1
fi
if [ $# -ge 2 ] && [ -z "$(reads_in "$2")" ]; then
  echo "reads_no_environment: the test module $2 imports no getenv: the check sees nothing" >&2
  exit 1
fi
echo "reads_no_environment: $1 reads no environment variable"
