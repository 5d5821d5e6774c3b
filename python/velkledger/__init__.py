"""Velk Ledger: a persistent database of fixed-size records keyed by 64-bit
keys, in one shared-memory image that every process of the machine opening
the same file works on.

    import velkledger

    with velkledger.open("ledger.db", data_size=16) as db:
        db[42] = b"sixteen bytes..."
        print(db[42], len(db))

A database object is a mutable mapping of keys (an int from 0 to 2**64 - 1,
or 8 bytes, little-endian) to bytes of the database's record size. Every
process of the machine (and velkctl) that opens the same file sees the same
records at once; the file is written by save(), and by the last close with
SAVE_ON_CLOSE (set by default).

The package carries the Velk Ledger module and the C API's library. The
record calls (db[key], assignment, del, get, in) go to it through the
extension _speedups where it was built, the others (and all of them without
it) through ctypes; both release the GIL around every call: a call may wait
up to 30 s for the machine-wide lock while other threads run. Failures are
raised as velkledger.Error (and its subclasses), carrying the code's name and
value.

A database object belongs to the process that opened it: in a child made by
os.fork() (a multiprocessing pool's worker, say) it raises ForkError; the
child opens the database again.
"""

import ctypes as _ct
import os as _os
import weakref as _weakref
from collections.abc import MutableMapping as _MutableMapping
from typing import NamedTuple as _NamedTuple

__all__ = [
    "open", "Database", "Info", "Error", "NotFoundError", "LockTimeoutError",
    "DatabaseFullError", "BadFileError", "ForkError", "error_name", "CHECKSUM",
    "SCRAMBLE", "COMPACT_ON_SAVE", "SAVE_ON_CLOSE", "DEFAULT_FLAGS", "MODULE_PATH",
]
__version__ = "0.1.0"

# Bits of Database.flags (velkledger_c.h): CHECKSUM, a save stores an MD5
# checksum and a load checks it; SCRAMBLE, a save scrambles the data;
# COMPACT_ON_SAVE, a save first drops records unused for max_age_days;
# SAVE_ON_CLOSE, the last object of the machine to close saves the file.
CHECKSUM = 0x01
SCRAMBLE = 0x02
COMPACT_ON_SAVE = 0x04
SAVE_ON_CLOSE = 0x10
DEFAULT_FLAGS = CHECKSUM | SAVE_ON_CLOSE

_LIB_DIR = _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "_lib")
#: The module file this package loads.
MODULE_PATH = _os.path.join(_LIB_DIR, "velkledger", "libvelkledger.so")
_lib = _ct.CDLL(_os.path.join(_LIB_DIR, "libvelkledger_c.so.1"))


def _code(value):
    """A tERROR of tavrin/errors.h, written as its 32 bits, as the int32 it is."""
    return value - (1 << 32) if value >= 1 << 31 else value


# The codes the package tells apart.
_GENERIC_FAILURE = _code(0x80000040)
_VERSION_NOT_SUPPORTED = _code(0x80000042)
_ACCESS_DENIED = _code(0x80000046)
_PARAMETER_INVALID = _code(0x80000045)
_NOT_FOUND = _code(0x80000047)
_TIMEOUT = _code(0x80000048)
_BAD_SIGNATURE = _code(0x8000004A)
_RECORD_NOT_FOUND = _code(0x8000004C)
_DATABASE_FULL = _code(0x80000062)

_KEY_LIMIT = 1 << 64


class _Options(_ct.Structure):
    _fields_ = [
        ("struct_size", _ct.c_uint32),
        ("create", _ct.c_int),
        ("data_size", _ct.c_uint32),
        ("database_type", _ct.c_uint32),
        ("initial_size", _ct.c_uint32),
        ("flags", _ct.c_uint32),
        ("max_size", _ct.c_uint32),
        ("max_age_days", _ct.c_uint32),
        ("module_path", _ct.c_char_p),
    ]


class _InfoStruct(_ct.Structure):
    _fields_ = [("database_type", _ct.c_uint32), ("key_size", _ct.c_uint32),
                ("data_size", _ct.c_uint32)]


class _Record(_ct.Structure):
    _fields_ = [("key", _ct.c_uint64), ("data", _ct.c_void_p), ("data_size", _ct.c_uint32),
                ("last_access_day", _ct.c_uint32), ("hit_count", _ct.c_uint32)]


_EVICT_FN = _ct.CFUNCTYPE(None, _ct.c_void_p, _ct.POINTER(_Record), _ct.c_uint32)


def _declare(name, *argtypes):
    fn = getattr(_lib, name)
    fn.argtypes = argtypes
    fn.restype = _ct.c_int32
    return fn


_H = _ct.c_void_p
_U32P = _ct.POINTER(_ct.c_uint32)
_options_init = _declare("velkledger_options_init", _ct.POINTER(_Options))
_open = _declare("velkledger_open", _ct.c_char_p, _ct.POINTER(_Options), _ct.POINTER(_H))
_close = _declare("velkledger_close", _H)
_get = _declare("velkledger_get", _H, _ct.c_uint64, _ct.c_char_p, _ct.c_uint32)
_put = _declare("velkledger_put", _H, _ct.c_uint64, _ct.c_char_p, _ct.c_uint32)
_delete = _declare("velkledger_delete", _H, _ct.c_uint64)
_next = _declare("velkledger_next", _H, _U32P, _ct.POINTER(_ct.c_uint64), _ct.c_char_p,
                 _ct.c_uint32)
_get_info = _declare("velkledger_get_info", _H, _ct.POINTER(_InfoStruct))
_clear = _declare("velkledger_clear", _H)
_save = _declare("velkledger_save", _H, _ct.c_char_p)
_load = _declare("velkledger_load", _H, _ct.c_char_p)
_set_evict = _declare("velkledger_set_evict_callback", _H, _EVICT_FN, _ct.c_void_p)
_get_discards = _declare("velkledger_get_discards", _H, _ct.POINTER(_ct.c_uint64))
_PROPERTIES = {
    name: (_declare(f"velkledger_get_{name}", _H, _U32P),
           _declare(f"velkledger_set_{name}", _H, _ct.c_uint32))
    for name in ("flags", "max_size", "max_age_days")
}
_error_name = _lib.velkledger_error_name
_error_name.argtypes = [_ct.c_int32]
_error_name.restype = _ct.c_char_p


def error_name(code):
    """The name of a result code ("errRECORD_NOT_FOUND"), or its value in hex
    for a code without one."""
    name = _error_name(code)
    return name.decode() if name is not None else f"0x{code & 0xFFFFFFFF:08X}"


class Error(Exception):
    """A call into the database failed. `code` is the result code (a negative
    int), `name` its name (e.g. "errTIMEOUT")."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.name = error_name(code)
        self.message = message

    def __str__(self):
        return self.message


class NotFoundError(Error, KeyError):
    """No such record (errRECORD_NOT_FOUND), or no such file (errNOT_FOUND)."""


class LockTimeoutError(Error, TimeoutError):
    """The machine-wide lock stayed busy for 30 s (errTIMEOUT)."""


class DatabaseFullError(Error):
    """No room could be made for a record (errDATABASE_FULL)."""


class BadFileError(Error):
    """The file is not a database this module loads: damaged, of another
    format, or failing its checksum (errBAD_SIGNATURE, errVERSION_NOT_SUPPORTED)."""


class ForkError(Error):
    """The database object was opened by another process (this one's parent
    before os.fork()); open the database again in this process."""


_CLASSES = {
    _RECORD_NOT_FOUND: NotFoundError, _NOT_FOUND: NotFoundError, _TIMEOUT: LockTimeoutError,
    _DATABASE_FULL: DatabaseFullError, _BAD_SIGNATURE: BadFileError,
    _VERSION_NOT_SUPPORTED: BadFileError,
}


def _raise(code, what):
    name = error_name(code)
    raise _CLASSES.get(code, Error)(code, f"{what}: {name} (0x{code & 0xFFFFFFFF:08X})")


def _key(key):
    """The key as an int in 0 .. 2**64 - 1."""
    if type(key) is int:
        if 0 <= key < _KEY_LIMIT:
            return key
        raise ValueError(f"velkledger: a key is 0 to 2**64 - 1, not {key}")
    if isinstance(key, (bytes, bytearray, memoryview)):
        if len(key) != 8:
            raise ValueError(f"velkledger: a key of bytes has 8 of them, not {len(key)}")
        return int.from_bytes(key, "little")
    if isinstance(key, int) and not isinstance(key, bool):
        return _key(int(key))
    raise TypeError(f"velkledger: a key is an int or 8 bytes, not {type(key).__name__}")


class Info(_NamedTuple):
    """What a database is: its type (a number kept in its header), the bytes
    of a key (8) and of each record's data."""
    database_type: int
    key_size: int
    data_size: int


def _close_handle(handle, pid):
    """At collection or exit: closes what the process opened, quietly."""
    if pid == _os.getpid():
        _close(handle)


class _PyRecords:
    """The record calls of Database through ctypes, where the _speedups
    extension was not built: the same behaviour, slower."""

    def _bind(self, handle, data_size):
        self._rh = handle
        self._buffer_type = _ct.c_char * data_size
        self._size = data_size

    def __getitem__(self, key):
        buffer = self._buffer_type()
        r = _get(self._rh, _key(key), buffer, self._size)
        if r < 0:
            if r == _RECORD_NOT_FOUND:
                self._missing(key, r)
            self._fail(r, "get")
        return buffer.raw

    def get(self, key, default=None):
        """The record of `key`, or `default` when there is none."""
        buffer = self._buffer_type()
        r = _get(self._rh, _key(key), buffer, self._size)
        if r < 0:
            if r == _RECORD_NOT_FOUND:
                return default
            self._fail(r, "get")
        return buffer.raw

    def __contains__(self, key):
        return self.get(key) is not None

    def __setitem__(self, key, data):
        if type(data) is not bytes:
            data = bytes(data)
        if len(data) != self._size:
            self._wrong_size(len(data))
        r = _put(self._rh, _key(key), data, self._size)
        if self._evict_error is not None:
            error, self._evict_error = self._evict_error, None
            raise error
        if r < 0:
            self._fail(r, "put")

    def __delitem__(self, key):
        r = _delete(self._rh, _key(key))
        if r < 0:
            if r == _RECORD_NOT_FOUND:
                self._missing(key, r)
            self._fail(r, "delete")


try:
    from velkledger._speedups import Records as _Records
except ImportError:
    _Records = _PyRecords


class Database(_Records, _MutableMapping):
    """A database opened by velkledger.open(): a mutable mapping of keys to
    records, and a context manager that closes it.

    Records are bytes of `data_size`. Keys are ints (0 to 2**64 - 1) or 8
    bytes; iteration yields ints in ascending order. len(), iteration,
    keys(), values() and items() walk the records with a cursor (linear in
    their number; records written meanwhile by anyone may be seen twice or
    not at all), and do not count as reads. db[key], get() and `in` count as
    reads: they keep a record from eviction and compaction.
    """

    def __init__(self, handle, path, on_evict):
        self._h = handle
        self._pid = _os.getpid()
        self.path = path
        info = self.info()
        self.data_size = info.data_size
        self._buffer_type = _ct.c_char * self.data_size
        self._evict_error = None
        self._on_evict = None
        self._evict_fn = None
        self._bind(handle, self.data_size)
        self._finalizer = _weakref.finalize(self, _close_handle, handle, self._pid)
        if on_evict is not None:
            self.on_evict = on_evict

    # ---- failures: raised for the record calls, in C or not ----

    _key_of = staticmethod(_key)

    def _fail(self, code, what):
        if self._h is None:
            raise Error(_GENERIC_FAILURE, f"{what}: the database {self.path} is closed")
        if code == _ACCESS_DENIED and self._pid != _os.getpid():
            raise ForkError(code, f"{what}: this database object of {self.path} was opened by "
                            f"process {self._pid} before os.fork(); open the database again "
                            f"in process {_os.getpid()}")
        _raise(code, f"{what} {self.path}")

    def _missing(self, key, code):
        raise NotFoundError(code, repr(key))

    def _wrong_size(self, size):
        raise ValueError(f"velkledger: a record of {self.path} has {self.data_size} bytes, "
                         f"not {size}")

    def _walk(self, with_data):
        cursor = _ct.c_uint32(0)
        key = _ct.c_uint64(0)
        buffer = self._buffer_type() if with_data else None
        size = self.data_size if with_data else 0
        while True:
            r = _next(self._h, _ct.byref(cursor), _ct.byref(key), buffer, size)
            if r < 0:
                if r == _RECORD_NOT_FOUND:
                    return
                self._fail(r, "enumerate")
            yield key.value, (buffer.raw if with_data else None)

    def __iter__(self):
        for key, _ in self._walk(False):
            yield key

    def __len__(self):
        count = 0
        for _ in self._walk(False):
            count += 1
        return count

    def items(self):
        """(key, data) of every record, in ascending key order."""
        return self._walk(True)

    def values(self):
        """The data of every record, in ascending key order."""
        return (data for _, data in self._walk(True))

    # ---- the database ----

    def info(self):
        """The database's Info (type, key size, data size)."""
        info = _InfoStruct()
        r = _get_info(self._h, _ct.byref(info))
        if r < 0:
            self._fail(r, "info")
        return Info(info.database_type, info.key_size, info.data_size)

    def clear(self):
        """Removes every record, for every process on the database."""
        r = _clear(self._h)
        if r < 0:
            self._fail(r, "clear")

    def save(self, path=None):
        """Writes the database to its file, or to `path`. A failed save raises
        and leaves the previous file as it was."""
        r = _save(self._h, None if path is None else _os.fsencode(path))
        if r < 0:
            self._fail(r, "save")

    def load(self, path):
        """Replaces the object's database by the file at `path`. On a failure
        the object is left without a database (its calls raise)."""
        r = _load(self._h, _os.fsencode(path))
        if r < 0:
            self._fail(r, "load")
        self.path = _os.fspath(path)
        self.data_size = self.info().data_size
        self._buffer_type = _ct.c_char * self.data_size
        self._bind(self._h, self.data_size)

    def close(self):
        """Closes the object; with SAVE_ON_CLOSE the last object of the
        machine saves the database, and a failed save raises here. Closing
        again does nothing."""
        if self._h is None:
            return
        handle, self._h = self._h, None
        self._bind(None, self.data_size)
        self._finalizer.detach()
        self._evict_fn = None
        if self._pid != _os.getpid():
            raise ForkError(_ACCESS_DENIED, f"close: this database object of {self.path} was "
                            f"opened by process {self._pid} before os.fork(); it is left to it")
        r = _close(handle)
        if r < 0:
            _raise(r, f"close {self.path}")

    @property
    def closed(self):
        return self._h is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self._h is None else f"data_size={self.data_size}"
        return f"<velkledger.Database {self.path!r} {state}>"

    # ---- properties ----

    def _get_u32(self, name):
        value = _ct.c_uint32()
        r = _PROPERTIES[name][0](self._h, _ct.byref(value))
        if r < 0:
            self._fail(r, name)
        return value.value

    def _set_u32(self, name, value):
        r = _PROPERTIES[name][1](self._h, value)
        if r < 0:
            self._fail(r, name)

    flags = property(lambda self: self._get_u32("flags"),
                     lambda self, v: self._set_u32("flags", v),
                     doc="The flags (CHECKSUM, SCRAMBLE, COMPACT_ON_SAVE, SAVE_ON_CLOSE); "
                         "they take effect at the next save or close.")
    max_size = property(lambda self: self._get_u32("max_size"),
                        lambda self, v: self._set_u32("max_size", v),
                        doc="The limit of the cluster area in bytes: at it, writes evict "
                            "the least recently used records instead of growing.")
    max_age_days = property(lambda self: self._get_u32("max_age_days"),
                            lambda self, v: self._set_u32("max_age_days", v),
                            doc="The age in days beyond which a save with COMPACT_ON_SAVE "
                                "drops a record (0: never).")

    @property
    def discards(self):
        """How many records this object's writes have discarded to make room."""
        count = _ct.c_uint64()
        r = _get_discards(self._h, _ct.byref(count))
        if r < 0:
            self._fail(r, "discards")
        return count.value

    @property
    def on_evict(self):
        """Called as on_evict(key, data) for each record a write of this object
        discarded at the size limit, once the write is done (None: nobody is
        told). An exception it raises is raised by the write."""
        return self._on_evict

    @on_evict.setter
    def on_evict(self, callback):
        if callback is None:
            r = _set_evict(self._h, _EVICT_FN(), None)
            fn = None
        else:
            def told(_context, records, count):
                try:
                    for i in range(count):
                        record = records[i]
                        callback(record.key, _ct.string_at(record.data, record.data_size))
                except BaseException as error:  # raised again by the write
                    if self._evict_error is None:
                        self._evict_error = error
            fn = _EVICT_FN(told)
            r = _set_evict(self._h, fn, None)
        if r < 0:
            self._fail(r, "on_evict")
        self._evict_fn = fn  # kept alive while the library holds it
        self._on_evict = callback


def open(path, data_size=None, *, create=True, max_size=None, flags=DEFAULT_FLAGS,
         max_age_days=None, database_type=0, initial_size=0, on_evict=None):
    """Opens the database file at `path` and returns its Database.

    What is at `path` is loaded (the image another process holds for it is
    joined); a file that does not load raises (BadFileError, ...) and is never
    written over. Where nothing is, a database of `data_size` bytes per record
    is created when `create` is true (its file is written by save(), or by
    the last close); without a data size, or with create=False, a missing
    file raises NotFoundError or ValueError. A loaded file keeps its own data
    size: a different `data_size` raises ValueError.

    max_size: the limit of the cluster area in bytes (default 1 MiB);
    flags: DEFAULT_FLAGS (CHECKSUM | SAVE_ON_CLOSE) unless given;
    max_age_days: for COMPACT_ON_SAVE (default 180); database_type: a number
    kept in the header of a database created; initial_size: the cluster
    area it starts with; on_evict: see Database.on_evict.
    """
    options = _Options()
    _options_init(_ct.byref(options))
    options.create = 1 if create else 0
    if data_size is not None:
        if not isinstance(data_size, int) or not 0 < data_size < 0x10000:
            raise ValueError(f"velkledger: data_size is a positive number of bytes, "
                             f"not {data_size!r}")
        options.data_size = data_size
    options.flags = flags
    if max_size is not None:
        options.max_size = max_size
    if max_age_days is not None:
        options.max_age_days = max_age_days
    options.database_type = database_type
    options.initial_size = initial_size
    options.module_path = _os.fsencode(MODULE_PATH)
    handle = _H()
    name = _os.fsencode(path)
    r = _open(name, _ct.byref(options), _ct.byref(handle))
    if r < 0:
        if create and data_size is None and r == _PARAMETER_INVALID:
            raise ValueError(f"velkledger: nothing is at {_os.fspath(path)}; give data_size "
                             "to create a database there")
        _raise(r, f"open {_os.fspath(path)}")
    db = Database(handle.value, _os.fspath(path), on_evict)
    if data_size is not None and db.data_size != data_size:
        found = db.data_size
        db.close()
        raise ValueError(f"velkledger: {db.path} has records of {found} bytes, not {data_size}")
    return db


__all__.sort()
