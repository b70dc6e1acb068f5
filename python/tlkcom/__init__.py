"""tlkcom: talk to the monitoring driver in an embedded target from Python.

Read and write variables and memory of the running target, detect it and
read its board information, exchange raw packets, and trace every exchange
in the communication log. A thin layer over the C library libtlkcom.so.1
(found through ``TLKCOM_LIBRARY``, the installed copy, or a build tree),
using only the standard library::

    import tlkcom

    with tlkcom.open_serial("/dev/ttyUSB0", 115200) as s:
        print(s.info())
        speed = s.read(0x1000, "u16")
        s.write(0x1004, 1.5, "f32")

    with tlkcom.open_sim(board="v4") as s:   # a virtual target, for tests
        print(s.read(0x20000108, "f32"))

Types are named as in the tlk tool: u8, i8, u16, i16, u32, i32, u64, i64,
f32, f64. Failures raise :class:`TlkError` subclasses (``TlkTimeoutError``,
``InvalidCommandError``, ``AccessDeniedError``, ...) with the result code as
``.code`` and the library's text as ``.message``. See ``help(tlkcom.Session)``.
"""
from __future__ import annotations

from . import log
from ._library import LibraryNotFoundError
from .errors import (AccessDeniedError, AuthenticationError, BusyError, CommunicationError,
                     ConnectError, DetectError, FlashError, InvalidArgumentError,
                     InvalidCommandError, NotSupportedError, PipeError, RecorderError, Result,
                     SessionClosedError, SfioError, TlkError, TlkTimeoutError, error_message,
                     failed, succeeded)
from .session import OpenFailure, Session, last_open_failure, open, open_port, open_serial, open_sim
from .values import TYPES, ValueType, value_type

__version__ = "1.0.0"

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    # What _LAZY loads on first use, named here so that type checkers see the real types
    # (through __getattr__ they would see only object).
    from . import access, connect, connections, info, plugins, sampling, sim, streams, symbols
    from .access import FlashProgrammer
    from .connect import (COMMTIMEOUTS, DCB, RS232Settings, build_rs232_connect_string,
                          com_port_device, com_port_for_device, device_connect_string,
                          parse_rs232_connect_string, rs232_defaults, url_connect_string)
    from .info import (CFG_ADDR32, CFG_BIGENDIAN, CFG_NO_SIZED_READ, CFG_NO_SIZED_WRITE, BoardInfo,
                       Packet, RecorderLimits)
    from .sampling import Capture, Recorder, Scope, Trigger
    from .sim import SimError, SimProcess
    from .streams import Pipe

# Loaded on first use, so that importing the package stays quick.
_LAZY = {
    "BoardInfo": "info", "RecorderLimits": "info", "Packet": "info", "CFG_BIGENDIAN": "info",
    "CFG_NO_SIZED_READ": "info", "CFG_NO_SIZED_WRITE": "info", "CFG_ADDR32": "info",
    "SimProcess": "sim", "SimError": "sim", "sim": None, "info": None, "connect": None,
    "sampling": None, "symbols": None,
    "Trigger": "sampling", "Capture": "sampling", "Scope": "sampling", "Recorder": "sampling",
    "plugins": None, "access": None, "FlashProgrammer": "access", "connections": None,
    "streams": None, "Pipe": "streams",
    "DCB": "connect", "COMMTIMEOUTS": "connect", "RS232Settings": "connect",
    "rs232_defaults": "connect", "parse_rs232_connect_string": "connect",
    "build_rs232_connect_string": "connect", "com_port_for_device": "connect",
    "device_connect_string": "connect", "url_connect_string": "connect",
    "com_port_device": "connect",
}


def __getattr__(name: str) -> "object":
    if name not in _LAZY:
        raise AttributeError(f"module 'tlkcom' has no attribute {name!r}")
    import importlib
    module = importlib.import_module(f".{_LAZY[name] or name}", __name__)
    value = module if _LAZY[name] is None else getattr(module, name)
    globals()[name] = value
    return value


def __dir__() -> "list[str]":
    return sorted(set(globals()) | set(_LAZY))


def library_version() -> str:
    """The version of the loaded libtlkcom ("1.0.0")."""
    from . import _library
    fn = _library.function("TlkGetVersion")
    if fn is None:
        return "unknown"
    v = fn()
    return f"{v >> 16}.{(v >> 8) & 0xFF}.{v & 0xFF}"


def library_path() -> str:
    """The file of the loaded libtlkcom (loading it when needed)."""
    from . import _library
    return _library.loaded_file() or _library.path()


__all__ = [
    "open", "open_serial", "open_sim", "open_port", "Session", "BoardInfo", "RecorderLimits",
    "Packet", "TYPES", "ValueType", "value_type", "log", "library_path", "library_version",
    "error_message", "OpenFailure", "last_open_failure",
    "succeeded", "failed", "Result", "TlkError", "CommunicationError", "TlkTimeoutError",
    "DetectError", "InvalidCommandError", "AccessDeniedError", "AuthenticationError",
    "InvalidArgumentError", "NotSupportedError", "ConnectError", "SessionClosedError",
    "BusyError", "PipeError", "SfioError", "FlashError", "RecorderError", "LibraryNotFoundError",
    "SimError", "SimProcess", "DCB", "COMMTIMEOUTS", "RS232Settings", "rs232_defaults",
    "parse_rs232_connect_string", "build_rs232_connect_string", "com_port_for_device",
    "device_connect_string", "url_connect_string",
    "com_port_device",
    "CFG_BIGENDIAN", "CFG_NO_SIZED_READ", "CFG_NO_SIZED_WRITE", "CFG_ADDR32",
    "Trigger", "Capture", "Scope", "Recorder", "FlashProgrammer", "Pipe",
]
