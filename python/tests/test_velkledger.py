"""The velkledger package on the module it carries: the mapping protocol,
errors, eviction, processes sharing a database (a multiprocessing pool, a
forked child, a killed worker) and velkctl on the same file."""
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import velkledger

DATA = 16


def record(key):
    return key.to_bytes(8, "little") * 2


# ---- the mapping protocol --------------------------------------------------------


def test_mapping_protocol(path):
    with velkledger.open(path, data_size=DATA) as db:
        assert len(db) == 0 and list(db) == []
        keys = [2**64 - 1, 0, 2**63, 42, 1]
        for key in keys:
            db[key] = record(key)
        assert len(db) == len(keys)
        assert list(db) == sorted(keys)
        assert list(db.keys()) == sorted(keys)
        assert list(db.items()) == [(k, record(k)) for k in sorted(keys)]
        assert list(db.values()) == [record(k) for k in sorted(keys)]
        assert db[42] == record(42)
        assert db[(42).to_bytes(8, "little")] == record(42), "8 bytes, little-endian"
        assert db.get(7) is None and db.get(7, b"x") == b"x"
        assert 42 in db and 7 not in db
        db[42] = bytearray(b"z" * DATA)  # replaced; any bytes-like data
        assert db[42] == b"z" * DATA
        del db[42]
        assert 42 not in db
        with pytest.raises(KeyError):
            db[42]
        with pytest.raises(KeyError):
            del db[42]
        db.update({5: record(5)})
        assert db.pop(5) == record(5) and 5 not in db
        assert db.info() == velkledger.Info(0, 8, DATA)
        db.clear()
        assert len(db) == 0


@pytest.mark.parametrize("key, error", [
    (-1, ValueError), (2**64, ValueError), (b"1234567", ValueError), (b"123456789", ValueError),
    ("42", TypeError), (1.0, TypeError), (None, TypeError),
])
def test_keys_out_of_range_or_of_another_type_are_refused(path, key, error):
    with velkledger.open(path, data_size=DATA) as db:
        with pytest.raises(error):
            db[key] = record(1)
        with pytest.raises(error):
            db.get(key)
        assert len(db) == 0


@pytest.mark.parametrize("size", [0, DATA - 1, DATA + 1])
def test_data_of_another_size_is_a_value_error(path, size):
    with velkledger.open(path, data_size=DATA) as db:
        with pytest.raises(ValueError, match=f"{DATA} bytes, not {size}"):
            db[1] = b"x" * size
        assert 1 not in db


def test_records_are_saved_and_loaded(path):
    with velkledger.open(path, data_size=DATA) as db:
        db[1] = record(1)
    assert os.path.exists(path), "saved by the last close"
    with velkledger.open(path, create=False) as db:
        assert db.data_size == DATA and db[1] == record(1)
        db.flags = velkledger.CHECKSUM | velkledger.SCRAMBLE
        db.save(path + ".copy")
    with velkledger.open(path + ".copy", flags=velkledger.CHECKSUM) as db:
        assert db[1] == record(1)


def test_properties_are_set_at_open_and_after(path):
    with velkledger.open(path, data_size=DATA, flags=velkledger.SCRAMBLE, max_size=0x40000,
                         max_age_days=9) as db:
        assert (db.flags, db.max_size, db.max_age_days) == (velkledger.SCRAMBLE, 0x40000, 9)
        db.max_size, db.max_age_days = 0x80000, 0
        assert (db.max_size, db.max_age_days) == (0x80000, 0)


# ---- errors ----------------------------------------------------------------------


def test_errors_carry_the_codes_name_and_value(path):
    with pytest.raises(velkledger.NotFoundError) as caught:
        velkledger.open(path, create=False)
    assert caught.value.name == "errNOT_FOUND"
    assert caught.value.code & 0xFFFFFFFF == 0x80000047
    assert isinstance(caught.value, velkledger.Error)
    with pytest.raises(ValueError, match="give data_size"):
        velkledger.open(path)
    assert not os.path.exists(path)
    with velkledger.open(path, data_size=DATA) as db:
        with pytest.raises(velkledger.NotFoundError) as caught:
            db[3]
        assert caught.value.name == "errRECORD_NOT_FOUND"
    with pytest.raises(ValueError, match=f"{DATA} bytes, not 8"):
        velkledger.open(path, data_size=8)
    assert velkledger.error_name(0) == "errOK"
    assert velkledger.error_name(0x12345678) == "0x12345678"


def test_a_file_that_does_not_load_raises_and_is_never_written_over(path):
    with velkledger.open(path, data_size=DATA) as db:
        db[1] = record(1)
    damaged = bytearray(open(path, "rb").read())
    damaged[-1] ^= 0x40
    open(path, "wb").write(damaged)
    for create in (True, False):
        with pytest.raises(velkledger.Error) as caught:
            velkledger.open(path, data_size=DATA, create=create)
        assert caught.value.code < 0 and caught.value.name.startswith("err")
        assert open(path, "rb").read() == damaged


def test_a_failed_save_at_close_raises(tmp_path):
    directory = tmp_path / "gone"
    directory.mkdir()
    db = velkledger.open(str(directory / "db"), data_size=DATA)
    db[1] = record(1)
    directory.rmdir()
    with pytest.raises(velkledger.Error) as caught:
        db.close()
    assert "close" in str(caught.value) and caught.value.code < 0
    assert db.closed
    db.close()  # once only
    with pytest.raises(velkledger.Error, match="closed"):
        db[1]


# ---- eviction --------------------------------------------------------------------


def test_evicted_records_are_told_and_counted(path):
    evicted = {}
    with velkledger.open(path, data_size=DATA, max_size=4096,
                         on_evict=lambda k, d: evicted.__setitem__(k, d)) as db:
        key = 0
        while not evicted and key < 5000:
            key += 1
            db[key] = record(key)
        assert evicted, "a cluster at the size limit evicts"
        assert all(data == record(k) for k, data in evicted.items())
        assert all(k not in db for k in evicted)
        assert db.discards == len(evicted)

        def refuse(k, d):
            raise RuntimeError(f"refused {k}")
        db.on_evict = refuse
        with pytest.raises(RuntimeError, match="refused"):
            for key in range(key + 1, key + 1000):
                db[key] = record(key)
        db.on_evict = None
        before = db.discards
        for key in range(key + 1, key + 500):
            db[key] = record(key)
        assert db.discards > before, "counted without a callback too"


def test_threads_share_one_object(path):
    errors = []
    with velkledger.open(path, data_size=DATA, max_size=0x400000) as db:
        def work(base):
            try:
                for i in range(1000):
                    key = ((base + i) * 0x9E3779B97F4A7C15) % 2**64  # spread over clusters
                    db[key] = record(key)
                    assert db[key] == record(key)
                    if i % 100 == 0:
                        with velkledger.open(path) as own:  # a close elsewhere meanwhile
                            assert own[key] == record(key)
            except BaseException as error:  # reported by the test's thread
                errors.append(error)
        threads = [threading.Thread(target=work, args=(n * 1000,)) for n in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        assert len(db) == 4000 and db.discards == 0


# ---- processes -------------------------------------------------------------------

_barrier = None


def _init_worker(barrier):
    global _barrier
    _barrier = barrier


def _write_then_read_the_other(path, me):
    with velkledger.open(path, data_size=DATA) as db:
        db[me] = record(me)
        _barrier.wait(timeout=60)  # both have written
        other = db[1 - me]
        _barrier.wait(timeout=60)  # both have read, before either closes
        return os.getpid(), other


def test_two_pool_processes_share_one_database(path):
    context = multiprocessing.get_context("fork")
    barrier = context.Barrier(2)
    with context.Pool(2, initializer=_init_worker, initargs=(barrier,)) as pool:
        results = pool.starmap(_write_then_read_the_other, [(path, 0), (path, 1)], chunksize=1)
    (pid0, saw0), (pid1, saw1) = results
    assert pid0 != pid1
    assert saw0 == record(1) and saw1 == record(0)
    with velkledger.open(path, create=False) as db:
        assert dict(db.items()) == {0: record(0), 1: record(1)}


def test_an_object_of_the_parent_is_refused_in_a_forked_child(path):
    db = velkledger.open(path, data_size=DATA)
    db[1] = record(1)
    child = os.fork()
    if child == 0:
        status = 1
        try:
            try:
                db[1]
            except velkledger.ForkError as error:
                if "os.fork()" in str(error):
                    own = velkledger.open(path)
                    own[2] = own[1]
                    own.close()
                    status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert db[2] == record(1), "the child's own object wrote"
    db.close()


def _write_forever(path, ready):
    db = velkledger.open(path, data_size=DATA, max_size=0x8000)
    key = 0
    while True:
        key += 1
        db[key % 3000] = record(key % 3000)
        if key % 3000 == 0:
            del db[7]
        if key == 500:
            ready.set()


@pytest.mark.parametrize("delay", [0.0, 0.01, 0.05])
def test_a_killed_worker_leaves_the_database_sound(path, delay):
    context = multiprocessing.get_context("fork")
    with velkledger.open(path, data_size=DATA, max_size=0x8000) as db:
        ready = context.Event()
        worker = context.Process(target=_write_forever, args=(path, ready))
        worker.start()
        assert ready.wait(60)
        time.sleep(delay)
        os.kill(worker.pid, signal.SIGKILL)
        worker.join()
        # Every record reads back whole, the cursor and the reads agree, and
        # the database takes writes and saves a file that loads.
        items = dict(db.items())
        assert items and all(data == record(key) for key, data in items.items())
        assert all(db[key] == data for key, data in items.items())
        db[1 << 40] = record(1 << 40)  # may evict: the worker filled it to its limit
        expected = len(items) + 1 - db.discards
        db.save()
    with velkledger.open(path, create=False) as db:
        assert db[1 << 40] == record(1 << 40)
        assert len(db) == expected


# ---- velkctl on the same file -----------------------------------------------------


def _velkctl():
    found = os.environ.get("VELKCTL") or shutil.which("velkctl")
    if not found:
        pytest.skip("velkctl is not here (set VELKCTL)")
    return found


def test_python_and_velkctl_see_each_others_puts(path):
    velkctl = _velkctl()
    with velkledger.open(path, data_size=4) as db:
        db[7] = b"\x01\x02\x03\x04"
        got = subprocess.run([velkctl, "get", path, "7"], capture_output=True, text=True,
                             check=True)
        assert got.stdout.strip() == "01020304"
        subprocess.run([velkctl, "put", path, "8", "0a0b0c0d"], check=True,
                       capture_output=True)
        assert db[8] == b"\x0a\x0b\x0c\x0d"


def test_the_readmes_example_runs_as_written(tmp_path):
    readme = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
    text = open(readme, encoding="utf-8").read()
    example = text.split("```python\n", 1)[1].split("```", 1)[0]
    (tmp_path / "example.py").write_text(example)
    for _ in range(2):  # creating the file, then loading it
        out = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True,
                             text=True, timeout=120, check=True)
        assert out.stdout == "b'HELLO'\n"
