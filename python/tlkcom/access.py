"""Authentication, feature locks and the flash programmer.

Protected V4 targets accept a host after a challenge and response in which
the password never travels::

    session.authenticate("secret", level=1)

The flash programmer in the target firmware works through a command/status
variable and an I/O buffer that the target publishes; the command values are
the target's::

    fp = session.flash_programmer(cmd_status_address=0x2000F000, cmd_status_size=2,
                                  io_buffer_address=0x2000F010, io_buffer_size=256,
                                  commands={"erase": 16, "program": 32, "read": 48})
    fp.erase(0x20010000, 4096)
    fp.program(0x20010000, image, progress=lambda address, left: print(left))
    assert fp.read(0x20010000, len(image)) == image

On a tlk-sim session ``session.flash_programmer()`` takes all of this from
the board's description. The flash configuration belongs to the session; one
operation runs at a time.
"""
from __future__ import annotations

import contextlib
import ctypes
from ctypes import POINTER, c_char_p, c_int, c_int32, c_uint8, c_uint16, c_uint32, c_void_p

from . import _library
from ._base import SessionBase, check_range

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    import os
    from typing import Callable, Dict, Iterator, List, Optional, Tuple, TypedDict, Union

    from . import images

    Progress = Callable[[int, int], "Optional[bool]"]

    class FlashConfig(TypedDict):
        """The flash programmer's configuration as a session holds it (timeout in seconds)."""
        cmd_status_address: int
        cmd_status_size: int
        io_buffer_address: int
        io_buffer_size: int
        addr32: bool
        timeout: float

FEATURE_MEMORY, FEATURE_SCOPE, FEATURE_RECORDER, FEATURE_APPCMD = 0, 1, 2, 3
FEATURE_SFIO, FEATURE_PIPE = 5, 6

FPCFG_CMDSTATUS, FPCFG_IOBUFFER, FPCFG_TIMEOUT, FPCFG_PROGRESS = 0x1, 0x2, 0x4, 0x8


class _FlashProgOp(ctypes.Structure):
    _fields_ = [("command", c_uint32), ("address", c_uint32), ("length", c_uint32),
                ("writeData", c_void_p), ("readData", c_void_p)]


_PROGRESS_FN = ctypes.CFUNCTYPE(c_int, POINTER(_FlashProgOp), c_uint32, c_uint32, c_void_p)


class _FlashProgConfig(ctypes.Structure):
    _fields_ = [("validMask", c_uint32), ("cmdStatusAddress", c_uint32), ("cmdStatusSize", c_uint16),
                ("ioBufferAddress", c_uint32), ("ioBufferSize", c_uint16), ("addr32", c_uint32),
                ("timeoutMs", c_uint32), ("progressFn", _PROGRESS_FN), ("progressUserData", c_void_p)]


assert ctypes.sizeof(_FlashProgOp) == 32 and ctypes.sizeof(_FlashProgConfig) == 48

H, R = c_void_p, c_int32
_library.extend({
    "TlkAuthenticate": (R, [H, c_char_p, c_uint8, POINTER(c_uint8)]),
    "TlkLockFeature": (R, [H, c_int32]),
    "TlkAttachThread": (R, [H]),
    "TlkDetachThread": (None, [H]),
    "TlkUnlockFeature": (R, [H, c_int32]),
    "TlkFlashProgSetup": (R, [H, POINTER(_FlashProgConfig)]),
    "TlkFlashProgGetConfig": (R, [H, POINTER(_FlashProgConfig)]),
    "TlkFlashProgOperation": (R, [H, POINTER(_FlashProgOp)]),
})


class FlashProgrammer:
    """The target's flash programmer, configured for one session (see the module text).

    `progress`, where an operation takes one, is called between the commands
    of an operation as ``progress(next_address, bytes_left)``; returning False
    aborts it (FlashError E_FLASH_ABORTED), and an exception it raises aborts
    it and is raised in its place.
    """

    def __init__(self, session: SessionBase, cmd_status_address: int, io_buffer_address: int,
                 io_buffer_size: int, cmd_status_size: int = 2, addr32: bool = True,
                 timeout: float = 5.0, commands: "Optional[Dict[str, int]]" = None):
        self._session = session
        self.commands = dict(commands or {})
        c = _FlashProgConfig()
        c.validMask = FPCFG_CMDSTATUS | FPCFG_IOBUFFER | FPCFG_TIMEOUT | FPCFG_PROGRESS
        c.cmdStatusAddress = check_range(cmd_status_address, "cmd_status_address", 0, 0xFFFFFFFF)
        c.cmdStatusSize = check_range(cmd_status_size, "cmd_status_size", 0, 0xFFFF)
        c.ioBufferAddress = check_range(io_buffer_address, "io_buffer_address", 0, 0xFFFFFFFF)
        c.ioBufferSize = check_range(io_buffer_size, "io_buffer_size", 0, 0xFFFF)
        c.addr32 = 1 if addr32 else 0
        c.timeoutMs = max(1, int(round(timeout * 1000)))
        session._call("TlkFlashProgSetup", "set up the flash programmer", ctypes.byref(c))

    def config(self) -> "FlashConfig":
        """The configuration the session holds."""
        c = _FlashProgConfig()
        c.validMask = FPCFG_CMDSTATUS | FPCFG_IOBUFFER | FPCFG_TIMEOUT
        self._session._call("TlkFlashProgGetConfig", "flash programmer configuration", ctypes.byref(c))
        return {"cmd_status_address": c.cmdStatusAddress, "cmd_status_size": c.cmdStatusSize,
                "io_buffer_address": c.ioBufferAddress, "io_buffer_size": c.ioBufferSize,
                "addr32": bool(c.addr32), "timeout": c.timeoutMs / 1000}

    def _set_progress(self, fn: "Optional[ctypes._FuncPointer]") -> None:
        c = _FlashProgConfig()
        c.validMask = FPCFG_PROGRESS
        if fn is not None:
            c.progressFn = fn
        self._session._call("TlkFlashProgSetup", "set the flash progress function", ctypes.byref(c))

    def operation(self, command: "Union[int, str]", address: int, length: int = 0,
                  data: "Optional[bytes]" = None, read: bool = False,
                  progress: "Optional[Progress]" = None) -> "Optional[bytes]":
        """Runs one operation: `command` (a value, or a name of ``commands``) over `length`
        bytes from flash `address` (the length of `data` when it is given), writing `data`
        with each command and, with `read`, returning the bytes each command leaves in the
        buffer. Chunks done before a failure stay done."""
        if isinstance(command, str):
            if command not in self.commands:
                raise ValueError(f"no command value for {command!r}: give commands={{...}}")
            command = self.commands[command]
        check_range(command, "command", 0, 0xFFFFFFFF)
        check_range(address, "address", 0, 0xFFFFFFFF)
        src = None if data is None else bytes(data)
        if src is not None:
            length = len(src)
        check_range(length, "length", 0, 0xFFFFFFFF)
        out = ctypes.create_string_buffer(max(length, 1)) if read else None
        op = _FlashProgOp(command, address, length,
                          ctypes.cast(ctypes.c_char_p(src), c_void_p) if src is not None else None,
                          ctypes.cast(out, c_void_p) if out is not None else None)
        raised: "List[BaseException]" = []

        def trampoline(_op: object, next_address: int, left: int, _user: object) -> int:
            assert progress is not None
            try:
                return 0 if progress(next_address, left) is False else 1
            except BaseException as e:  # never let an exception cross the C frames
                raised.append(e)
                return 0

        fn = _PROGRESS_FN(trampoline) if progress is not None else None
        s = self._session
        with s._lock:  # the progress function is the session's until the operation ends
            self._set_progress(fn)
            try:
                code = s._call_raw("TlkFlashProgOperation", ctypes.byref(op))
            finally:
                self._set_progress(None)
        if raised:
            raise raised[0]
        s._check_code(code, lambda: f"flash command {command} at {address:#x}")
        return out.raw[:length] if out is not None else None

    def erase(self, address: int, length: int, progress: "Optional[Progress]" = None) -> None:
        """Erases `length` bytes of flash from `address` (command "erase")."""
        self.operation("erase", address, length, progress=progress)

    def program(self, address: int, data: bytes, progress: "Optional[Progress]" = None) -> None:
        """Programs `data` into flash at `address` (command "program")."""
        self.operation("program", address, data=data, progress=progress)

    def read(self, address: int, length: int, progress: "Optional[Progress]" = None) -> bytes:
        """Reads `length` bytes of flash from `address` (command "read")."""
        data = self.operation("read", address, length, read=True, progress=progress)
        assert data is not None
        return data

    def verify(self, address: int, data: bytes, progress: "Optional[Progress]" = None) -> None:
        """Has the target compare flash at `address` with `data` (command "verify"); a
        difference is the target's error code, raised as FlashError."""
        self.operation("verify", address, data=data, progress=progress)

    region: "Optional[Tuple[int, int]]" = None  # (first address in target units, size in bytes), when known
    page_size: "Optional[int]" = None           # bytes of the flash's erase unit, when known

    def program_image(self, path: "Union[str, os.PathLike[str]]", address: "Optional[int]" = None, verify: bool = True,
                      progress: "Optional[Progress]" = None) -> "images.Image":
        """Programs an ELF, Intel HEX or S-record file (or a raw binary at `address`, in
        target units): every segment checked against ``region`` before anything is erased,
        only the pages of ``page_size`` it touches erased, then each segment programmed
        and, with `verify`, verified. Raises images.ImageError before any traffic for a
        file that is malformed or not what its name says."""
        from . import images
        unit = max(1, self._session.info().bus_width) if not self._session.info().is_v4 else 1
        image = images.read_image(path, None if address is None else address * unit)
        if image.form != images.RAW and self.region is None:
            raise ValueError("the flash region is not known: set region = (start, size) first")
        segments, erase = images.plan(image, unit, self.region, self.page_size)
        for start, length in erase:
            self.erase(start, length, progress=progress)
        for start, data in segments:
            self.program(start, data, progress=progress)
        if verify:
            for start, data in segments:
                self.verify(start, data, progress=progress)
        return image

    def __repr__(self) -> str:
        return f"<tlkcom.FlashProgrammer {self.commands}>"


class Access(SessionBase):
    """Authentication, feature locks and the flash programmer."""

    def authenticate(self, password: "Union[str, bytes]", level: int = 1) -> int:
        """Proves to a V4 target that the host knows the password of access `level` (the
        levels are the target's). Returns the target's one-byte answer (0 when the target
        asks for no proof). A wrong password raises AuthenticationError
        (E_PASSWORD_INVALID); a legacy target NotSupportedError. The binding's copy of the
        password is wiped when the call ends; the library never sends or logs it."""
        check_range(level, "level", 0, 0xFF)
        raw = password.encode("utf-8") if isinstance(password, str) else bytes(password)
        if b"\0" in raw:
            raise ValueError("a password cannot contain NUL characters")
        buf = ctypes.create_string_buffer(raw, len(raw) + 1)
        del raw
        answer = c_uint8(0)
        try:
            self._call("TlkAuthenticate", lambda: f"authenticate for level {level}", buf, level,
                       ctypes.byref(answer))
        finally:
            ctypes.memset(buf, 0, len(buf))
        return answer.value

    def attach_thread(self) -> int:
        """Takes this thread's share of a plug-in session now (a plug-in session
        serves four threads at a time); 0 on a serial session. Raises the
        TlkError of "Too many threads accessing remote server." while four
        other threads hold one."""
        return self._call("TlkAttachThread", "attach this thread")

    def detach_thread(self) -> None:
        """Gives this thread's share of a plug-in session back for another
        thread; nothing on a serial session or for a thread that holds none."""
        fn = self._function("TlkDetachThread")
        with self._lock:
            fn(self._state.value)

    def lock_feature(self, feature: int) -> int:
        """Reserves a group of services (FEATURE_*) for this client of a connection shared
        through a plug-in; a serial session has nothing to lock and returns 0."""
        return self._call("TlkLockFeature", lambda: f"lock feature {feature}", feature)

    def unlock_feature(self, feature: int) -> int:
        """Releases a group of services reserved by :meth:`lock_feature`."""
        return self._call("TlkUnlockFeature", lambda: f"unlock feature {feature}", feature)

    @contextlib.contextmanager
    def feature_locked(self, feature: int) -> "Iterator[Access]":
        """``with session.feature_locked(FEATURE_RECORDER): ...`` locks, then unlocks."""
        self.lock_feature(feature)
        try:
            yield self
        finally:
            self.unlock_feature(feature)

    def flash_programmer(self, cmd_status_address: "Optional[int]" = None,
                         io_buffer_address: "Optional[int]" = None, io_buffer_size: int = 0,
                         cmd_status_size: int = 2, addr32: bool = True, timeout: float = 5.0,
                         commands: "Optional[Dict[str, int]]" = None) -> FlashProgrammer:
        """Configures the target's flash programmer and returns it. Without addresses, on a
        tlk-sim session, everything comes from the board's description."""
        if cmd_status_address is None:
            sim = getattr(self, "sim", None)
            desc = sim.describe().get("flash") if sim is not None else None
            if not desc:
                raise ValueError("give the flash programmer's addresses (the board describes none)")
            fp = FlashProgrammer(self, desc["cmdStatusAddress"], desc["ioBufferAddress"],
                                 desc["ioBufferSize"], desc["cmdStatusSize"], desc["addr32"],
                                 timeout, commands or desc.get("commands"))
            fp.region, fp.page_size = (desc["address"], desc["size"]), desc.get("pageSize")
            return fp
        if io_buffer_address is None:
            raise ValueError("give the I/O buffer's address")
        return FlashProgrammer(self, cmd_status_address, io_buffer_address, io_buffer_size,
                               cmd_status_size, addr32, timeout, commands)
