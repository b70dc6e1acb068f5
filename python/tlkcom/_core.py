"""Session services of the core: detection and board information, configuration
parameters, recorder limits, variable and memory access, byte order and raw packets."""
from __future__ import annotations

import ctypes
import struct
from . import _records
from ._base import SessionBase, check_address, check_range
from . import _library
from .errors import make_error
from .values import TYPES, ValueType, value_type

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, Literal, Optional, Tuple, Type, Union, overload

    from .info import BoardInfo, Packet, RecorderLimits
    from .values import TypeSpec, Value

    Address = Union[int, str]
    IntTypeName = Literal["u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64"]
    FloatTypeName = Literal["f32", "f64"]
    #: How a type name reads: the export, the size (negated for TlkReadVar, which takes the
    #: size), the unpacker of its host-order bytes and the name.
    _ReadPlan = Tuple[Callable[..., int], int, Callable[[Any], Tuple[Any, ...]], str]


_READ_PLANS: "Dict[str, _ReadPlan]" = {}


def _read_plan(name: str) -> "Optional[_ReadPlan]":
    """The plan of type name `name` (None for what is not one), resolved against the loaded
    library on its first use and kept for the process."""
    plan = _READ_PLANS.get(name)
    if plan is None:
        t = TYPES.get(name)
        if t is None:
            return None
        lib = _library.load()
        export = {1: "TlkReadVar8", 2: "TlkReadVar16", 4: "TlkReadVar32"}.get(t.size)
        plan = (getattr(lib, export or "TlkReadVar"), t.size if export else -t.size,
                struct.Struct("=" + t.format).unpack_from, name)
        _READ_PLANS[name] = plan
    return plan


#: The largest transfer of one library call, in bytes.
MAX_TRANSFER = 0xFFFF


class Detection(SessionBase):
    """Target detection, board information and configuration parameters.

    Any service detects the target on first use; call :meth:`detect` to do it
    explicitly (again), and :meth:`info` to see what was found.
    """

    def detect(self, sync: bool = False) -> BoardInfo:
        """Detects the target (again) and returns its board information. With `sync`, first
        synchronises the line (a break and two 0x55 bytes). Raises DetectError,
        TlkTimeoutError, ... when no target answers."""
        from .info import BoardInfo
        c = _records.TlkBoardInfo()
        if sync:
            self._call("TlkLinSyncAndDetect", "sync and detect", ctypes.byref(c))
        else:
            self._call("TlkDetect", "detect", ctypes.byref(c))
        return BoardInfo._from_c(c)

    def info(self) -> BoardInfo:
        """The board information, detecting the target first when that has not happened."""
        from .info import BoardInfo
        c = _records.TlkBoardInfo()
        self._call("TlkGetInfo", "board information", ctypes.byref(c))
        return BoardInfo._from_c(c)

    def config_string(self, name: str) -> str:
        """The V4 configuration parameter `name` ("VS", "NM", "DS", "BD", ...) as text.
        Raises NotSupportedError (E_V4_ONLY) on a legacy target."""
        raw = _name(name)
        size = max(2, 511 - len(raw))  # the library's limit: size + name + 1 <= 512
        buf = ctypes.create_string_buffer(size)
        self._call("TlkGetConfigParameterString", lambda: f"configuration parameter {name!r}",
                   raw, buf, size)
        return buf.value.decode("utf-8", "replace")

    def config_u8(self, name: str) -> int:
        """The one-byte V4 configuration parameter `name` ("F1", "RC", "SC", "PC", ...)."""
        v = ctypes.c_uint8(0)
        self._call("TlkGetConfigParameterU8", lambda: f"configuration parameter {name!r}",
                   _name(name), ctypes.byref(v))
        return v.value

    def config_uint(self, name: str) -> int:
        """The integer V4 configuration parameter `name` ("MTU", "BA", ...), up to 64 bits."""
        v = ctypes.c_uint64(0)
        self._call("TlkGetConfigParameterULEB", lambda: f"configuration parameter {name!r}",
                   _name(name), ctypes.byref(v))
        return v.value

    def recorder_limits(self, instance: int = 0) -> RecorderLimits:
        """The limits of recorder `instance` (a legacy target has instance 0 only)."""
        check_range(instance, "instance", 0, 0xFFFF)
        from .info import RecorderLimits
        c = _records.TlkRecorderLimits()
        self._call("TlkGetRecorderLimits", lambda: f"recorder limits of instance {instance}",
                   instance, ctypes.byref(c))
        return RecorderLimits._from_c(c)


def _name(name: str) -> bytes:
    if not isinstance(name, str):
        raise TypeError(f"a parameter name is text, not {type(name).__name__}")
    return name.encode("utf-8")


class MemoryAccess(SessionBase):
    """Variables and memory of the running target.

    Addresses are in the target's own units: bus-width units on legacy targets
    (``info().bus_width``), bytes on V4 targets. Types are the names u8, i8,
    u16, i16, u32, i32, u64, i64, f32, f64, or a raw size of 1 to 8 bytes (an
    unsigned value). Variables are converted between target and host byte
    order; memory blocks are moved as they are.
    """

    _READ_SIZED = {1: "TlkReadVar8", 2: "TlkReadVar16", 4: "TlkReadVar32"}

    def _resolve(self, address: Address, type: Optional[TypeSpec]) -> Tuple[int, ValueType]:
        """The numeric address and the value type of `address` (a number, or a name of the
        attached ELF file) and `type` (default: the name's type, else u32)."""
        if isinstance(address, str):
            sym = self.symbol(address)
            if type is None:
                if sym.type is None or sym.type == "bool":
                    raise TypeError(f"{address} is a {sym.type_name}: give a type to read it raw")
                type = sym.type
            return sym.address, value_type(type)
        return check_address(address), value_type("u32" if type is None else type)

    if TYPE_CHECKING:
        @overload
        def read(self, address: int, type: "Optional[IntTypeName]" = None) -> int: ...
        @overload
        def read(self, address: int, type: "FloatTypeName") -> float: ...
        @overload
        def read(self, address: str, type: None = None) -> Any: ...
        @overload
        def read(self, address: Address, type: TypeSpec) -> Value: ...
        @overload
        def read(self, address: Address, type: Optional[TypeSpec] = None) -> Any: ...

    def read(self, address: Address, type: Optional[TypeSpec] = None) -> Any:
        """Reads one variable: ``read(0x1000, "f32") -> 0.25``. `type` defaults to u32.

        With an ELF file attached (:meth:`symbols`), `address` may be a name or C
        expression (``read("motor.speed")``): the type comes from the file, bit fields
        are extracted, booleans read as bool, and a struct, union or array reads as a
        dict or list of its members. A `type` given with a name reads its address raw.
        """
        if address.__class__ is int and type.__class__ is str:
            # A number and a type name: the fast path, with the plan resolved once per type
            # and the session's own buffer.
            plan = _READ_PLANS.get(type) or _read_plan(type)  # type: ignore[arg-type]
            if plan is not None and 0 <= address <= 0xFFFFFFFFFFFFFFFF:  # type: ignore[operator]
                fn, size, unpack, tname = plan
                with self._lock:
                    buf = self._read_buffer
                    if buf is None:
                        buf = self._read_buffer = ctypes.create_string_buffer(8)
                    code = fn(self._state.value, buf, address) if size > 0 else \
                        fn(self._state.value, buf, address, -size)
                    if code < 0:
                        raise make_error(code, f"read {address:#x} {tname}", self._state.value)
                    self.last_result = code
                    return unpack(buf)[0]
        if isinstance(address, str) and type is None:
            return self._read_symbol(self.symbol(address))
        addr, t = self._resolve(address, type)
        buf = ctypes.create_string_buffer(t.size)
        sized = self._READ_SIZED.get(t.size)
        op = lambda: f"read {address if isinstance(address, str) else hex(addr)} {t.name}"
        if sized:
            self._call(sized, op, buf, addr)
        else:
            self._call("TlkReadVar", op, buf, addr, t.size)
        return t.unpack(buf.raw)

    _read_buffer: "Optional[ctypes.Array[ctypes.c_char]]" = None

    def write(self, address: Address, value: Union[Value, str],
              type: Optional[TypeSpec] = None) -> int:
        """Writes one variable: ``write(0x1014, 2.5, "f32")``. `type` defaults to u32.
        Returns the result code (0, or a positive target status). Raises ValueError when the
        value does not fit the type (nothing is sent). With an ELF file attached, `address`
        may be a name (``write("signal.amplitude", 2.0)``; bit fields change only their bits).
        """
        if isinstance(address, str) and type is None:
            return self._write_symbol(self.symbol(address), value)
        addr, t = self._resolve(address, type)
        data = t.pack(value)
        return self._call("TlkWriteVar",
                          lambda: f"write {address if isinstance(address, str) else hex(addr)} {t.name}",
                          data, addr, t.size)

    def write_bits(self, address: Address, value: int, mask: int,
                   type: Optional[TypeSpec] = None) -> int:
        """Writes the bits of a variable that `mask` selects (both given as integers of the
        variable's type, default u32); the other bits keep their value on the target."""
        addr, t = self._resolve(address, type)
        if t.is_float:
            raise TypeError("bit writes need an integer type")
        unsigned = value_type(t.size)
        data = t.pack(value)
        bits = unsigned.pack(mask & ((1 << (8 * t.size)) - 1)) if isinstance(mask, int) else t.pack(mask)
        return self._call("TlkWriteVarBits", lambda: f"write bits {hex(addr)} {t.name}",
                          data, bits, addr, t.size)

    def _unit(self) -> int:
        return max(1, self.info().bus_width)

    def read_mem(self, address: int, size: int) -> bytes:
        """Reads `size` bytes of memory at `address`, as they are (no byte-order conversion).
        Blocks above 65535 bytes take several calls."""
        addr = check_address(address)
        check_range(size, "size", 0, 1 << 32)
        out = bytearray(size)
        if size == 0:
            return bytes(self._read_block(addr, 0, out, 0))
        unit = self._unit() if size > MAX_TRANSFER else 1
        chunk = MAX_TRANSFER // unit * unit
        done = 0
        while done < size:
            n = min(chunk, size - done)
            self._read_block(addr + done // unit, n, out, done)
            done += n
        return bytes(out)

    def _read_block(self, addr: int, n: int, out: bytearray, offset: int) -> bytearray:
        buf = (ctypes.c_char * max(n, 1)).from_buffer(out, offset) if n else None
        self._call("TlkReadDataMem", lambda: f"read {n} bytes at {hex(addr)}", buf, addr, n)
        return out

    def write_mem(self, address: int, data: bytes, mask: Optional[bytes] = None) -> int:
        """Writes `data` (any bytes-like object) to memory at `address`, unchanged; with `mask`
        (as long as `data`), only the bits set in the mask. Blocks above 65535 bytes take
        several calls. Returns the result of the last call (0 or a positive status)."""
        addr = check_address(address)
        src = bytes(data)
        bits = None if mask is None else bytes(mask)
        if bits is not None and len(bits) != len(src):
            raise ValueError(f"the mask has {len(bits)} bytes, the data {len(src)}")
        unit = self._unit() if len(src) > MAX_TRANSFER else 1
        chunk = MAX_TRANSFER // unit * unit
        code = 0
        done = 0
        while True:
            n = min(chunk, len(src) - done)
            piece = src[done:done + n]
            where = addr + done // unit
            op = lambda: f"write {n} bytes at {hex(where)}"
            if bits is None:
                code = self._call("TlkWriteDataMem", op, piece, where, n)
            else:
                code = self._call("TlkWriteDataMemMask", op, piece, bits[done:done + n], where, n)
            done += n
            if done >= len(src):
                return code

    def mtoh(self, data: bytes) -> bytes:
        """One value's bytes from target to host byte order (reversed for a big-endian target)."""
        return self._convert("TlkMtoH", data)

    def htom(self, data: bytes) -> bytes:
        """One value's bytes from host to target byte order (reversed for a big-endian target)."""
        return self._convert("TlkHtoM", data)

    def _convert(self, name: str, data: bytes) -> bytes:
        src = bytes(data)
        check_range(len(src), "size", 0, MAX_TRANSFER)
        buf = ctypes.create_string_buffer(src, len(src))
        self._call(name, "byte-order conversion", buf, len(src))
        return buf.raw


class PacketExchange(SessionBase):
    """Raw packets to the target, for commands the binding has no method for."""

    def send_packet(self, command: int, data: bytes = b"", response_size: int = 0,
                    feature: int = 0) -> Packet:
        """Sends legacy `command` with the payload `data` and receives up to `response_size`
        payload bytes. `feature` names the service class (0 memory and information, 1 scope,
        2 recorder, 3 application commands, 5 SFIO, 6 pipes). Command 0xBF synchronises the
        line and reads nothing. Returns the target's status (0 or positive) and the response
        buffer; a failing status is raised."""
        if not (command.__class__ is int and response_size.__class__ is int
                and feature.__class__ is int and 0 <= command <= 0xFF
                and 0 <= response_size <= MAX_TRANSFER and -0x80000000 <= feature <= 0x7FFFFFFF):
            check_range(command, "command", 0, 0xFF)  # raises the error of what is wrong
            check_range(response_size, "response_size", 0, MAX_TRANSFER)
            check_range(feature, "feature", -0x80000000, 0x7FFFFFFF)
        if data.__class__ is bytes:
            payload = data
        elif isinstance(data, int):  # bytes(n) would send n zero bytes
            raise TypeError(f"a payload is bytes, not {type(data).__name__}")
        else:
            payload = bytes(data)
        n = len(payload)
        if n > MAX_TRANSFER:
            check_range(n, "the payload size", 0, MAX_TRANSFER)
        fn = self._packet_fn
        if fn is None:
            fn = PacketExchange._packet_fn = self._function("TlkSendRecvPacket")
        with self._lock:
            # The session's response buffer, made again only for another response size.
            resp = self._packet_buffer
            if response_size and (resp is None or len(resp) != response_size):
                resp = self._packet_buffer = ctypes.create_string_buffer(response_size)
            status = fn(self._state.value, command, payload if n else None, n,
                        resp if response_size else None, response_size, feature)
            if status < 0:
                raise make_error(status, f"packet 0x{command:02X}", self._state.value)
            self.last_result = status
            return _new_packet(status, resp.raw if response_size and resp is not None else b"")

    _packet_fn: "Optional[Callable[..., int]]" = None
    _packet_buffer: "Optional[ctypes.Array[ctypes.c_char]]" = None


_Packet: "Optional[Type[Packet]]" = None


def _packet_class() -> "Type[Packet]":
    """The Packet class, imported on first use (importing the package does not need it)."""
    global _Packet
    from .info import Packet
    _Packet = Packet
    return Packet


def _new_packet(status: int, data: bytes, _new: "Callable[[Type[Packet]], Packet]" = object.__new__) -> "Packet":
    """A Packet of `status` and `data`, made as its (frozen) __init__ would make it but with its
    fields stored straight into the instance's dictionary: about half the time of __init__,
    which sets each field through object.__setattr__, on the path of every raw packet."""
    packet = _new(_Packet or _packet_class())
    fields = packet.__dict__
    fields["status"] = status
    fields["data"] = data
    return packet

