"""Finding and loading libtlkcom.so.1, and the C prototypes of its exports.

The library is loaded once per process, on first use, from the first of:

1. the file named by the environment variable ``TLKCOM_LIBRARY``;
2. the library this package was built or installed with: the build of the
   wheel records the build's library and where its install puts it, and
   ``cmake --install`` records the installed one (``_install.py``); the
   first of these that exists;
3. in a source checkout, the library of the newest normal (not sanitizer)
   build below ``build/``;
4. the library in the ``libdir`` that ``pkg-config tlkcom`` names;
5. ``libtlkcom.so.1`` through the system's library search path.

Every export is declared with its argument and result types, so that ctypes
checks and converts the arguments. An export the loaded library does not
have (an older library) is left out; calling a service that needs it raises
:class:`tlkcom.NotSupportedError`. Loading is thread-safe.
"""
from __future__ import annotations

import ctypes
import os
import threading
from ctypes import (POINTER, c_char_p, c_int, c_int32, c_uint8, c_uint16,
                    c_uint32, c_uint64, c_void_p, c_wchar_p)
TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

from . import _records as r

SONAME = "libtlkcom.so.1"

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_path: Optional[str] = None

H = c_void_p  # TlkHandle
R = c_int32   # TlkResult
VP = c_void_p
P8 = POINTER(c_uint8)

# name: (result type, argument types). Variadic functions list their fixed
# arguments only; their callers pass the rest with explicit ctypes types.
_PROTOTYPES: "Dict[str, Tuple[object, Optional[Sequence[object]]]]" = {
    # result messages
    "TlkGetErrorMessage": (c_uint32, [c_uint32, c_char_p, c_uint32]),
    "TlkGetErrorMessage2": (c_uint32, [H, c_uint32, c_char_p, c_uint32]),
    # communication log
    "TlkEnableLogging": (R, [c_uint32]),
    "TlkSetLogServices": (R, [c_uint32, c_uint32]),
    "TlkSetLogStatFilter": (R, [c_uint32, c_uint32]),
    "TlkSetLogTextFilter": (R, [c_char_p]),
    "TlkSetLogVerbosity": (R, [c_int32]),
    "TlkLogBeginRecord": (R, [c_uint32, c_int32, c_char_p]),
    "TlkLogEndRecordResult": (R, [H, R]),
    "TlkLogEndRecordText": (R, [c_char_p, c_uint32]),
    "TlkLogText": (R, None),
    "TlkLogTextW": (R, None),
    "TlkReadLogLine": (R, [c_char_p, c_uint32, POINTER(c_uint32)]),
    # serial connect strings
    "TlkIsRS232ConnectString": (R, [c_wchar_p, POINTER(c_int), POINTER(r.DCB),
                                    POINTER(r.COMMTIMEOUTS)]),
    "TlkBuildRS232ConnectString": (R, [c_int, POINTER(r.DCB), POINTER(r.COMMTIMEOUTS),
                                       c_wchar_p, POINTER(c_int)]),
    "TlkGetRS232Defaults": (R, [POINTER(r.DCB), POINTER(r.COMMTIMEOUTS)]),
    # sessions and packet exchange
    "TlkOpenCom": (R, [POINTER(H), c_int32, c_int32, c_wchar_p]),
    "TlkOpenComEx": (R, [POINTER(H), c_wchar_p]),
    "TlkCloseCom": (None, [H]),
    "TlkGetLastOpenFailure": (R, [POINTER(r.TlkOpenFailure)]),
    "TlkGetVersion": (c_uint32, []),
    "TlkGetComPortDevice": (R, [c_int32, c_char_p, c_uint32, POINTER(c_uint32)]),
    "TlkSendRecvPacket": (R, [H, c_uint8, VP, c_uint16, VP, c_uint16, c_int32]),
    # detection, board information, configuration parameters
    "TlkDetect": (R, [H, POINTER(r.TlkBoardInfo)]),
    "TlkLinSyncAndDetect": (R, [H, POINTER(r.TlkBoardInfo)]),
    "TlkGetInfo": (R, [H, POINTER(r.TlkBoardInfo)]),
    "TlkGetConfigParameterString": (R, [H, c_char_p, c_char_p, c_int]),
    "TlkGetConfigParameterU8": (R, [H, c_char_p, POINTER(c_uint8)]),
    "TlkGetConfigParameterULEB": (R, [H, c_char_p, POINTER(c_uint64)]),
    "TlkGetRecorderLimits": (R, [H, c_int, POINTER(r.TlkRecorderLimits)]),
    # memory
    "TlkReadDataMem": (R, [H, VP, c_uint64, c_uint16]),
    "TlkReadVar": (R, [H, VP, c_uint64, c_uint16]),
    "TlkReadVar8": (R, [H, VP, c_uint64]),
    "TlkReadVar16": (R, [H, VP, c_uint64]),
    "TlkReadVar32": (R, [H, VP, c_uint64]),
    "TlkWriteDataMem": (R, [H, VP, c_uint64, c_uint16]),
    "TlkWriteDataMemMask": (R, [H, VP, VP, c_uint64, c_uint16]),
    "TlkWriteVar": (R, [H, VP, c_uint64, c_uint16]),
    "TlkWriteVarBits": (R, [H, VP, VP, c_uint64, c_uint16]),
    "TlkMtoH": (R, [H, VP, c_uint16]),
    "TlkHtoM": (R, [H, VP, c_uint16]),
}


class LibraryNotFoundError(OSError):
    """libtlkcom.so.1 could not be found or loaded; the text says where it was looked for."""


def _source_checkout_candidates() -> "List[str]":
    """Libraries of the normal builds of the checkout this package lies in, newest first."""
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    build = os.path.join(repo, "build")
    if not os.path.isfile(os.path.join(repo, "include", "tlkcom.h")) or not os.path.isdir(build):
        return []
    found = []
    for name in os.listdir(build):
        lib = os.path.join(build, name, SONAME)
        if not os.path.isfile(lib):
            continue
        try:
            with open(os.path.join(build, name, "CMakeCache.txt"), errors="replace") as cache:
                if "TLK_SANITIZE:BOOL=ON" in cache.read():
                    continue  # needs the sanitizer runtimes preloaded
        except OSError:
            pass
        found.append(lib)
    found.sort(key=os.path.getmtime, reverse=True)
    return found


def _recorded() -> "List[str]":
    """The libraries recorded when this package was built or installed, those that exist."""
    try:
        from . import _install  # written by the build or install
    except ImportError:
        return []
    paths = getattr(_install, "LIBRARIES", None) or [getattr(_install, "LIBRARY", None)]
    return [p for p in paths if isinstance(p, str) and os.path.isfile(p)]


def _pkg_config() -> "List[str]":
    """The library in the libdir of ``pkg-config tlkcom``, when pkg-config knows it."""
    import shutil
    import subprocess
    exe = shutil.which("pkg-config")
    if exe is None:
        return []
    try:
        out = subprocess.run([exe, "--variable=libdir", "tlkcom"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return []
    lib = os.path.join(out.stdout.strip(), SONAME)
    return [lib] if out.returncode == 0 and out.stdout.strip() and os.path.isfile(lib) else []


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _PROTOTYPES.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            continue
        fn.restype = restype
        if argtypes is not None:
            fn.argtypes = argtypes


def extend(prototypes: "Dict[str, Tuple[object, Optional[Sequence[object]]]]") -> None:
    """Adds prototypes of a service module; declared at once when the library is loaded."""
    with _lock:
        _PROTOTYPES.update(prototypes)
        if _lib is not None:
            _declare(_lib)


def _candidates() -> "Iterator[str]":
    """The libraries to try, in order; pkg-config is asked only when the others failed."""
    env = os.environ.get("TLKCOM_LIBRARY")
    if env:
        yield env
        return
    yield from _recorded()
    yield from _source_checkout_candidates()
    yield from _pkg_config()
    yield SONAME


def load() -> ctypes.CDLL:
    """The loaded library, loading it on first use. Raises LibraryNotFoundError."""
    global _lib, _path
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is not None:
            return _lib
        tried = []
        for path in _candidates():
            try:
                lib = ctypes.CDLL(path)
            except OSError as e:
                tried.append(f"{path}: {e}")
                continue
            _declare(lib)
            _path = path
            _lib = lib
            return lib
        raise LibraryNotFoundError(
            "cannot load the tlkcom library (set TLKCOM_LIBRARY to its path, or install it where"
            " pkg-config or the system's library path finds it); tried:\n  "
            + "\n  ".join(tried))


def function(name: str) -> "Any":
    """The export `name` of the loaded library, or None when it lacks it."""
    return getattr(load(), name, None)


def path() -> str:
    """The path the library was loaded from (loading it when needed)."""
    load()
    assert _path is not None
    return _path


def loaded_file() -> Optional[str]:
    """The absolute file of the loaded library (from the process's memory map), or None."""
    lib = load()
    name = os.path.basename(getattr(lib, "_name", "") or SONAME)
    stem = name.split(".so")[0] + ".so"
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                parts = line.split(None, 5)
                if len(parts) == 6 and os.path.basename(parts[5].strip()).startswith(stem):
                    return parts[5].strip()
    except OSError:
        pass
    p = getattr(lib, "_name", None)
    return os.path.abspath(p) if p and os.path.sep in p else None
