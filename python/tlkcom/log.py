"""The communication log: a process-wide, in-memory trace of every exchange.

Switch it on with :func:`enable`, choose what is kept with :func:`set_verbosity`
(0 keeps nothing; 5 adds packet dumps and time stamps), :func:`set_services`,
:func:`set_stat_filter` and :func:`set_text_filter`, and read finished
records back with :func:`lines`::

    tlkcom.log.enable()
    tlkcom.log.set_verbosity(tlkcom.log.DUMP)
    session.read(0x1000, "u32")
    for line in tlkcom.log.lines():
        print(line)

Your own code can add records (:func:`record`, :func:`begin_record`,
:func:`end_record`) and free text (:func:`write`). The log is shared by every
session of the process and is safe from any thread; a line is handed to one
reader only.
"""
from __future__ import annotations

import ctypes
import enum

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    from typing import Iterable, Iterator, List, Optional, Union

    from ._base import SessionBase

from . import _library
from .errors import Result, TlkError, check, signed

__all__ = ["Level", "Service", "Stat", "BASIC", "NORMAL", "VERBOSE", "DETAIL", "DUMP", "enable",
           "disable", "set_verbosity", "set_services", "set_stat_filter", "set_text_filter",
           "begin_record", "end_record", "record", "write", "read_line", "lines"]


class Level(enum.IntEnum):
    """Verbosity levels: a record or text of level L is kept when L <= the verbosity."""
    OFF = 0
    BASIC = 1
    NORMAL = 2
    VERBOSE = 3
    DETAIL = 4
    DUMP = 5  #: also time-stamps every line and dumps every packet


BASIC, NORMAL, VERBOSE, DETAIL, DUMP = Level.BASIC, Level.NORMAL, Level.VERBOSE, Level.DETAIL, Level.DUMP


class Service(enum.IntFlag):
    """Service categories of a log record (``TLK_LOGSVC_*``)."""
    SESSION = 0x00000001
    READ = 0x00000002
    WRITE = 0x00000004
    SCOPE = 0x00000008
    RECORDER = 0x00000010
    APPCMD = 0x00000020
    SFIO = 0x00000040
    TARGETINFO = 0x00000080
    PIPE = 0x00000100
    POLL = 0x00000200
    PACKET = 0x80000000  #: always retained by the service mask


class Stat(enum.IntFlag):
    """Status bits of an ended record (``TLK_LOGSTAT_*``)."""
    OK = 0x00000001
    ERROR = 0x00000002


#: The largest ring buffer the log takes, in characters.
MAX_CAPACITY = 0x400000


def enable(capacity: int = 64 * 1024) -> None:
    """Switches the log on with a ring buffer of `capacity` characters (at most 0x400000),
    dropping everything logged so far. Raises TlkError (E_OUTOFMEMORY) when it stays off."""
    if capacity <= 0:
        raise ValueError("the capacity must be above 0; use disable() to switch the log off")
    check(_library.load().TlkEnableLogging(capacity), "enable the log")


def disable() -> None:
    """Switches the log off and drops its text."""
    code = signed(_library.load().TlkEnableLogging(0))
    if code not in (0, Result.E_OUTOFMEMORY):  # off is the outcome asked for
        check(code, "disable the log")


def set_verbosity(level: int) -> None:
    """Sets the verbosity 0 (keep nothing, the default) to 5 (:data:`DUMP`); clamped to 0..5."""
    check(_library.load().TlkSetLogVerbosity(int(level)), "set the log verbosity")


def set_services(clear: int = 0, set: int = 0) -> None:  # noqa: A002 - the C names
    """Service mask = (mask & ~clear) | set, in the low 16 bits (:class:`Service` values)."""
    check(_library.load().TlkSetLogServices(int(clear) & 0xFFFFFFFF, int(set) & 0xFFFFFFFF),
          "set the log services")


def set_stat_filter(clear: int = 0, set: int = 0) -> None:  # noqa: A002 - the C names
    """Stat filter = (filter & ~clear) | set: an outermost record whose :class:`Stat` bits are
    not in the filter is discarded."""
    check(_library.load().TlkSetLogStatFilter(int(clear) & 0xFFFFFFFF, int(set) & 0xFFFFFFFF),
          "set the log stat filter")


def set_text_filter(words: "Union[str, Iterable[str], None]") -> None:
    """Keeps only outermost records in which one of `words` occurs (a list, or one text of words
    separated by white space, ',' or ';'). None or an empty list switches the filter off."""
    if words is None:
        words = ""
    elif not isinstance(words, str):
        words = " ".join(words)
    check(_library.load().TlkSetLogTextFilter(words.encode()), "set the log text filter")


def begin_record(text: str, service: int = Service.SESSION, level: int = Level.BASIC) -> None:
    """Opens a record whose first line is `text` itself; end it with :func:`end_record`."""
    check(_library.load().TlkLogBeginRecord(int(service) & 0xFFFFFFFF, int(level), text.encode()),
          "begin a log record")


def end_record(result: Optional[int] = None, *, text: Optional[str] = None, stat: int = Stat.OK,
               session: "Optional[SessionBase]" = None) -> None:
    """Ends the innermost record: with the result code `result` (its text is looked up through
    `session` when given), or with `text` and the :class:`Stat` bits `stat`."""
    lib = _library.load()
    if text is not None:
        if result is not None:
            raise ValueError("end a record with a result or with a text, not both")
        check(lib.TlkLogEndRecordText(text.encode(), int(stat) & 0xFFFFFFFF), "end a log record")
        return
    handle = session._handle if session is not None else None
    check(lib.TlkLogEndRecordResult(handle, signed(0 if result is None else result)),
          "end a log record")


class record:
    """A record around a block: ``with tlkcom.log.record("step 1"): ...`` ends it with 0, or
    with the code of a TlkError (E_FAIL for any other exception) that leaves the block."""

    def __init__(self, text: str, service: int = Service.SESSION, level: int = Level.BASIC,
                 session: "Optional[SessionBase]" = None) -> None:
        self._args = (text, service, level)
        self._session = session

    def __enter__(self) -> "record":
        begin_record(*self._args)
        return self

    def __exit__(self, kind: object, error: "Optional[BaseException]", tb: object) -> None:
        if error is None:
            code = 0
        elif isinstance(error, TlkError):
            code = error.code
        else:
            code = Result.E_FAIL
        end_record(code, session=self._session)


def write(text: str, level: int = Level.BASIC) -> None:
    """Writes free text of `level` when the log is on and `level` is not above the verbosity.
    The text is taken as it is (no format directives); it is cut to 255 characters."""
    check(_library.load().TlkLogText(ctypes.c_int32(int(level)), b"%s", text.encode()),
          "write log text")


_PIECE = 4096


def read_line() -> Optional[str]:
    """The next committed line without its line feed, or None when nothing is readable.
    A line the library hands out in pieces is joined. Undecodable bytes become U+FFFD."""
    lib = _library.load()
    buf = ctypes.create_string_buffer(_PIECE)
    count = ctypes.c_uint32(0)
    parts: "List[bytes]" = []
    while True:
        code = signed(lib.TlkReadLogLine(buf, _PIECE, ctypes.byref(count)))
        if code == Result.E_LOG_EMPTY:
            break
        check(code, "read the log")
        piece = buf.raw[:count.value]
        parts.append(piece)
        if piece.endswith(b"\n"):
            break
    if not parts:
        return None
    return b"".join(parts).rstrip(b"\n").decode("utf-8", "replace")


def lines() -> Iterator[str]:
    """Reads lines until the log is empty (each line is consumed as it is yielded)."""
    while True:
        line = read_line()
        if line is None:
            return
        yield line
