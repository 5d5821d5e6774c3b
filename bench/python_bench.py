#!/usr/bin/env python3
"""The Python package's record reads against the lmdb package and against
the C++ client, in one run.

    python bench/python_bench.py [--velk-bench build/default/bench/velk_bench]

Run it with the interpreter that has velkledger installed (pip install
./python) and the lmdb package (Debian: python3-lmdb). Both databases hold
the same records: 16 bytes of data under random 64-bit keys, 90 % of what a
database with the default 1 MiB limit holds, spread over its clusters as the
C++ benchmarks spread them; lmdb gets the keys as 8 little-endian bytes and
is read through one read transaction kept open. Each figure is the median of
five passes over the same 65536 keys picked from the records.

The rows: db[key] (the package's record calls in C, _speedups) and its
ctypes fallback, each against lmdb's txn.get (target: at least 1.5 times
its rate), and the cost the binding adds to the C++ client's GetRecord
(velk_bench get_hit/1MiB/module, run here; target: at most 150 ns).
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = 16
LIMIT = 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")
PICKS = 1 << 16
PASSES = 5


def keys_to_fill(rng):
    """90 % of each cluster of a database of LIMIT bytes of clusters: its
    cluster index in the top bits of the key."""
    clusters = LIMIT // PAGE
    per_cluster = (PAGE - 4) // (8 + DATA + 8)
    bits = clusters.bit_length() - 1
    keep = int(per_cluster * 0.9)
    return [(c << (64 - bits)) | rng.getrandbits(64 - bits)
            for c in range(clusters) for _ in range(keep)]


def ns_per_call(loop, keys):
    """The median over PASSES of loop(keys)'s time per key, in ns."""
    times = []
    for _ in range(PASSES):
        start = time.perf_counter()
        loop(keys)
        times.append((time.perf_counter() - start) / len(keys) * 1e9)
    return sorted(times)[len(times) // 2]


# Each read as its users write it.
def subscripts(db):
    def loop(keys):
        for key in keys:
            db[key]
    return loop


def txn_gets(txn):
    def loop(keys):
        for key in keys:
            txn.get(key)
    return loop


def cpp_get_ns(velk_bench):
    out = subprocess.run([velk_bench, "--velk-quick", "--benchmark_filter=get_hit/1MiB/module",
                          "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_min_time=0.2"], check=True, capture_output=True,
                         text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    times = sorted(b["real_time"] for b in runs)
    return times[len(times) // 2]


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--velk-bench", default=os.path.join(ROOT, "build", "default", "bench",
                                                        "velk_bench"))
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="velk-pybench-")
    os.chmod(work, 0o700)
    os.environ["XDG_RUNTIME_DIR"] = work  # a lock and images of its own
    try:
        import lmdb
        import velkledger

        rng = random.Random(0x5EED)
        keys = keys_to_fill(rng)
        picks = [rng.choice(keys) for _ in range(PICKS)]
        byte_picks = [k.to_bytes(8, "little") for k in picks]

        db = velkledger.open(os.path.join(work, "bench.db"), data_size=DATA, max_size=LIMIT,
                             flags=0)
        for k in keys:
            db[k] = k.to_bytes(8, "little") * 2
        if db.discards:
            sys.exit(f"python_bench: the fill evicted {db.discards} records")

        class CtypesDatabase(velkledger._PyRecords, velkledger.Database):
            pass

        slow = velkledger.open(os.path.join(work, "bench.db"), max_size=LIMIT, flags=0)
        slow.__class__ = CtypesDatabase
        slow._bind(slow._h, slow.data_size)

        env = lmdb.open(os.path.join(work, "lmdb"), map_size=1 << 30, subdir=True, sync=False)
        with env.begin(write=True) as txn:
            for k in keys:
                txn.put(k.to_bytes(8, "little"), k.to_bytes(8, "little") * 2)
        txn = env.begin()

        lmdb_ns = ns_per_call(txn_gets(txn), byte_picks)
        fast_ns = ns_per_call(subscripts(db), picks)
        fast_bytes_ns = ns_per_call(subscripts(db), byte_picks)
        slow_ns = ns_per_call(subscripts(slow), picks)
        have_cpp = os.access(args.velk_bench, os.X_OK)
        cpp_ns = cpp_get_ns(args.velk_bench) if have_cpp else None
        txn.abort()
        env.close()
        slow.close()
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def rate(ns):
        return f"{1e3 / ns:.2f} M/s ({ns:.0f} ns)"

    rows = [
        ("db[key] hit, int keys", rate(fast_ns), "lmdb txn.get", rate(lmdb_ns),
         f"{lmdb_ns / fast_ns:.2f}x", ">= 1.5x"),
        ("db[key] hit, 8-byte keys", rate(fast_bytes_ns), "lmdb txn.get", rate(lmdb_ns),
         f"{lmdb_ns / fast_bytes_ns:.2f}x", ">= 1.5x"),
        ("db[key] hit through ctypes (fallback)", rate(slow_ns), "lmdb txn.get", rate(lmdb_ns),
         f"{lmdb_ns / slow_ns:.2f}x", ""),
    ]
    if cpp_ns is not None:
        rows.append(("db[key] hit, int keys", rate(fast_ns), "C++ client GetRecord",
                     rate(cpp_ns), f"+{fast_ns - cpp_ns:.0f} ns", "<= +150 ns"))
        rows.append(("db[key] through ctypes", rate(slow_ns), "C++ client GetRecord",
                     rate(cpp_ns), f"+{slow_ns - cpp_ns:.0f} ns", ""))
    print(f"Python {sys.version.split()[0]}, 1 MiB limit, {len(keys)} records of {DATA} bytes, "
          f"median of {PASSES} passes over {PICKS} keys")
    print("| Operation | Rate | Baseline | Baseline rate | Ratio | Target |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    if cpp_ns is None:
        print(f"(no {args.velk_bench}: the C++ client's row is left out)")


if __name__ == "__main__":
    main()
