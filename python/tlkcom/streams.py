"""Pipes, application commands, target-side symbol tables and SFIO frames.

A :class:`Pipe` is a binary file-like object (``io.RawIOBase``) on one port
of the target, with read and write timeouts like a serial port's::

    with session.pipe(0, timeout=1.0) as p:     # tlk-sim echoes port 0
        p.write(b"hello")
        print(p.read(5))

The session's methods (``send_app_cmd``, ``symbol_table_info``,
``send_sfio_frame`` ...) are documented on :class:`tlkcom.Session`. A pipe
belongs to one thread at a time; the session serialises the exchanges.
"""
from __future__ import annotations

import ctypes
import io
import time
from ctypes import POINTER, c_char_p, c_int, c_int32, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p

from . import _library
from ._base import SessionBase, check_address, check_range
from .errors import Result, TlkTimeoutError

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    from typing import NamedTuple, Optional, Tuple

    from _typeshed import ReadableBuffer, WriteableBuffer

    from ._base import Operation


class _PipeInfo(ctypes.Structure):
    _fields_ = [("value0", c_uint16), ("value1", c_uint16), ("value2", c_uint16)]


class _SymbolTableInfo(ctypes.Structure):
    _fields_ = [("flags", c_uint32), ("size", c_uint32), ("address", c_uint64)]


SFIO_MAX_DATA = 254  #: the largest SFIO frame and response, in bytes


class _SfioResponse(ctypes.Structure):
    _fields_ = [("length", c_uint16), ("data", c_uint8 * SFIO_MAX_DATA)]


H, R = c_void_p, c_int32
_library.extend({
    "TlkPipeOpen": (R, [H, c_uint16, c_uint32, c_uint32]),
    "TlkPipeClose": (R, [H, c_uint16]),
    "TlkPipeWrite": (R, [H, c_uint16, c_void_p, c_uint32, c_uint32, POINTER(c_uint32)]),
    "TlkPipeRead": (R, [H, c_uint16, c_void_p, c_uint32, c_uint32, c_int32, POINTER(c_uint32)]),
    "TlkPipeFlush": (R, [H, c_uint16, c_int32, POINTER(c_uint32)]),
    "TlkPipeGetBufferSizes": (R, [H, c_uint16, POINTER(c_uint32), POINTER(c_uint32)]),
    "TlkGetPipeInfo": (R, [H, c_int, c_int, POINTER(_PipeInfo)]),
    "TlkGetPipeName": (R, [H, c_int, c_int, c_char_p, c_int]),
    "TlkSendAppCmd": (R, [H, c_int, c_uint32, c_void_p]),
    "TlkGetAppCmdStatus": (R, [H, POINTER(c_uint8)]),
    "TlkGetAppCmdData": (R, [H, c_void_p, c_uint16, c_uint16]),
    "TlkCancelAppCmd": (R, [H]),
    "TlkGetTargetSideSymbolInfo": (R, [H, c_uint16, POINTER(_SymbolTableInfo)]),
    "TlkGetStringLength": (R, [H, c_uint64, POINTER(c_uint32)]),
    "TlkSendSfioFrame": (R, [H, c_void_p, c_int]),
    "TlkReadSfioResponse": (R, [H, POINTER(_SfioResponse), c_int]),
})

#: The status the library returns when an SFIO response was delivered with the frame or read.
SFIO_DELIVERED = 0x40


def _ms(seconds: "Optional[float]") -> int:
    """A timeout in seconds as the library's milliseconds: None waits without end (as long as
    the library can count), 0 makes one exchange, a negative value none."""
    if seconds is None:
        return 0x7FFFFFFF
    if seconds < 0:
        return -1
    return min(0x7FFFFFFF, int(round(seconds * 1000)))


class Pipe(io.RawIOBase):
    """A byte stream to and from one port of the target, opened by :meth:`tlkcom.Session.pipe`.

    ``read(n)`` returns what arrives within ``timeout`` seconds (possibly fewer
    than n bytes, b"" when nothing came), as a serial port with a timeout does;
    ``write(data)`` queues the bytes and sends them, waiting up to
    ``write_timeout`` for room; ``flush()`` waits until the target has taken
    everything. ``timeout`` None waits without end; 0 makes one exchange.
    Closing the pipe drops what its buffers still hold (after a short flush).
    """

    def __init__(self, session: SessionBase, port: int, tx_size: int = 4096, rx_size: int = 4096,
                 timeout: "Optional[float]" = 1.0, write_timeout: "Optional[float]" = 1.0):
        super().__init__()
        check_range(port, "port", 0, 0xFFFF)
        self._session = session
        self.port = port
        self.timeout = timeout
        self.write_timeout = write_timeout
        session._call("TlkPipeOpen", lambda: f"open pipe {port}", port, tx_size, rx_size)
        self._open = True

    def _call(self, name: str, operation: "Operation", *args: object) -> int:
        return self._session._call(name, operation, self.port, *args)

    def readable(self) -> bool:
        return True

    def writable(self) -> bool:
        return True

    def readinto(self, buffer: "WriteableBuffer") -> int:
        """Reads into `buffer` what arrives within ``timeout``; returns the count (0: nothing)."""
        self._check_open()
        view = memoryview(buffer).cast("B")
        n = len(view)
        if n == 0:
            return 0
        got = c_uint32(0)
        c_buf = (ctypes.c_char * n).from_buffer(view)
        self._call("TlkPipeRead", lambda: f"read pipe {self.port}", c_buf, n, 1, _ms(self.timeout),
                   ctypes.byref(got))
        return got.value

    def read_exactly(self, n: int) -> bytes:
        """Reads `n` bytes; raises TlkTimeoutError when they do not all come within ``timeout``."""
        data = self.read(n) or b""
        if len(data) != n:
            raise TlkTimeoutError(Result.E_RESPONSE_TIMEOUT, None,
                                  f"pipe {self.port}: {len(data)} of {n} bytes came")
        return data

    def write(self, data: "ReadableBuffer") -> int:
        """Queues `data` and sends it; returns the number of bytes taken (all of them unless
        the target stops taking bytes for ``write_timeout`` seconds)."""
        self._check_open()
        src = bytes(data)
        deadline = None if self.write_timeout is None else time.monotonic() + self.write_timeout
        done = 0
        taken = c_uint32(0)
        while True:
            if done < len(src):
                chunk = src[done:]
                self._call("TlkPipeWrite", lambda: f"write pipe {self.port}", chunk, len(chunk), 1,
                           ctypes.byref(taken))
                done += taken.value
            self._call("TlkPipeFlush", lambda: f"flush pipe {self.port}", 0, None)  # one exchange
            if done >= len(src) or (deadline is not None and time.monotonic() >= deadline):
                return done

    def flush(self) -> None:
        """Exchanges until the target has taken every queued byte; raises TlkTimeoutError when
        bytes are still queued after ``write_timeout``."""
        if self.closed or not getattr(self, "_open", False):
            return
        pending = c_uint32(0)
        self._call("TlkPipeFlush", lambda: f"flush pipe {self.port}", _ms(self.write_timeout),
                   ctypes.byref(pending))
        if pending.value:
            raise TlkTimeoutError(Result.E_RESPONSE_TIMEOUT, None,
                                  f"pipe {self.port}: {pending.value} bytes not taken")

    @property
    def in_waiting(self) -> int:
        """Bytes received and not read yet (no exchange)."""
        self._check_open()
        n = c_uint32(0)
        self._call("TlkPipeRead", "pipe buffered bytes", None, 0, 1, -1, ctypes.byref(n))
        return n.value

    @property
    def out_free(self) -> int:
        """Free space of the transmit buffer, in bytes."""
        self._check_open()
        n = c_uint32(0)
        self._call("TlkPipeWrite", "pipe free space", None, 0, 1, ctypes.byref(n))
        return n.value

    @property
    def buffer_sizes(self) -> "Tuple[int, int]":
        """The capacities of the transmit and receive buffers (their sizes less one)."""
        self._check_open()
        tx, rx = c_uint32(0), c_uint32(0)
        self._call("TlkPipeGetBufferSizes", "pipe buffer sizes", ctypes.byref(tx), ctypes.byref(rx))
        return tx.value, rx.value

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on a closed pipe")

    def close(self) -> None:
        """Sends what is queued (for at most ``write_timeout``), then closes the pipe here; the
        target is not told."""
        if self.closed:
            return
        try:
            if not self._session.closed:
                try:
                    self.flush()
                except Exception:
                    pass  # closing drops what the target did not take
                self._call("TlkPipeClose", lambda: f"close pipe {self.port}")
        finally:
            self._open = False
            super().close()

    def __repr__(self) -> str:
        return f"<tlkcom.Pipe port {self.port}{' closed' if self.closed else ''}>"


class Streams(SessionBase):
    """Pipes, application commands, target-side symbol tables and SFIO frames."""

    def pipe(self, port: int, tx_size: int = 4096, rx_size: int = 4096,
             timeout: "Optional[float]" = 1.0, write_timeout: "Optional[float]" = 1.0) -> Pipe:
        """Opens the pipe on `port` (0 to 127) with buffers of the given sizes and returns it as
        a file-like :class:`Pipe`. Raises PipeError when the port is open already or 32 pipes
        are open."""
        return Pipe(self, port, tx_size, rx_size, timeout, write_timeout)

    def pipe_info(self, index: int, selector: int = 0) -> "Tuple[int, int, int]":
        """The information of pipe `index` (V4 targets): three values whose meaning is the
        target's."""
        info = _PipeInfo()
        self._call("TlkGetPipeInfo", lambda: f"pipe information {index}", index, selector,
                   ctypes.byref(info))
        return info.value0, info.value1, info.value2

    def pipe_name(self, index: int, selector: int = 0) -> str:
        """The name of pipe `index` (V4 targets)."""
        buf = ctypes.create_string_buffer(256)
        self._call("TlkGetPipeName", lambda: f"pipe name {index}", index, selector, buf, len(buf))
        return buf.value.decode("utf-8", "replace")

    def send_app_cmd(self, code: int, args: bytes = b"") -> int:
        """Hands application command `code` (0 to 255) and its argument bytes to the target
        application, which runs it on its own time; see :meth:`app_cmd_status`."""
        check_range(code, "code", 0, 0xFF)
        data = bytes(args)
        return self._call("TlkSendAppCmd", lambda: f"application command {code}", code, len(data),
                          data or None)

    def app_cmd_status(self) -> int:
        """The status byte of the last application command (its meaning is the application's)."""
        status = c_uint8(0)
        self._call("TlkGetAppCmdStatus", "application command status", ctypes.byref(status))
        return status.value

    def app_cmd_data(self, size: int, position: int = 0) -> bytes:
        """`size` bytes of the last application command's result data from `position`."""
        check_range(size, "size", 0, 0xFFFF)
        check_range(position, "position", 0, 0xFFFF)
        buf = ctypes.create_string_buffer(max(size, 1))
        self._call("TlkGetAppCmdData", "application command data", buf if size else None, size,
                   position)
        return buf.raw[:size]

    def cancel_app_cmd(self) -> int:
        """Cancels the pending application command (legacy targets; V4 targets have no cancel
        and raise InvalidCommandError)."""
        return self._call("TlkCancelAppCmd", "cancel the application command")

    def run_app_cmd(self, code: int, args: bytes = b"", *, running: "Tuple[int, ...]" = (1, 0xFF),
                    timeout: float = 5.0, interval: float = 0.01) -> int:
        """Sends an application command and polls its status while it is one of `running`
        (the codes the application uses for "not finished yet"); returns the final status.
        Raises TlkTimeoutError when it is still running after `timeout` seconds."""
        self.send_app_cmd(code, args)
        deadline = time.monotonic() + timeout
        while True:
            status = self.app_cmd_status()
            if status not in running:
                return status
            if time.monotonic() >= deadline:
                raise TlkTimeoutError(Result.E_RESPONSE_TIMEOUT, None,
                                      f"application command {code}: still running (status {status})")
            time.sleep(interval)

    def symbol_table_info(self, index: int = 0) -> "SymbolTableInfo":
        """Where the target keeps its symbol table `index`: flags, size and address."""
        check_range(index, "index", 0, 0xFFFF)
        info = _SymbolTableInfo()
        self._call("TlkGetTargetSideSymbolInfo", lambda: f"symbol table {index}", index,
                   ctypes.byref(info))
        return SymbolTableInfo(info.flags, info.size, info.address)

    def string_length(self, address: int) -> int:
        """The length of the NUL-terminated string at target `address`."""
        n = c_uint32(0)
        self._call("TlkGetStringLength", lambda: f"string length at {address:#x}",
                   check_address(address), ctypes.byref(n))
        return n.value

    def read_string(self, address: int) -> str:
        """The string at target `address` (its length from the target, then its bytes)."""
        n = self.string_length(address)
        return self.read_mem(address, n).decode("utf-8", "replace") if n else ""

    def send_sfio_frame(self, frame: bytes) -> bool:
        """Sends an SFIO frame (1 to 254 bytes). Returns True when the response came with it,
        False when the target is still working on it ("Service is busy."); either way
        :meth:`read_sfio_response` delivers the response. Other failures are raised."""
        data = bytes(frame)
        code = self._call_raw("TlkSendSfioFrame", data or None, len(data))
        if code == Result.E_SERVICE_BUSY:
            return False
        return self._check_code(code, "send an SFIO frame") == SFIO_DELIVERED

    def read_sfio_response(self, capacity: int = SFIO_MAX_DATA) -> "Optional[bytes]":
        """The response to the last SFIO frame, or None when the target has not finished it yet
        (the library asks again at the next call). At most one exchange per call."""
        resp = _SfioResponse()
        code = self._call_raw("TlkReadSfioResponse", ctypes.byref(resp), capacity)
        if code == Result.E_SERVICE_BUSY:
            return None
        self._check_code(code, "read the SFIO response")
        return bytes(resp.data[:resp.length])

    def sfio(self, frame: bytes, timeout: float = 2.0, interval: float = 0.005) -> bytes:
        """Sends an SFIO frame and returns its response, polling while the target is busy.
        Raises TlkTimeoutError when none came within `timeout` seconds."""
        self.send_sfio_frame(frame)
        deadline = time.monotonic() + timeout
        while True:
            data = self.read_sfio_response()
            if data is not None:
                return data
            if time.monotonic() >= deadline:
                raise TlkTimeoutError(Result.E_RESPONSE_TIMEOUT, None, "SFIO response")
            time.sleep(interval)


if TYPE_CHECKING:
    class SymbolTableInfo(NamedTuple):
        """Where the target keeps a symbol table (``TlkSymbolTableInfo``)."""
        flags: int
        size: int
        address: int
else:
    def _symbol_table_info_class():
        from collections import namedtuple  # lighter to import than typing.NamedTuple

        class SymbolTableInfo(namedtuple("SymbolTableInfo", "flags size address")):
            """Where the target keeps a symbol table (``TlkSymbolTableInfo``)."""
            __slots__ = ()

        return SymbolTableInfo

    SymbolTableInfo = _symbol_table_info_class()
