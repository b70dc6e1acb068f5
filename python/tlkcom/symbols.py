"""Variables by name and type from a firmware's ELF file (libtlksym).

:func:`open` (or :meth:`tlkcom.Session.symbols`) reads the DWARF debug
information of an ELF file and resolves C expressions on the firmware's
variables to target addresses and types::

    with tlkcom.open_sim(board="v4") as s:
        s.symbols("build/test/sim/firmware/v4.elf")
        s.read("signal.amplitude")            # a float, typed by the ELF file
        s.write("gains[1][2]", -7)
        s.read("status.level")                # a bit field
        s.read("signal")                      # a struct as a dict of its members

libtlksym.so.1 is found through ``TLKSYM_LIBRARY``, else beside the loaded
libtlkcom (its build tree or prefix), else on the system's library path. A
Symbols object belongs to one thread at a time.
"""
from __future__ import annotations

import ctypes
from enum import IntEnum
import os
import threading
import weakref
from ctypes import POINTER, c_char, c_char_p, c_int, c_int32, c_int64, c_uint32, c_uint64, c_void_p

from . import _library
from ._base import SessionBase
from .errors import TlkError, _s, error_class

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, List, Optional, Tuple, Type, Union

    #: What ``read`` of a name returns: a number, bool or enum member for a scalar, a
    #: list for an array, a dict of the members' values for a struct or union (None for
    #: an object of a type the file's reader does not support).
    SymbolValue = Union[int, float, bool, "List[Any]", "Dict[str, Any]"]
    #: Reads pointer values for the symbols: (address, size) -> bytes in host order.
    Reader = Callable[[int, int], bytes]

    from .values import TypeSpec, Value

SONAME = "libtlksym.so.1"

# Result codes of libtlksym.
E_OPEN = _s(0x848B0001)
E_NOT_ELF = _s(0x848B0002)
E_NO_DEBUG_INFO = _s(0x848B0003)
E_BAD_DWARF = _s(0x848B0004)
E_SYNTAX = _s(0x848B0005)
E_NOT_FOUND = _s(0x848B0006)
E_AMBIGUOUS = _s(0x848B0007)
E_NO_MEMBER = _s(0x848B0008)
E_INDEX = _s(0x848B0009)
E_TYPE = _s(0x848B000A)
E_UNSUPPORTED = _s(0x848B000B)
E_NO_TARGET = _s(0x848B000C)
E_NULL_POINTER = _s(0x848B000D)
E_UNALIGNED = _s(0x848B000E)

KIND_BASE, KIND_ENUM, KIND_POINTER, KIND_STRUCT, KIND_UNION, KIND_ARRAY, KIND_UNSUPPORTED = range(1, 8)
_KIND_NAMES = {1: "base", 2: "enum", 3: "pointer", 4: "struct", 5: "union", 6: "array", 7: "unsupported"}
#: TLKSYM_VALUE_* to the binding's type names ("bool" reads as a Python bool).
VALUE_TYPES = {1: "u8", 2: "i8", 3: "u16", 4: "i16", 5: "u32", 6: "i32", 7: "u64", 8: "i64",
               9: "f32", 10: "f64", 11: "bool"}
NODE_STATIC = 0x1
NODE_UNALIGNED = 0x2


class SymbolError(TlkError):
    """A failure of libtlksym. ``.detail`` holds its explanation (such as the nearest names of
    one that is not found), when it gave one."""

    detail: str = ""

    @property
    def name(self) -> str:
        """The code's name in tlksym.h without ``TLKSYM_`` (``E_NOT_FOUND``), or its hex form."""
        for key, value in globals().items():
            if key.startswith("E_") and value == self.code:
                return key
        return super().name

    def __str__(self) -> str:
        base = super().__str__()
        return f"{base}: {self.detail}" if self.detail else base


class SymbolNotFoundError(SymbolError, LookupError):
    """No variable, member or enumerator of that name."""


class _Node(ctypes.Structure):
    _fields_ = [
        ("address", c_uint64), ("byteAddress", c_uint64), ("size", c_uint64),
        ("kind", c_uint32), ("valueType", c_uint32), ("bitOffset", c_uint32),
        ("bitWidth", c_uint32), ("count", c_uint32), ("depth", c_uint32), ("typeId", c_uint32),
        ("flags", c_uint32), ("name", c_char * 256), ("typeName", c_char * 128),
        ("file", c_char * 128),
    ]


_READ_FN = ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p, c_uint64, ctypes.c_uint16)
_WALK_FN = ctypes.CFUNCTYPE(c_int, c_void_p, POINTER(_Node))

_PROTOTYPES = {
    "TlkSymOpen": (c_int32, [c_char_p, POINTER(c_void_p)]),
    "TlkSymClose": (None, [c_void_p]),
    "TlkSymGetLastError": (c_int32, [c_void_p, c_char_p, c_uint32]),
    "TlkSymGetErrorMessage": (c_uint32, [c_int32, c_char_p, c_uint32]),
    "TlkSymSetAddressUnit": (c_int32, [c_void_p, c_uint32]),
    "TlkSymSetReader": (c_int32, [c_void_p, _READ_FN, c_void_p]),
    "TlkSymAttach": (c_int32, [c_void_p, c_void_p]),
    "TlkSymResolve": (c_int32, [c_void_p, c_char_p, POINTER(_Node)]),
    "TlkSymWalk": (c_int32, [c_void_p, c_char_p, c_uint32, _WALK_FN, c_void_p]),
    "TlkSymGetVariableCount": (c_int32, [c_void_p, POINTER(c_uint32)]),
    "TlkSymGetVariable": (c_int32, [c_void_p, c_uint32, POINTER(_Node)]),
    "TlkSymEnumName": (c_int32, [c_void_p, c_uint32, c_int64, c_char_p, c_uint32]),
    "TlkSymEnumValue": (c_int32, [c_void_p, c_uint32, c_char_p, POINTER(c_int64)]),
    "TlkSymEnumGet": (c_int32, [c_void_p, c_uint32, c_uint32, c_char_p, c_uint32, POINTER(c_int64)]),
}

_lock = threading.Lock()
_lib: "Optional[ctypes.CDLL]" = None


def _candidates() -> "List[str]":
    env = os.environ.get("TLKSYM_LIBRARY")
    if env:
        return [env]
    found = []
    tlkcom_file = _library.loaded_file()
    if tlkcom_file:
        d = os.path.dirname(tlkcom_file)
        for c in (os.path.join(d, "symbols", SONAME), os.path.join(d, SONAME)):
            if os.path.isfile(c):
                found.append(c)
    return found + [SONAME]


def load() -> ctypes.CDLL:
    """The loaded libtlksym, loading it (after libtlkcom) on first use."""
    global _lib
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is None:
            tried = []
            for path in _candidates():
                try:
                    lib = ctypes.CDLL(path)
                except OSError as e:
                    tried.append(f"{path}: {e}")
                    continue
                for name, (res, args) in _PROTOTYPES.items():
                    fn = getattr(lib, name, None)
                    if fn is not None:
                        fn.restype, fn.argtypes = res, args
                _lib = lib
                break
            else:
                raise _library.LibraryNotFoundError(
                    "cannot load libtlksym (set TLKSYM_LIBRARY to its path); tried:\n  "
                    + "\n  ".join(tried))
        return _lib


def _message(code: int) -> str:
    buf = ctypes.create_string_buffer(512)
    n: int = load().TlkSymGetErrorMessage(code, buf, len(buf))
    return buf.raw[:n].decode("utf-8", "replace").rstrip()


def _detail(handle: "Optional[int]") -> str:
    buf = ctypes.create_string_buffer(1024)
    load().TlkSymGetLastError(handle, buf, len(buf))
    return buf.value.decode("utf-8", "replace")


def _error(code: int, operation: str, handle: "Optional[int]") -> TlkError:
    code = _s(code)
    if (code & 0xFFFF0000) == (E_OPEN & 0xFFFF0000):
        cls = SymbolNotFoundError if code == E_NOT_FOUND else SymbolError
        e = cls(code, _message(code), operation)
        e.detail = _detail(handle)
        return e
    return error_class(code)(code, _message(code), operation)  # a tlkcom code from a target read


class Symbol:
    """One object of the firmware: a variable, a member or an element (``TlkSymNode``).

    ``address`` is in the target's units (what :meth:`tlkcom.Session.read` takes),
    ``byte_address`` the ELF file's. ``type`` is the binding's type name of a scalar
    ("u16", "f32", "bool"), None for aggregates.
    """

    __slots__ = ("name", "address", "byte_address", "size", "kind", "value_type", "bit_offset",
                 "bit_width", "count", "depth", "type_id", "flags", "type_name", "file")

    name: str
    address: int
    byte_address: int
    size: int
    kind: int
    value_type: int
    bit_offset: int
    bit_width: int
    count: int
    depth: int
    type_id: int
    flags: int
    type_name: str
    file: str

    def __init__(self, n: _Node):
        self.name = n.name.decode("utf-8", "replace")
        self.address = n.address
        self.byte_address = n.byteAddress
        self.size = n.size
        self.kind = n.kind
        self.value_type = n.valueType
        self.bit_offset = n.bitOffset
        self.bit_width = n.bitWidth
        self.count = n.count
        self.depth = n.depth
        self.type_id = n.typeId
        self.flags = n.flags
        self.type_name = n.typeName.decode("utf-8", "replace")
        self.file = n.file.decode("utf-8", "replace")

    @property
    def kind_name(self) -> str:
        """"base", "enum", "pointer", "struct", "union", "array" or "unsupported"."""
        return _KIND_NAMES.get(self.kind, str(self.kind))

    @property
    def type(self) -> "Optional[str]":
        """The binding's type name of a scalar's storage ("u16", "f32", "bool"), else None."""
        return VALUE_TYPES.get(self.value_type)

    @property
    def is_scalar(self) -> bool:
        """True for numbers, booleans, enums and pointers: what read() returns one value for."""
        return self.type is not None

    @property
    def is_bit_field(self) -> bool:
        """True for a bit field (read as its storage unit, then shifted and masked)."""
        return self.bit_width != 0

    def __repr__(self) -> str:
        bits = f" bits {self.bit_offset}+{self.bit_width}" if self.bit_width else ""
        return (f"<Symbol {self.name} {self.type_name} at 0x{self.address:x}"
                f" ({self.size} bytes{bits})>")


class Symbols:
    """The variables of one ELF file. Use :func:`open` or :meth:`tlkcom.Session.symbols`."""

    def __init__(self, path: "Union[str, os.PathLike[str]]",
                 session: "Optional[SessionBase]" = None):
        """Opens the ELF file at `path`; with `session`, pointers are read from its target and
        the address unit is its board's. Raises SymbolError (E_OPEN, E_NOT_ELF,
        E_NO_DEBUG_INFO, E_BAD_DWARF) with the detail."""
        lib = load()
        self.path = os.fspath(path)
        h = c_void_p(None)
        code = lib.TlkSymOpen(os.fsencode(self.path), ctypes.byref(h))
        if code < 0:
            raise _error(code, f"open {self.path}", None)
        self._h: "Optional[int]" = h.value
        self._enums: "Dict[int, Type[IntEnum]]" = {}
        self._finalizer = weakref.finalize(self, lib.TlkSymClose, self._h)
        self._session: "Optional[SessionBase]" = None
        self._reader: object = None  # the reader's C callback, kept alive while the library holds it
        if session is not None:
            self.attach(session)

    def close(self) -> None:
        """Frees the object; further calls raise SymbolError."""
        self._finalizer()
        self._h = None
        self._session = None

    def __enter__(self) -> "Symbols":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _call(self, name: str, operation: str, *args: object) -> int:
        if self._h is None:
            raise SymbolError(_s(0x8000FFFB), "the symbols are closed", operation)
        code: int = getattr(load(), name)(self._h, *args)
        if code < 0:
            raise _error(code, operation, self._h)
        return code

    def attach(self, session: "Optional[SessionBase]") -> None:
        """Reads pointers from `session`'s target and takes its address unit (None detaches)."""
        handle = None
        if session is not None:
            handle = session.handle
            if handle is None:
                raise SymbolError(_s(0x8000FFFB), None, "attach to a closed session")
        self._call("TlkSymAttach", "attach to the session", handle)
        self._session = session

    def set_address_unit(self, bytes_per_unit: int) -> None:
        """Bytes per target address unit (1 to 8), overriding the board's; 0 drops the override."""
        self._call("TlkSymSetAddressUnit", "set the address unit", bytes_per_unit)

    def set_reader(self, read: "Optional[Reader]") -> None:
        """Reads pointer values with ``read(address, size) -> bytes`` (host order) instead of a
        session; None: no target."""
        if read is None:
            self._reader = None
            self._call("TlkSymSetReader", "set the reader", ctypes.cast(0, _READ_FN), None)
            return

        fetch = read

        def trampoline(_context: "Optional[int]", dest: "Optional[int]", address: int,
                       size: int) -> int:
            try:
                data = bytes(fetch(address, size))
            except TlkError as e:
                return e.code
            except Exception:
                return _s(0x80004005)
            if len(data) != size:
                return _s(0x80000109)
            ctypes.memmove(dest or 0, data, size)
            return 0

        self._reader = _READ_FN(trampoline)  # kept alive as long as the library may call it
        self._call("TlkSymSetReader", "set the reader", self._reader, None)

    def resolve(self, expression: str) -> Symbol:
        """The object `expression` names: ``"motor"``, ``"signal.amplitude"``,
        ``"gains[1][2]"``, ``"active_signal->mode"``, ``"board_vars.c:scale"``."""
        n = _Node()
        self._call("TlkSymResolve", f"resolve {expression!r}", _text(expression), ctypes.byref(n))
        return Symbol(n)

    def __getitem__(self, expression: str) -> Symbol:
        return self.resolve(expression)

    def __contains__(self, expression: str) -> bool:
        try:
            self.resolve(expression)
        except SymbolError:
            return False
        return True

    def walk(self, expression: str, max_depth: int = 8) -> "List[Symbol]":
        """`expression` and, depth first, every member and element below it down to
        `max_depth` levels (pointers are not followed)."""
        found: "List[Symbol]" = []
        error: "List[BaseException]" = []

        def visit(_context: "Optional[int]", node: "ctypes._Pointer[_Node]") -> int:
            try:
                found.append(Symbol(node.contents))
            except BaseException as e:  # never let an exception cross the C frames
                error.append(e)
                return 1
            return 0

        fn = _WALK_FN(visit)
        self._call("TlkSymWalk", f"walk {expression!r}", _text(expression), max_depth, fn, None)
        if error:
            raise error[0]
        return found

    def variables(self) -> "List[Symbol]":
        """Every variable of the file, sorted by name."""
        count = c_uint32(0)
        self._call("TlkSymGetVariableCount", "count the variables", ctypes.byref(count))
        out: "List[Symbol]" = []
        for i in range(count.value):
            n = _Node()
            self._call("TlkSymGetVariable", f"variable {i}", i, ctypes.byref(n))
            out.append(Symbol(n))
        return out

    def enum_name(self, type_id: int, value: int) -> str:
        """The enumerator of the enum type `type_id` whose value is `value`."""
        buf = ctypes.create_string_buffer(256)
        self._call("TlkSymEnumName", f"enumerator of {value}", type_id, value, buf, len(buf))
        return buf.value.decode("utf-8", "replace")

    def enum_value(self, type_id: int, name: str) -> int:
        """The value of the enumerator `name` of the enum type `type_id`."""
        v = c_int64(0)
        self._call("TlkSymEnumValue", f"enumerator {name!r}", type_id, _text(name), ctypes.byref(v))
        return v.value

    def enum(self, type_id: int, name: "Optional[str]" = None) -> "Type[IntEnum]":
        """The enum type `type_id` of the file as an ``IntEnum`` whose members are its
        enumerators (``WAVE_SQUARE = 1``), called `name` (else ``enum_<type_id>``), made
        once per type and file."""
        made = self._enums.get(type_id)
        if made is not None:
            return made
        members: "List[Tuple[str, int]]" = []
        buf = ctypes.create_string_buffer(256)
        v = c_int64(0)
        fn = getattr(load(), "TlkSymEnumGet", None)
        if fn is None:
            raise SymbolError(_s(0x80004001), "the loaded libtlksym cannot list enumerators",
                              f"enum type {type_id}")
        while True:
            code = fn(self._h, type_id, len(members), buf, len(buf), ctypes.byref(v))
            if code == _s(0x80070057) and members:  # E_INVALIDARG: past the last one
                break
            if code < 0:
                raise _error(code, f"enumerator {len(members)} of type {type_id}", self._h)
            members.append((buf.value.decode("utf-8", "replace"), v.value))
        # The functional form with a computed name, which type checkers cannot follow.
        made_now: "Type[IntEnum]" = IntEnum(  # type: ignore[misc]
            name or f"enum_{type_id}", members)
        self._enums[type_id] = made_now
        return made_now

    def enum_of(self, sym: Symbol) -> "Type[IntEnum]":
        """The ``IntEnum`` of the enum-typed object `sym`, named after its C type."""
        words = sym.type_name.split()
        return self.enum(sym.type_id, words[-1] if words and words[-1].isidentifier() else None)

    def __repr__(self) -> str:
        return f"<tlkcom.symbols.Symbols {self.path!r}>"


def _text(s: str) -> bytes:
    if not isinstance(s, str):
        raise TypeError(f"an expression is text, not {type(s).__name__}")
    if "\0" in s:
        raise ValueError("an expression cannot contain NUL characters")
    return s.encode("utf-8")


def open(path: "Union[str, os.PathLike[str]]",  # noqa: A001 - as tlkcom.open
         session: "Optional[SessionBase]" = None) -> Symbols:
    """Opens the ELF file at `path` (see :class:`Symbols`)."""
    return Symbols(path, session)


class SymbolAccess(SessionBase):
    """Variables by name: a session with the firmware's ELF file attached reads and writes
    ``"signal.amplitude"`` as it reads and writes addresses."""

    _symbols: "Optional[Symbols]" = None

    def close(self) -> None:
        """Closes the session (and stops the tlk-sim it started, and frees its ELF file).
        Safe to call more than once; waits for calls in other threads to return first."""
        with self._lock:
            syms, self._symbols = self._symbols, None
            if syms is not None:
                syms.close()
            super().close()

    def symbols(self, path: "Optional[str]" = None) -> Symbols:
        """Opens the firmware's ELF file at `path` and attaches it to this session, so that
        read() and write() take names and expressions; without `path`, the attached file."""
        if path is None:
            if self._symbols is None:
                raise SymbolError(E_NO_TARGET, "no ELF file: call session.symbols(path) first",
                                  "symbols")
            return self._symbols
        syms = Symbols(path, self)
        old, self._symbols = self._symbols, syms
        if old is not None:
            old.close()
        return syms

    def symbol(self, expression: str) -> Symbol:
        """The object `expression` names in the attached ELF file."""
        return self.symbols().resolve(expression)

    def _read_symbol(self, sym: Symbol) -> "Optional[SymbolValue]":
        t = sym.type
        if t is None:
            return self._read_aggregate(sym)
        raw: "Value" = self.read(sym.address, _storage(sym)) \
            if t == "bool" or sym.is_bit_field else self.read(sym.address, t)
        if sym.is_bit_field:
            assert isinstance(raw, int)  # the storage of a bit field reads as an unsigned integer
            value = (raw >> sym.bit_offset) & ((1 << sym.bit_width) - 1)
            if t.startswith("i") and value >> (sym.bit_width - 1):
                value -= 1 << sym.bit_width
            raw = value
        if t == "bool":
            return bool(raw)
        if sym.kind == KIND_ENUM:
            members = self.symbols().enum_of(sym)
            try:
                return members(int(raw))
            except ValueError:
                return raw  # a value no enumerator names stays a number
        return raw

    def _read_aggregate(self, sym: Symbol) -> "Optional[SymbolValue]":
        """A struct or union as a dict of its members, an array as a list of its elements
        (None for what the walk cannot read, such as an unsupported type)."""
        nodes = self.symbols().walk(sym.name, max_depth=16)
        root: "Dict[str, Any]" = {}
        # Rebuild the tree from the depth-first walk: a stack of (depth, container).
        stack: "List[Tuple[int, Symbol, Union[List[Any], Dict[str, Any]]]]" = [(0, sym, root)]
        result: "Optional[SymbolValue]" = None
        for node in nodes:
            while len(stack) > 1 and stack[-1][0] >= node.depth and node.depth > 0:
                stack.pop()
            value: "Optional[SymbolValue]"
            if node.is_scalar:
                value = self._read_symbol(node)
            elif node.kind == KIND_ARRAY:
                value = []
            elif node.kind in (KIND_STRUCT, KIND_UNION):
                value = {}
            else:
                value = None
            if node.depth == 0:
                result = value
                if isinstance(value, (list, dict)):
                    stack = [(0, node, value)]
                continue
            parent = stack[-1][2]
            if isinstance(parent, list):
                parent.append(value)
            elif isinstance(parent, dict):
                parent[_last_part(node.name)] = value
            if isinstance(value, (list, dict)):
                stack.append((node.depth, node, value))
        return result

    def _write_symbol(self, sym: Symbol, value: "Union[Value, str]") -> int:
        t = sym.type
        if t is None:
            raise TypeError(f"{sym.name} is a {sym.kind_name}: write its members one by one")
        if sym.kind == KIND_ENUM and isinstance(value, str):
            value = self.symbols().enum_value(sym.type_id, value)
        if sym.is_bit_field:
            storage = "u%d" % (8 * sym.size)
            limit = 1 << sym.bit_width
            if isinstance(value, str):
                raise TypeError(f"the bit field {sym.name} needs an integer, not str")
            v = int(value)
            lo = -(limit >> 1) if t.startswith("i") else 0
            hi = (limit >> 1) - 1 if t.startswith("i") else limit - 1
            if not lo <= v <= hi:
                raise ValueError(f"{value} does not fit the {sym.bit_width}-bit field {sym.name}")
            mask = (limit - 1) << sym.bit_offset
            return self.write_bits(sym.address, (v << sym.bit_offset) & mask, mask, storage)
        if t == "bool":
            return self.write(sym.address, 1 if value else 0, "u%d" % (8 * sym.size))
        return self.write(sym.address, value, t)


def _storage(sym: Symbol) -> "TypeSpec":
    """The unsigned type of a scalar's storage unit (a raw size for an odd one)."""
    return "u%d" % (8 * sym.size) if sym.size in (1, 2, 4, 8) else sym.size


def _last_part(name: str) -> str:
    """"signal.amplitude" -> "amplitude"; "a->b" -> "b"."""
    for sep in ("->", "."):
        i = name.rfind(sep)
        if i >= 0 and "]" not in name[i:]:
            return name[i + len(sep):]
    return name
