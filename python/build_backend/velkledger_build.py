"""The build backend of the velkledger package (PEP 517), from the standard
library alone.

build_wheel configures the repository this directory belongs to with CMake
(a Release build without tests or benchmarks, in build/python/ of the
repository), builds the C API's library and the module, and writes a wheel
of the Python code with both libraries in velkledger/_lib/: the library as
libvelkledger_c.so.1 and the module as velkledger/libvelkledger.so beside
it, where the library looks for it. Where this interpreter's headers are
installed, the extension velkledger/_speedups.c (the record calls) is
compiled with the C compiler (CC, default cc) and the wheel is tagged for
this interpreter; otherwise the package makes every call through ctypes and
the wheel is tagged for any Python 3 of this platform.

Environment: CMAKE (the cmake program, default "cmake") and
VELKLEDGER_BUILD_DIR (the build directory) when set.
"""

import base64
import hashlib
import os
import re
import subprocess
import sys
import sysconfig
import zipfile

NAME = "velkledger"
HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)  # python/
REPOSITORY = os.path.dirname(PACKAGE_ROOT)


def _version():
    with open(os.path.join(REPOSITORY, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\(VelkLedger VERSION ([0-9.]+)", f.read())
    if match is None:
        raise RuntimeError("velkledger: the project version is not in CMakeLists.txt")
    return match.group(1)


def _tag(extension):
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    if not extension:
        return "py3-none-" + platform
    version = "cp" + sysconfig.get_config_var("py_version_nodot")
    return f"{version}-{version}{sys.abiflags}-{platform}"


def _metadata(version):
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {version}\n"
        "Summary: Velk Ledger: a persistent record store in shared memory, shared by every "
        "process of the machine\n"
        "License: MIT\n"
        "Requires-Python: >=3.8\n"
    )


def _build_libraries():
    """Builds the two libraries; returns their paths (library, module) and
    the build directory."""
    if not os.path.isfile(os.path.join(REPOSITORY, "capi", "velkledger_c.h")):
        raise RuntimeError(
            "velkledger: the package builds from its repository checkout "
            f"(no capi/ beside {PACKAGE_ROOT})")
    cmake = os.environ.get("CMAKE", "cmake")
    build = os.environ.get("VELKLEDGER_BUILD_DIR") or os.path.join(REPOSITORY, "build", "python")
    subprocess.run(
        [cmake, "-S", REPOSITORY, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
         "-DBUILD_TESTING=OFF", "-DVELK_BUILD_BENCH=OFF"],
        check=True)
    subprocess.run(
        [cmake, "--build", build, "--target", "velkledger_c", "velkledger", "--parallel",
         str(os.cpu_count() or 2)],
        check=True)
    library = os.path.join(build, "capi", "libvelkledger_c.so.1")
    module = os.path.join(build, "libvelkledger.so")
    for path in (library, module):
        if not os.path.isfile(path):
            raise RuntimeError(f"velkledger: the build made no {path}")
    return library, module, build


def _build_extension(build, library):
    """The _speedups extension, compiled with the C compiler against this
    interpreter's headers and the C API's library; None (and a note) where
    it cannot be, and the package then makes its record calls through
    ctypes."""
    include = sysconfig.get_paths()["include"]
    if not os.path.isfile(os.path.join(include, "Python.h")):
        print(f"velkledger: no Python.h in {include}: the record calls go through ctypes "
              "(install the interpreter's headers, e.g. python3-dev, for the faster ones)",
              file=sys.stderr)
        return None
    out = os.path.join(build, "_speedups" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [
        os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-Wall", "-Wextra",
        "-I", include, "-I", os.path.join(REPOSITORY, "capi"),
        "-I", os.path.join(REPOSITORY, "tavrin", "include"),
        os.path.join(PACKAGE_ROOT, NAME, "_speedups.c"), library,
        "-Wl,-rpath,$ORIGIN/_lib", "-o", out]
    if subprocess.run(command).returncode != 0:
        print("velkledger: the _speedups extension did not build: the record calls go through "
              "ctypes", file=sys.stderr)
        return None
    return out


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory, files, version, extension):
    """`files`: (name in the wheel, bytes, executable). Returns the wheel's name."""
    dist_info = f"{NAME}-{version}.dist-info"
    tag = _tag(extension)
    wheel_name = f"{NAME}-{version}-{tag}.whl"
    meta = [
        (f"{dist_info}/METADATA", _metadata(version).encode(), False),
        (f"{dist_info}/WHEEL",
         ("Wheel-Version: 1.0\nGenerator: velkledger_build\nRoot-Is-Purelib: false\n"
          f"Tag: {tag}\n").encode(), False),
        (f"{dist_info}/top_level.txt", f"{NAME}\n".encode(), False),
    ]
    entries = files + meta
    record = [_record_line(name, data) for name, data, _ in entries]
    record.append(f"{dist_info}/RECORD,,")
    entries.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode(), False))
    os.makedirs(wheel_directory, exist_ok=True)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for name, data, executable in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if executable else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _python_files():
    package = os.path.join(PACKAGE_ROOT, NAME)
    out = []
    for name in sorted(os.listdir(package)):
        if name.endswith((".py", ".pyi")) or name == "py.typed":
            out.append((f"{NAME}/{name}", _read(os.path.join(package, name)), False))
    return out


# ---- PEP 517 hooks ----------------------------------------------------------


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = _version()
    dist_info = os.path.join(metadata_directory, f"{NAME}-{version}.dist-info")
    os.makedirs(dist_info, exist_ok=True)
    with open(os.path.join(dist_info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(version))
    return os.path.basename(dist_info)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    library, module, build = _build_libraries()
    extension = _build_extension(build, library)
    files = _python_files() + [
        (f"{NAME}/_lib/libvelkledger_c.so.1", _read(library), True),
        (f"{NAME}/_lib/velkledger/libvelkledger.so", _read(module), True),
    ]
    if extension is not None:
        files.append((f"{NAME}/{os.path.basename(extension)}", _read(extension), True))
    return _write_wheel(wheel_directory, files, version, extension is not None)
