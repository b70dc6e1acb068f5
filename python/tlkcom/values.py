"""Value types of variables: the names u8 ... f64 (as the tlk tool uses them) and raw sizes.

Values travel as host-order bytes, as the library's variable reads and writes
take and deliver them. Pure functions; safe from any thread.
"""
from __future__ import annotations

import struct

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    from typing import Dict, Literal, Union

    #: A type name ("u8", "i16", "f32", ...) or a raw size of 1 to 8 bytes (an unsigned value).
    TypeSpec = Union[str, int]
    #: A value of a variable.
    Value = Union[int, float]


class ValueType:
    """One variable type: its name, its size in bytes and its struct format ('' for raw sizes)."""

    __slots__ = ("name", "size", "format")

    def __init__(self, name: str, size: int, format: str):
        self.name = name
        self.size = size
        self.format = format

    def __repr__(self) -> str:
        return f"ValueType({self.name!r}, size={self.size})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, ValueType) and (self.name, self.size) == (other.name, other.size)

    def __hash__(self) -> int:
        return hash((self.name, self.size))

    @property
    def is_float(self) -> bool:
        """True for f32 and f64."""
        return self.format in ("f", "d")

    @property
    def is_signed(self) -> bool:
        """True for the signed integer types and the floats."""
        return self.format in ("b", "h", "i", "q", "f", "d")

    def unpack(self, data: bytes) -> "Value":
        """The value of `size` host-order bytes."""
        if self.format:
            return struct.unpack("=" + self.format, data)[0]  # type: ignore[no-any-return]
        return int.from_bytes(data, _HOST_ORDER, signed=False)

    def pack(self, value: "Union[Value, str]") -> bytes:
        """`value` as `size` host-order bytes. Raises TypeError (text, or a float for an integer
        type) or ValueError (out of range)."""
        if not self.is_float:
            if isinstance(value, bool) or not isinstance(value, int):
                try:
                    value = value.__index__()  # type: ignore[union-attr]  # numpy integers and the like
                except AttributeError:
                    raise TypeError(f"{self.name} needs an integer, not {type(value).__name__}") from None
            lo = -(1 << (8 * self.size - 1)) if self.is_signed else 0
            hi = (1 << (8 * self.size - (1 if self.is_signed else 0))) - 1
            if not lo <= value <= hi:
                raise ValueError(f"{value} is out of range for {self.name} ({lo} to {hi})")
            return int(value).to_bytes(self.size, _HOST_ORDER, signed=self.is_signed)
        if isinstance(value, (bytes, str)):
            raise TypeError(f"{self.name} needs a number, not {type(value).__name__}")
        try:
            return struct.pack("=" + self.format, float(value))
        except OverflowError:
            raise ValueError(f"{value} is out of range for {self.name}") from None


_HOST_ORDER: "Literal['little', 'big']" = "little" if struct.pack("=H", 1) == b"\x01\x00" else "big"

TYPES: "Dict[str, ValueType]" = {t.name: t for t in (
    ValueType("u8", 1, "B"), ValueType("i8", 1, "b"),
    ValueType("u16", 2, "H"), ValueType("i16", 2, "h"),
    ValueType("u32", 4, "I"), ValueType("i32", 4, "i"),
    ValueType("u64", 8, "Q"), ValueType("i64", 8, "q"),
    ValueType("f32", 4, "f"), ValueType("f64", 8, "d"),
)}
_RAW = {n: ValueType(f"{n} bytes", n, "") for n in range(1, 9)}
for _n in (1, 2, 4, 8):
    _RAW[_n] = TYPES[f"u{8 * _n}"]


def value_type(spec: "TypeSpec") -> ValueType:
    """The ValueType of a name ("u16") or a raw size (1 to 8; 2 is u16, 3 an unsigned 3-byte value).

    Raises ValueError for anything else, TypeError for a spec that is neither text nor integer.
    """
    if isinstance(spec, ValueType):
        return spec
    if isinstance(spec, str):
        t = TYPES.get(spec.strip().lower())
        if t is None:
            raise ValueError(f"unknown type {spec!r}: use one of {', '.join(TYPES)} or a size of 1 to 8")
        return t
    if isinstance(spec, int) and not isinstance(spec, bool):
        t = _RAW.get(spec)
        if t is None:
            raise ValueError(f"a raw size must be 1 to 8 bytes, not {spec}")
        return t
    raise TypeError(f"a type is a name such as 'u16' or a size, not {type(spec).__name__}")
