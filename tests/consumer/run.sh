#!/usr/bin/env bash
# Installs a build into a temporary prefix, builds the client program against
# the installed package with CMake and with pkg-config, and runs both.
# Usage: tests/consumer/run.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" > /dev/null
libdir="$(cd "$work/prefix" && dirname "$(find . -name tavrin.pc -path '*pkgconfig*' | head -1)")"
libdir="${libdir%/pkgconfig}"

# find_package(Tavrin)
cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" > /dev/null
cmake --build "$work/cmake-build" > /dev/null
"$work/cmake-build/consumer" "$work/prefix/$libdir/velkledger" "$work/db-cmake"

# pkg-config
export PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig"
moduledir="$(pkg-config --variable=moduledir tavrin)"
# shellcheck disable=SC2046
"${CXX:-g++}" -std=c++20 -o "$work/consumer-pc" "$here/main.cpp" $(pkg-config --cflags --libs tavrin)
"$work/consumer-pc" "$moduledir" "$work/db-pc"

# The installed velkctl finds the installed module by itself.
TMPDIR="$work" "$work/prefix/bin/velkctl" create "$work/db-ctl" --data-size 4 > /dev/null
TMPDIR="$work" "$work/prefix/bin/velkctl" put "$work/db-ctl" 7 0a0b0c0d > /dev/null
test "$(TMPDIR="$work" "$work/prefix/bin/velkctl" get "$work/db-ctl" 7)" = "0a0b0c0d"
echo "consumer: installed package works with CMake, pkg-config and velkctl"
