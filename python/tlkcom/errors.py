"""Result codes and the exceptions that carry them.

Every library call returns a 32-bit signed result code: negative values are
failures, 0 is success, and small positive values are successes that carry a
target status. The binding returns successes (positive ones included) and
raises a :class:`TlkError` subclass for every failure, with the code as
``.code`` (signed, as the C API returns it) and the library's text as
``.message``. Plain data and pure functions; safe from any thread.
"""
from __future__ import annotations

import builtins
import ctypes
import enum

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    from typing import Any, Dict, Optional, Tuple, Type


def _s(value: int) -> int:
    """The signed 32-bit reading of `value`."""
    value &= 0xFFFFFFFF
    return value - 0x100000000 if value & 0x80000000 else value


def signed(code: int) -> int:
    """`code` (signed or unsigned) as the signed 32-bit result code the C API returns."""
    return _s(code)


class Result(enum.IntEnum):
    """The named result codes of tlkcom.h, without their ``TLK_`` prefix.

    ``Result.E_RESPONSE_TIMEOUT == -2147483391``; ``hex(Result.E_RESPONSE_TIMEOUT & 0xFFFFFFFF)``
    gives the familiar ``0x80000101``.
    """
    S_FALSE = _s(0x00000001)
    E_NOTIMPL = _s(0x80004001)
    E_NOINTERFACE = _s(0x80004002)
    E_POINTER = _s(0x80004003)
    E_ABORT = _s(0x80004004)
    E_FAIL = _s(0x80004005)
    E_ACCESSDENIED = _s(0x80070005)
    E_HANDLE = _s(0x80070006)
    E_OUTOFMEMORY = _s(0x8007000E)
    E_INVALIDARG = _s(0x80070057)
    S_OK = _s(0x00000000)
    S_RECORDER_RUNNING = _s(0x00000001)
    S_RECORDER_DATA_PREPARED = _s(0x00000002)
    E_INVALID_COMMAND = _s(0x80000081)
    E_COMMAND_CHECKSUM = _s(0x80000082)
    E_COMMAND_TOO_LONG = _s(0x80000083)
    E_RESPONSE_OVERFLOW = _s(0x80000084)
    E_INVALID_BUFFER = _s(0x80000085)
    E_INVALID_SIZE = _s(0x80000086)
    E_SERVICE_BUSY = _s(0x80000087)
    E_SERVICE_NOT_INITIALISED = _s(0x80000088)
    E_TARGET_ACCESS_DENIED = _s(0x80000089)
    E_SFIO_ERROR = _s(0x8000008A)
    E_SFIO_SEQUENCE = _s(0x8000008B)
    E_PIPE_ACCESS = _s(0x8000008C)
    E_FAST_RECORDER_INIT = _s(0x8000008D)
    E_CAN_FRAGMENTATION = _s(0x8000008E)
    E_CAN_FORMAT = _s(0x8000008F)
    E_FLOAT_TRIGGER_DISABLED = _s(0x80000090)
    E_AUTH_NEEDED = _s(0x80000091)
    E_PASSWORD_INVALID = _s(0x80000092)
    E_USER_RESOURCE = _s(0x80000093)
    E_NO_RESOURCE_INSTANCE = _s(0x80000094)
    E_INVALID_OPERATION = _s(0x80000095)
    E_UNKNOWN_BOARD_ERROR = _s(0x800000FF)
    E_PORT_WRITE = _s(0x80000100)
    E_RESPONSE_TIMEOUT = _s(0x80000101)
    E_RESPONSE_CHECKSUM = _s(0x80000102)
    E_CANT_DETECT = _s(0x80000103)
    E_BUFFER_TOO_SMALL = _s(0x80000104)
    E_BUFFER_POINTER = _s(0x80000105)
    E_TOO_MANY_ENTITIES = _s(0x80000106)
    E_ADDR32_NOT_SUPPORTED = _s(0x80000107)
    E_DATA32_NOT_SUPPORTED = _s(0x80000108)
    E_SIZE = _s(0x80000109)
    E_SIZE_BUS_WIDTH = _s(0x8000010A)
    E_ENTRY_DATA = _s(0x8000010B)
    E_RESPONSE = _s(0x8000010C)
    E_PIPE_NOT_OPEN = _s(0x8000010D)
    E_PIPE_ALREADY_OPEN = _s(0x8000010E)
    E_TOO_MANY_PIPES = _s(0x8000010F)
    E_LOG_EMPTY = _s(0x80000110)
    E_CRYPTO_INIT = _s(0x80000111)
    E_AUTH_ALGORITHM = _s(0x80000112)
    E_V4_ONLY = _s(0x80000113)
    E_ADDR64_NOT_SUPPORTED = _s(0x80000114)
    E_PLUGIN_NO_V4 = _s(0x80000115)
    E_NUMERIC_ADDRESS = _s(0x80000116)
    E_VIRTUAL_VARIABLE = _s(0x80000117)
    E_FLASH_OK = _s(0x80000200)
    E_FLASH_FAILED = _s(0x80000201)
    E_FLASH_ACCESS_DENIED = _s(0x80000202)
    E_FLASH_INVALID_PARAMS = _s(0x80000203)
    E_FLASH_MISALIGNED = _s(0x80000204)
    E_FLASH_ERROR_5 = _s(0x80000205)
    E_FLASH_ERROR_6 = _s(0x80000206)
    E_FLASH_ERROR_7 = _s(0x80000207)
    E_FLASH_ERROR_8 = _s(0x80000208)
    E_FLASH_ERROR_9 = _s(0x80000209)
    E_FLASH_ERROR_10 = _s(0x8000020A)
    E_FLASH_ERROR_11 = _s(0x8000020B)
    E_FLASH_ERROR_12 = _s(0x8000020C)
    E_FLASH_ERROR_13 = _s(0x8000020D)
    E_FLASH_ERROR_14 = _s(0x8000020E)
    E_FLASH_ERROR_15 = _s(0x8000020F)
    E_FLASH_IOBUF_SIZE = _s(0x80000280)
    E_FLASH_CMDSTAT_SIZE = _s(0x80000281)
    E_FLASH_TIMEOUT = _s(0x80000282)
    E_FLASH_NOT_CONFIGURED = _s(0x80000283)
    E_FLASH_NEEDS_ADDR32 = _s(0x80000284)
    E_FLASH_BUSY = _s(0x80000285)
    E_FLASH_ABORTED = _s(0x80000286)
    E_SFIO_UNEXPECTED = _s(0x80000287)
    E_NOT_OPEN = _s(0x8000FFFB)
    E_OBSOLETE = _s(0x8000FFFC)
    E_TOO_MANY_THREADS = _s(0x8000FFFD)
    E_NOT_IMPLEMENTED = _s(0x8000FFFE)
    E_UNEXPECTED = _s(0x8000FFFF)
    E_CONNECT_STRING = _s(0x848A0001)
    E_PORT_NOT_OPENED = _s(0x848A0002)
    E_PORT_ALREADY_OPEN = _s(0x848A0003)
    E_FEATURE_LOCKED = _s(0x848A0004)
    E_FEATURE_NOT_LOCKED = _s(0x848A0005)
    E_SERVER_CONNECT = _s(0x848A0006)
    E_SERVER_RESPONSE = _s(0x848A0007)
    E_SERVER_PORT_NOT_FOUND = _s(0x848A1001)
    E_SERVER_PORT_DISABLED = _s(0x848A1002)
    E_SERVER_PORT_EXCLUSIVE = _s(0x848A1003)
    E_SERVER_PORT_OPEN = _s(0x848A1004)
    E_SERVER_PORT_SPEED = _s(0x848A1005)
    E_SERVER_BAD_OPERATION = _s(0x848A1007)
    E_SERVER_BAD_PARAMETERS = _s(0x848A1008)
    # plug-in creation and the settings store
    E_CLASS_NOT_AVAILABLE = _s(0x80040111)
    E_CLASS_NOT_REGISTERED = _s(0x80040154)
    E_INVALID_CLASS_STRING = _s(0x800401F3)
    E_MODULE_NOT_FOUND = _s(0x8007007E)
    E_PROC_NOT_FOUND = _s(0x8007007F)
    E_SETTINGS_DAMAGED = _s(0x800703F1)


def succeeded(code: int) -> bool:
    """True for 0 and the positive (status-carrying) successes."""
    return _s(code) >= 0


def failed(code: int) -> bool:
    """True for every negative result code."""
    return _s(code) < 0


def _text_of(code: int, handle: Optional[int] = None) -> str:
    """The library's text of `code` without its line end ('' when it knows none)."""
    from . import _library
    buf = ctypes.create_string_buffer(512)
    try:
        if handle:
            n = _library.load().TlkGetErrorMessage2(handle, code & 0xFFFFFFFF, buf, len(buf))
        else:
            n = _library.load().TlkGetErrorMessage(code & 0xFFFFFFFF, buf, len(buf))
    except OSError:
        return ""
    return buf.raw[:n].decode("utf-8", "replace").rstrip()


class TlkError(Exception):
    """A failure reported by the library (or by the target through it).

    Attributes:
        code: the result code, a negative signed 32-bit integer as the C API returns it.
        message: the library's text for the code ("Response timeout."), without its line end.
        operation: what the binding was doing ("read 0x00001000 u32"), or ''.
    """

    code: int
    message: str
    operation: str
    #: For a failed open: why it failed (a tlkcom.OpenFailure), when the library says.
    failure = None

    def __init__(self, code: int, message: Optional[str] = None, operation: str = ""):
        self.code = _s(code)
        self.message = message if message is not None else _text_of(self.code)
        self.operation = operation
        super().__init__(str(self))

    @property
    def name(self) -> str:
        """The code's name in tlkcom.h without ``TLK_`` (``E_RESPONSE_TIMEOUT``), or its hex form."""
        try:
            return Result(self.code).name
        except ValueError:
            return f"0x{self.code & 0xFFFFFFFF:08X}"

    def __str__(self) -> str:
        text = self.message or "unknown result code"
        where = f"{self.operation}: " if self.operation else ""
        return f"{where}{text} ({self.name}, 0x{self.code & 0xFFFFFFFF:08X})"

    def __reduce__(self) -> "Tuple[Any, ...]":
        return (type(self), (self.code, self.message, self.operation))


class CommunicationError(TlkError):
    """The exchange with the target failed: nothing answered, or the answer was damaged."""


class TlkTimeoutError(CommunicationError, builtins.TimeoutError):
    """The target did not answer in time (also caught by ``except TimeoutError``)."""


class DetectError(CommunicationError):
    """The target could not be detected."""


class InvalidCommandError(TlkError):
    """The target does not know or refuses the command ("Invalid command.")."""


class AccessDeniedError(TlkError, builtins.PermissionError):
    """Access refused by the target, a feature lock or the system."""


class AuthenticationError(AccessDeniedError):
    """Authentication is needed, or the password or algorithm was not accepted."""


class InvalidArgumentError(TlkError, builtins.ValueError):
    """An argument the library or the target did not accept (size, address, buffer, index)."""


class NotSupportedError(TlkError):
    """The target, the plug-in or the loaded library lacks what the call needs."""


class ConnectError(TlkError, builtins.ConnectionError):
    """The connection could not be opened (connect string, port, server)."""


class SessionClosedError(ConnectError):
    """The session is closed ("Communication port is not opened.")."""


class BusyError(TlkError):
    """The service is busy, or too many threads use the session."""


class PipeError(TlkError):
    """A pipe is not open, already open, or cannot be accessed."""


class SfioError(TlkError):
    """An SFIO or CAN transfer failed."""


class FlashError(TlkError):
    """The flash programmer reported a failure."""


class RecorderError(TlkError):
    """The recorder could not be set up as asked."""


_R = Result
_CLASSES: "Dict[int, Type[TlkError]]" = {}
for _cls, _names in (
    (CommunicationError, "PORT_WRITE RESPONSE_CHECKSUM RESPONSE_OVERFLOW RESPONSE COMMAND_CHECKSUM "
                         "COMMAND_TOO_LONG SERVER_CONNECT SERVER_RESPONSE"),
    (TlkTimeoutError, "RESPONSE_TIMEOUT"),
    (DetectError, "CANT_DETECT"),
    (InvalidCommandError, "INVALID_COMMAND"),
    (AccessDeniedError, "ACCESSDENIED TARGET_ACCESS_DENIED FLASH_ACCESS_DENIED FEATURE_LOCKED "
                        "FEATURE_NOT_LOCKED"),
    (AuthenticationError, "AUTH_NEEDED PASSWORD_INVALID AUTH_ALGORITHM CRYPTO_INIT"),
    (InvalidArgumentError, "INVALIDARG POINTER BUFFER_POINTER INVALID_BUFFER INVALID_SIZE SIZE "
                           "SIZE_BUS_WIDTH BUFFER_TOO_SMALL TOO_MANY_ENTITIES ENTRY_DATA "
                           "INVALID_OPERATION NO_RESOURCE_INSTANCE NUMERIC_ADDRESS VIRTUAL_VARIABLE "
                           "SERVER_BAD_PARAMETERS"),
    (NotSupportedError, "NOTIMPL NOINTERFACE ADDR32_NOT_SUPPORTED DATA32_NOT_SUPPORTED "
                        "ADDR64_NOT_SUPPORTED V4_ONLY PLUGIN_NO_V4 NOT_IMPLEMENTED OBSOLETE "
                        "FLOAT_TRIGGER_DISABLED"),
    (ConnectError, "CONNECT_STRING PORT_NOT_OPENED PORT_ALREADY_OPEN SERVER_PORT_NOT_FOUND "
                   "SERVER_PORT_DISABLED SERVER_PORT_EXCLUSIVE SERVER_PORT_OPEN SERVER_PORT_SPEED "
                   "SERVER_BAD_OPERATION CLASS_NOT_AVAILABLE CLASS_NOT_REGISTERED "
                   "INVALID_CLASS_STRING MODULE_NOT_FOUND PROC_NOT_FOUND"),
    (SessionClosedError, "NOT_OPEN"),
    (BusyError, "SERVICE_BUSY FLASH_BUSY TOO_MANY_THREADS"),
    (PipeError, "PIPE_ACCESS PIPE_NOT_OPEN PIPE_ALREADY_OPEN TOO_MANY_PIPES"),
    (SfioError, "SFIO_ERROR SFIO_SEQUENCE SFIO_UNEXPECTED CAN_FRAGMENTATION CAN_FORMAT"),
    (RecorderError, "FAST_RECORDER_INIT SERVICE_NOT_INITIALISED"),
):
    for _n in _names.split():
        _CLASSES[int(getattr(_R, "E_" + _n))] = _cls
for _member in _R:
    if _member.name.startswith("E_FLASH_") and int(_member) not in _CLASSES:
        _CLASSES[int(_member)] = FlashError
_CLASSES[int(_R.E_FLASH_TIMEOUT)] = FlashError


def error_class(code: int) -> Type[TlkError]:
    """The exception class that stands for the failure `code`."""
    return _CLASSES.get(_s(code), TlkError)


def make_error(code: int, operation: str = "", handle: Optional[int] = None) -> TlkError:
    """The exception for the failure `code`, with the library's text (asked through the session
    `handle` when given, so that a plug-in can supply the text of its own codes)."""
    return error_class(code)(code, _text_of(code, handle), operation)


def check(code: int, operation: str = "", handle: Optional[int] = None) -> int:
    """Returns `code` (0 or a positive status) when it is a success; raises its TlkError otherwise."""
    code = _s(code)
    if code < 0:
        raise make_error(code, operation, handle)
    return code


def error_message(code: int) -> str:
    """The library's text of any result code, without its line end ('' when none is known)."""
    return _text_of(code)
