#!/usr/bin/env bash
# Builds client programs against an installed package and runs them: the
# consumer with find_package(VelkLedger), with find_package(Tavrin) and with
# pkg-config, the C program of the C API with find_package(VelkLedger) and
# with cc and pkg-config, the README's example as it stands, and the
# installed velkctl.
# Nothing of the source or build tree is used but these sources.
#
#   tests/consumer/run.sh BUILD_DIR         installs BUILD_DIR into a temporary prefix
#   tests/consumer/run.sh --prefix PREFIX   an installed tree, e.g. ROOT/usr of all three
#                                           packages (velkledger, libvelkledger-c1,
#                                           velkledger-dev) extracted with dpkg-deb -x into ROOT
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ "${1:-}" = "--prefix" ]; then
  prefix="$(cd "$2" && pwd)"
else
  build="$(cd "$1" && pwd)"
  prefix="$work/prefix"
  cmake --install "$build" --prefix "$prefix" > /dev/null
fi
libdir="$(cd "$prefix" && dirname "$(find . -name velkledger.pc -path '*pkgconfig*' | head -1)")"
libdir="${libdir%/pkgconfig}"
libdir="${libdir#./}"
unset VELKCTL_MODULE

# The module each way names must be the installed one.
check_module() {
  case "$1" in
    "$prefix/$libdir/velkledger/libvelkledger.so") ;;
    *) echo "consumer: $2 names the module $1, not the installed one" >&2; exit 1 ;;
  esac
}

# find_package(VelkLedger), and find_package(Tavrin) as programs that know only it do.
for package in VelkLedger Tavrin; do
  cmake -S "$here" -B "$work/cmake-$package" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCONSUMER_PACKAGE="$package" > /dev/null
  cmake --build "$work/cmake-$package" > /dev/null
  module="$(realpath -m "$(cat "$work/cmake-$package/module-path")")"
  check_module "$module" "find_package($package)"
  "$work/cmake-$package/consumer" "$module" "$work/db-cmake-$package"
done
TMPDIR="$work" "$work/cmake-VelkLedger/c_consumer" "$work/db-c-cmake"

# pkg-config: velkledger.pc, and tavrin.pc's moduledir.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
module="$(realpath -m "$(pkg-config --variable=module velkledger)")"
check_module "$module" "velkledger.pc"
check_module "$(realpath -m "$(pkg-config --variable=moduledir tavrin)/libvelkledger.so")" "tavrin.pc"
# shellcheck disable=SC2046
"${CXX:-g++}" -std=c++20 -o "$work/consumer-pc" "$here/main.cpp" \
  $(pkg-config --cflags --libs velkledger)
"$work/consumer-pc" "$module" "$work/db-pc"

# The installed module has no kill points of the crash tests: a plan to kill
# in the environment changes nothing, and the file carries no trace of one.
"$source_dir/tests/crash/kill_points.sh" "$module"
VELK_CRASH_AT=journal.opened:1 "$work/consumer-pc" "$module" "$work/db-crash-plan" > /dev/null
# Nor does it read any other variable of the environment.
"$source_dir/tests/reliability/reads_no_environment.sh" "$module"

# The C API with the C compiler alone; the library finds the installed module.
# shellcheck disable=SC2046
"${CC:-cc}" -std=c99 -Wall -Wextra -Werror -o "$work/c-consumer-pc" "$here/c_consumer.c" \
  $(pkg-config --cflags --libs velkledger_c)
TMPDIR="$work" LD_LIBRARY_PATH="$prefix/$libdir" "$work/c-consumer-pc" "$work/db-c-pc"

# The README's example, copied from it, built with its command line.
awk '/^```cpp$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' \
  "$source_dir/README.md" > "$work/app.cpp"
grep -q "OpenOrCreate" "$work/app.cpp"
# shellcheck disable=SC2046
(cd "$work" && "${CXX:-g++}" -std=c++20 app.cpp -o app $(pkg-config --cflags --libs velkledger) \
  -DVELK_MODULE="\"$(pkg-config --variable=module velkledger)\"")
test "$(cd "$work" && ./app)" = "created ledger.db"
test "$(cd "$work" && ./app)" = "opened ledger.db"

# The installed velkctl finds the installed module by itself, and carries no
# path of the tree it was built from (debugging information aside).
velkctl="$prefix/bin/velkctl"
TMPDIR="$work" "$velkctl" create "$work/db-ctl" --data-size 4 > /dev/null
TMPDIR="$work" "$velkctl" put "$work/db-ctl" 7 0a0b0c0d > /dev/null
test "$(TMPDIR="$work" "$velkctl" get "$work/db-ctl" 7)" = "0a0b0c0d"
TMPDIR="$work" VELK_CRASH_AT=journal.opened:1 "$velkctl" put "$work/db-ctl" 8 01020304 > /dev/null
test "$(TMPDIR="$work" "$velkctl" get "$work/db-ctl" 8)" = "01020304"
objcopy --strip-debug "$velkctl" "$work/velkctl-stripped"
if strings -a "$work/velkctl-stripped" | grep -F -e "$source_dir" ${build:+-e "$build"}; then
  echo "consumer: the installed velkctl names the tree it was built in" >&2
  exit 1
fi
echo "consumer: installed package works with CMake, pkg-config, the C API, the README's example and velkctl"
