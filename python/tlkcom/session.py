"""Sessions: opening a connection to a target, and the Session that serves it."""
from __future__ import annotations

import ctypes

from . import _library
from ._core import Detection, MemoryAccess, PacketExchange
from .access import Access
from .sampling import Sampling
from .streams import Streams
from .symbols import SymbolAccess
from .errors import check

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    from typing import Any, Optional, Sequence

    from ._records import TlkOpenFailure

    from .connect import COMMTIMEOUTS
    from .sim import SimProcess


class Session(Detection, MemoryAccess, PacketExchange, Sampling, Streams, Access, SymbolAccess):
    """One connection to a target.

    Open one with :func:`tlkcom.open` (a connect string), :func:`tlkcom.open_serial`
    (a device path) or :func:`tlkcom.open_sim` (a virtual target), and use it
    as a context manager so that it is closed however the block ends::

        with tlkcom.open_sim(board="v4") as s:
            print(s.info().board_name)
            s.write(0x20000114, 2.0, "f32")        # amplitude
            print(s.read(0x20000108, "f32"))       # sine

    Failures raise :class:`tlkcom.TlkError` subclasses carrying the library's
    result code (``.code``) and text (``.message``); successes return their
    values, and calls without a value return the result code (0, or a
    positive target status), which :attr:`last_result` also keeps.

    A session may be used from several threads: the library serialises the
    calls, and :meth:`close` waits for calls in progress. The services are
    grouped by family below (detection, memory access, packets, ...).
    """

    def __init__(self, handle: int, connect_string: str, sim: Optional[SimProcess] = None,
                 env_name: Optional[str] = None):
        """Sessions are made by the open functions; this takes over an open library handle."""
        super().__init__(handle, connect_string, sim, env_name)
        self._device = sim.device if sim is not None else None

    @property
    def device(self) -> Optional[str]:
        """The device of a session opened by open_serial or open_sim, else None."""
        return self._device

    def __repr__(self) -> str:
        """``<tlkcom.Session 'RS232; port=COM100;speed=115200;' open>``."""
        state = "closed" if self.closed else "open"
        return f"<tlkcom.Session {self.connect_string!r} {state}>"


class OpenFailure:
    """Why the last failed open failed (``TlkOpenFailure``): ``cause`` is one of the
    OPENFAIL_* names ("busy", "access denied", ...), ``text`` the reason in words."""

    CAUSES = {0: "none", 1: "not found", 2: "busy", 3: "access denied", 4: "not a terminal",
              5: "settings", 6: "other"}
    __slots__ = ("result", "cause", "os_error", "holder_pid", "com_number", "path", "group", "text")

    def __init__(self, c: "TlkOpenFailure") -> None:
        self.result = c.result
        self.cause = self.CAUSES.get(c.cause, str(c.cause))
        self.os_error = c.osError
        self.holder_pid = c.holderPid
        self.com_number = c.comNumber
        self.path = c.path.decode("utf-8", "replace")
        self.group = c.group.decode("utf-8", "replace")
        self.text = c.text.decode("utf-8", "replace")

    def __repr__(self) -> str:
        return f"OpenFailure({self.cause!r}, {self.text!r})"


def last_open_failure() -> "Optional[OpenFailure]":
    """Why the last failed open of this process failed, or None when none has failed (or the
    loaded library does not record it)."""
    from . import _records
    fn = _library.function("TlkGetLastOpenFailure")
    if fn is None:
        return None
    c = _records.TlkOpenFailure()
    if check(fn(ctypes.byref(c)), "last open failure") != 0:
        return None
    return OpenFailure(c)


def _opened(code: int, h: ctypes.c_void_p, what: str) -> int:
    """The handle of a successful open; for a failure the TlkError with the library's reason
    (``.failure``, an OpenFailure) in its text."""
    from .errors import make_error, signed
    code = signed(code)
    if code >= 0:
        return int(h.value or 0)
    error: Any = make_error(code, f"open {what}")
    failure = last_open_failure()
    error.failure = failure
    if failure is not None and failure.result == code and failure.text:
        error.operation = f"open {what} ({failure.text})"
        error.args = (str(error),)
    raise error


def _open_ex(connect_string: str) -> int:
    if not isinstance(connect_string, str):
        raise TypeError(f"a connect string is text, not {type(connect_string).__name__}")
    if "\0" in connect_string:
        raise ValueError("a connect string cannot contain NUL characters")
    h = ctypes.c_void_p(None)
    return _opened(_library.load().TlkOpenComEx(ctypes.byref(h), connect_string), h,
                   repr(connect_string))


def open(connect_string: str, baud: int = 115200) -> Session:  # noqa: A001 - as io.open
    """Opens a session from a device path (``"/dev/ttyUSB0"``, at `baud` bit/s), a serial
    port URL (``"rfc2217://host:2000"``, ``"socket://host:2000"``), a serial connect string
    such as ``"RS232;port=COM3;speed=115200"`` (COM3 is found through
    ``TLK_COM3=/dev/ttyUSB0`` or the settings store) or ``"RS232;device=/dev/ttyUSB0"``,
    a plug-in connect string, or the name of a stored connection. The target is not
    contacted until the first call. Raises ConnectError and friends."""
    if isinstance(connect_string, str) and connect_string.startswith("/"):
        return open_serial(connect_string, baud)
    from .connect import url_connect_string
    url = url_connect_string(connect_string, baud) if isinstance(connect_string, str) else None
    cs = url if url is not None else connect_string
    return Session(_open_ex(cs), cs)


def open_port(port_index: int, speed: int = 115200, remote_server: Optional[str] = None) -> Session:
    """Opens COM<port_index + 1> at `speed` bit/s with the default timeouts (``TlkOpenCom``);
    with `remote_server`, the port of that communication server through its plug-in."""
    h = ctypes.c_void_p(None)
    handle = _opened(_library.load().TlkOpenCom(ctypes.byref(h), port_index, speed,
                                                remote_server or None), h, f"COM{port_index + 1}")
    return Session(handle, f"COM{port_index + 1} at {speed} bit/s"
                   + (f" on {remote_server}" if remote_server else ""))


def open_serial(device: str, baud: int = 115200, timeouts: Optional[COMMTIMEOUTS] = None,
                **line: Any) -> Session:
    """Opens the serial `device` (such as ``/dev/ttyUSB0`` or a /dev/serial/by-id link; a
    relative path counts from the working folder) at `baud` bit/s, with the comm `timeouts`
    when given (see :func:`tlkcom.rs232_defaults`) and the line settings of
    :func:`tlkcom.connect.device_connect_string` (`data_bits`, `parity`, `stop_bits`,
    `flow`, `dtr`, `rts`). The device is named to the library by its path."""
    import os
    import stat
    from .connect import device_connect_string
    path = os.path.normpath(os.path.join(os.getcwd(), device))
    if not stat.S_ISCHR(os.stat(path).st_mode):  # FileNotFoundError when there is none
        raise ValueError(f"{device} is not a serial device")
    cs = device_connect_string(path, baud, timeouts, **line)
    s = Session(_open_ex(cs), cs)
    s._device = device
    return s


def open_sim(board: str = "legacy32", *, baud: int = 115200, args: Sequence[str] = (),
             exe: Optional[str] = None, timeouts: Optional[COMMTIMEOUTS] = None,
             symbols: bool = False) -> Session:
    """Starts tlk-sim serving `board` (``legacy16``, ``legacy32``, ``v4``, ``v4-be``) with the
    extra command-line `args` (for example ``["--delay", "20"]``), and opens a session on
    its pseudo-terminal. Closing the session stops tlk-sim. With `symbols`, the board's
    firmware ELF file is attached, so that ``read("signal.amplitude")`` works. Raises
    tlkcom.sim.SimError when tlk-sim cannot be started or its firmware is not found."""
    from .connect import device_connect_string
    from .sim import SimProcess
    sim = SimProcess(board, args, exe)
    try:
        cs = device_connect_string(sim.device, baud, timeouts)
        handle = _open_ex(cs)
    except BaseException:
        sim.stop()
        raise
    s = Session(handle, cs, sim)
    if symbols:
        from .sim import SimError
        elf = sim.firmware
        try:
            if elf is None:
                raise SimError(f"no firmware ELF file for board {board} (set TLK_FIRMWARE_DIR)")
            s.symbols(elf)
        except BaseException:
            s.close()
            raise
    return s
