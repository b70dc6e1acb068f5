"""The handle of a session and the one way its methods call the library.

Every service family of :class:`tlkcom.Session` is a class built on
:class:`SessionBase`: it calls exports through :meth:`SessionBase._call`,
which passes the handle, records the result and raises the TlkError of a
failure. A per-session re-entrant lock makes closing wait for calls in
progress (so a handle is never used after it was freed); the library itself
serialises the calls on one session.
"""
from __future__ import annotations

import os
import threading
import weakref

from . import _library
from .errors import Result, TlkError, make_error, signed

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    from typing import TypeVar
    from typing import Any, Callable, Optional, Union

    from .info import BoardInfo, RecorderLimits
    from .sim import SimProcess
    from .symbols import Symbol, SymbolValue
    from .values import TypeSpec, Value

    Operation = Union[str, Callable[[], str]]
    Self = TypeVar("Self", bound="SessionBase")


class _Handle:
    """The library handle and what goes with it, closed exactly once (also by the finalizer)."""

    def __init__(self, handle: int, sim: "Optional[SimProcess]" = None,
                 env_name: Optional[str] = None):
        self.value: Optional[int] = handle
        self.sim = sim
        self.env_name = env_name

    def close(self) -> None:
        value, self.value = self.value, None
        if value:
            _library.load().TlkCloseCom(value)
        if self.sim is not None:
            self.sim.stop()
            if self.env_name and os.environ.get(self.env_name) == getattr(self.sim, "device", None):
                os.environ.pop(self.env_name, None)


class SessionBase:
    """The common part of every session: handle, lock, closing and the call helper."""

    #: The result code of the last library call of this session: 0, or the positive target
    #: status it carried (failures are raised, not stored here).
    last_result: int

    def __init__(self, handle: int, connect_string: str, sim: "Optional[SimProcess]" = None,
                 env_name: Optional[str] = None):
        self._state = _Handle(handle, sim, env_name)
        self._lock = threading.RLock()
        self._finalizer = weakref.finalize(self, self._state.close)
        self.connect_string = connect_string
        self.last_result = 0

    @property
    def _handle(self) -> Optional[int]:
        return self._state.value

    @property
    def handle(self) -> Optional[int]:
        """The library's session handle (an opaque number), or None once the session is closed.
        For handing to C code; do not close it there."""
        return self._state.value

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._state.value is None

    @property
    def sim(self) -> "Optional[SimProcess]":
        """The :class:`tlkcom.sim.SimProcess` this session started (open_sim), else None."""
        return self._state.sim

    def close(self) -> None:
        """Closes the session (and stops the tlk-sim it started). Safe to call more than once;
        waits for calls on the session in other threads to return first."""
        with self._lock:
            self._finalizer()

    def __enter__(self: "Self") -> "Self":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _function(self, name: str) -> "Any":
        fn = getattr(_library.load(), name, None)
        if fn is None:
            raise make_error(Result.E_NOTIMPL, f"the loaded library has no {name}")
        return fn

    def _call(self, name: str, operation: Operation, *args: object) -> int:
        """Calls export `name` with the handle and `args`; returns the result code (0 or a
        positive status) and raises the TlkError of a failure, described by `operation`
        (a text, or a function making it, so that successes format nothing)."""
        fn = self._function(name)
        with self._lock:
            code = fn(self._state.value, *args)
            if code < 0:
                raise make_error(code, operation if isinstance(operation, str) else operation(),
                                 self._state.value)
        self.last_result = int(code)
        return int(code)

    def _call_raw(self, name: str, *args: object) -> int:
        """Calls export `name` with the handle and `args` and returns its code, raising nothing."""
        fn = self._function(name)
        with self._lock:
            return int(fn(self._state.value, *args))

    def _check_code(self, code: int, operation: Operation) -> int:
        """As _call() for a code already returned by _call_raw()."""
        if code < 0:
            raise make_error(code, operation if isinstance(operation, str) else operation(),
                             self._state.value)
        self.last_result = code
        return code

    if TYPE_CHECKING:
        # Services of one family that another uses; Session has them all.
        def info(self) -> BoardInfo: ...
        def recorder_limits(self, instance: int = 0) -> RecorderLimits: ...
        def symbol(self, expression: str) -> Symbol: ...
        def read(self, address: "Union[int, str]", type: "Optional[TypeSpec]" = None) -> Any: ...
        def write(self, address: "Union[int, str]", value: "Union[Value, str]",
                  type: "Optional[TypeSpec]" = None) -> int: ...
        def write_bits(self, address: "Union[int, str]", value: int, mask: int,
                       type: "Optional[TypeSpec]" = None) -> int: ...
        def read_mem(self, address: int, size: int) -> bytes: ...
        def _read_symbol(self, sym: Symbol) -> Optional[SymbolValue]: ...
        def _write_symbol(self, sym: Symbol, value: "Union[Value, str]") -> int: ...

    def error_message(self, code: int) -> str:
        """The text of a result code as this session's transport knows it (a plug-in session
        also asks its plug-in), without its line end."""
        import ctypes
        buf = ctypes.create_string_buffer(512)
        fn = self._function("TlkGetErrorMessage2")
        with self._lock:
            n = fn(self._state.value, signed(code) & 0xFFFFFFFF, buf, len(buf))
        return buf.raw[:n].decode("utf-8", "replace").rstrip()


def check_address(address: int) -> int:
    """`address` as an unsigned 64-bit number; ValueError or TypeError otherwise."""
    if isinstance(address, bool) or not isinstance(address, int):
        try:
            address = address.__index__()
        except AttributeError:
            raise TypeError(f"an address is an integer, not {type(address).__name__}") from None
    if not 0 <= address <= 0xFFFFFFFFFFFFFFFF:
        raise ValueError(f"address {address:#x} is outside 0 to 0xFFFFFFFFFFFFFFFF")
    return address


def check_range(value: int, what: str, lo: int, hi: int) -> int:
    """`value` when it is an integer in lo..hi; ValueError or TypeError otherwise."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    if not lo <= value <= hi:
        raise ValueError(f"{what} must be {lo} to {hi}, not {value}")
    return value


__all__ = ["SessionBase", "TlkError", "check_address", "check_range"]
