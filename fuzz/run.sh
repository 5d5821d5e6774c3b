#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz and runs load_fuzzer for
# SECONDS (default 60) over a copy of the corpus kept in fuzz/corpus/load.
# Exits non-zero when the fuzzer finds a crash (the input is left in
# build/fuzz/artifacts/). With `merge`, the inputs of the run that reach
# code the kept corpus does not are added to it (libFuzzer's -merge=1), so
# that the next short run starts from a long run's coverage.
#
#   fuzz/run.sh [SECONDS] [merge]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
merge="${2:-}"
build=build/fuzz

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELK_FUZZ=ON -DVELK_WERROR=ON -DBUILD_TESTING=OFF -DVELK_BUILD_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target load_fuzzer make_load_corpus

# The fuzzer adds what it finds to its working corpus; the seeds stay as
# they are.
work="$build/corpus-load"
rm -rf "$work"
mkdir -p "$work" "$build/artifacts"
cp fuzz/corpus/load/* "$work/"

export ASAN_OPTIONS="allow_user_segv_handler=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
"$build/fuzz/load_fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$work"
if [ "$merge" = merge ]; then
  "$build/fuzz/load_fuzzer" -merge=1 fuzz/corpus/load "$work"
fi
