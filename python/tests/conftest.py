"""Every test process works in a private directory of its own: its
XDG_RUNTIME_DIR (so that the database lock and the shared images are its
own, never another run's) and TMPDIR. Set before the first database is
opened, and inherited by the processes the tests start."""
import atexit
import os
import shutil
import tempfile

import pytest

import velkledger

_private = tempfile.mkdtemp(prefix="velk-py-")
os.chmod(_private, 0o700)
os.environ["XDG_RUNTIME_DIR"] = _private
os.environ["TMPDIR"] = _private
tempfile.tempdir = None
# Registered before pytest's own clean-up of its directories in it, so run
# after it.
atexit.register(shutil.rmtree, _private, True)


@pytest.fixture
def path(tmp_path):
    """A database path where nothing is yet."""
    return str(tmp_path / "ledger.db")


class _CtypesDatabase(velkledger._PyRecords, velkledger.Database):
    """A Database whose record calls go through ctypes, as where the
    _speedups extension is not built."""


@pytest.fixture(autouse=True, params=["extension", "ctypes"])
def record_calls(request, monkeypatch):
    """Every test runs with the record calls of the extension (where it was
    built) and with those of ctypes."""
    if request.param == "ctypes":
        monkeypatch.setattr(velkledger, "Database", _CtypesDatabase)
    elif velkledger._Records is velkledger._PyRecords:
        pytest.skip("the _speedups extension was not built")
    return request.param
