"""Communication plug-ins: listing, naming, registration and plug-in connect strings.

A plug-in carries the packets of a session over another medium; a plug-in
connect string ``"NAME; PART"`` names it (a short ID such as ``TCP`` or
``LOOP``, a braced class identifier or a registered ProgID) and gives it its
part. :func:`tlkcom.open` opens such strings as it opens serial ones::

    tlkcom.plugins.register("/abs/path/libtlkloopback.so")
    for p in tlkcom.plugins.list():
        print(p.clsid, p.name, p.short_id, p.standard_strings)
    with tlkcom.open("LOOP; name=Bench") as s:
        print(s.info().board_name)

Registrations live in the settings store (``TLK_SETTINGS_DIR`` moves it).
Module functions; safe from any thread.
"""
from __future__ import annotations

import ctypes
import os
import sys
from ctypes import POINTER, c_int, c_int32, c_uint8, c_uint16, c_uint32, c_void_p, c_wchar_p

from . import _library
from .errors import Result, check, signed

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    from typing import Callable, List, Optional, Tuple, Union

    #: A plug-in: its Guid, its braced class identifier or its short ID ("TCP", "LOOP").
    PluginName = Union["Guid", str]

PLUGSTR_CLSID = 0         #: the braced class identifier
PLUGSTR_NAME = 1          #: the user type name
PLUGSTR_MRU_FIRST = 20000  #: 20000 + n: most recently used connect string n
PLUGSTR_STD_FIRST = 21000  #: 21000 + n: standard connect string n
_STORED_MAX = 1000


class Guid(ctypes.Structure):
    """A class identifier (``TlkGuid``); ``str()`` gives the braced registry form."""
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16),
                ("Data4", c_uint8 * 8)]

    @classmethod
    def parse(cls, text: str) -> "Guid":
        """A Guid from ``{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}`` (braces optional)."""
        hexs = text.strip().strip("{}").replace("-", "")
        if len(hexs) != 32:
            raise ValueError(f"not a class identifier: {text!r}")
        raw = bytes.fromhex(hexs)
        return cls(int.from_bytes(raw[0:4], "big"), int.from_bytes(raw[4:6], "big"),
                   int.from_bytes(raw[6:8], "big"), (c_uint8 * 8)(*raw[8:]))

    def __str__(self) -> str:
        d4 = bytes(self.Data4).hex().upper()
        return f"{{{self.Data1:08X}-{self.Data2:04X}-{self.Data3:04X}-{d4[:4]}-{d4[4:]}}}"

    def __repr__(self) -> str:
        return f"Guid({str(self)!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Guid) and bytes(self) == bytes(other)

    def __hash__(self) -> int:
        return hash(bytes(self))


# The enumeration's callback has the platform's standard calling convention
# (TLK_STDCALL): __stdcall on 32-bit Windows, the C one elsewhere.
if sys.platform == "win32":
    _ENUM_FN = ctypes.WINFUNCTYPE(c_int32, POINTER(Guid), ctypes.c_size_t)
else:
    _ENUM_FN = ctypes.CFUNCTYPE(c_int32, POINTER(Guid), ctypes.c_size_t)

H, R = c_void_p, c_int32
_library.extend({
    "TlkEnumPlugins": (R, [_ENUM_FN, ctypes.c_size_t]),
    "TlkGetPluginString": (R, [POINTER(Guid), c_uint32, c_wchar_p, POINTER(c_int)]),
    "TlkConfigurePlugin": (R, [c_void_p, POINTER(Guid), c_wchar_p, POINTER(c_int)]),
    "TlkIsPluginConnectString": (R, [c_wchar_p, POINTER(Guid), POINTER(c_void_p)]),
    "TlkIsPluginConnectString2": (R, [c_wchar_p, POINTER(Guid), c_wchar_p, POINTER(c_int)]),
    "TlkBuildPluginConnectString": (R, [POINTER(Guid), c_wchar_p, c_wchar_p, POINTER(c_int)]),
    "TlkPluginShortID2CLSID": (R, [c_wchar_p, c_wchar_p, POINTER(c_int)]),
    "TlkPluginCLSID2ShortID": (R, [c_wchar_p, c_wchar_p, POINTER(c_int)]),
    "TlkRegisterPlugin": (R, [c_wchar_p, c_int32, POINTER(c_uint32)]),
    "TlkUnregisterPlugin": (R, [c_wchar_p, c_int32, POINTER(c_uint32)]),
})


def _fn(name: str) -> "Callable[..., int]":
    fn: "Optional[Callable[..., int]]" = _library.function(name)
    if fn is None:
        from .errors import make_error
        raise make_error(Result.E_NOTIMPL, f"the loaded library has no {name}")
    return fn


def _copy_out(name: str, operation: str, *args: object) -> str:
    """Calls a copy-out export twice: for the size, then for the text."""
    fn = _fn(name)
    size = c_int(0)
    check(fn(*args, None, ctypes.byref(size)), operation)
    buf = ctypes.create_unicode_buffer(max(size.value, 1))
    n = c_int(len(buf))
    check(fn(*args, buf, ctypes.byref(n)), operation)
    return buf.value


def _guid(clsid: "PluginName") -> Guid:
    if isinstance(clsid, Guid):
        return clsid
    if isinstance(clsid, str):
        if not clsid.strip().startswith("{"):
            clsid = short_id_to_clsid(clsid)
        return Guid.parse(clsid)
    raise TypeError(f"a plug-in is named by a Guid, a braced class identifier or a short ID, "
                    f"not {type(clsid).__name__}")


class Plugin:
    """One plug-in as the registry knows it."""

    __slots__ = ("clsid", "name", "short_id", "recent_strings", "standard_strings")

    def __init__(self, clsid: Guid):
        self.clsid = clsid
        self.name = plugin_string(clsid, PLUGSTR_NAME)
        try:
            self.short_id: "Optional[str]" = clsid_to_short_id(clsid)
        except Exception:
            self.short_id = None
        self.recent_strings = _stored(clsid, PLUGSTR_MRU_FIRST)
        self.standard_strings = _stored(clsid, PLUGSTR_STD_FIRST)

    def __repr__(self) -> str:
        sid = f" {self.short_id}" if self.short_id else ""
        return f"<Plugin {self.clsid}{sid} {self.name!r}>"


def _stored(clsid: Guid, first: int) -> "List[str]":
    out: "List[str]" = []
    for n in range(_STORED_MAX):
        try:
            out.append(plugin_string(clsid, first + n))
        except Exception:
            break
    return out


def clsids() -> "List[Guid]":
    """The class identifiers of every plug-in: built-in first, then the user's, then the
    machine's registrations."""
    found: "List[Guid]" = []

    def visit(clsid: "ctypes._Pointer[Guid]", _user: int) -> int:
        found.append(Guid.from_buffer_copy(clsid.contents))
        return 1

    check(_fn("TlkEnumPlugins")(_ENUM_FN(visit), 0), "list the plug-ins")
    return found


def list() -> "List[Plugin]":  # noqa: A001 - the natural name inside this module
    """Every plug-in with its name, short ID and stored connect strings."""
    return [Plugin(c) for c in clsids()]


def plugin_string(clsid: "PluginName", string_id: int) -> str:
    """A string of plug-in `clsid`: PLUGSTR_CLSID, PLUGSTR_NAME, or a stored connect string
    (PLUGSTR_MRU_FIRST + n, PLUGSTR_STD_FIRST + n; TlkError when it does not exist)."""
    g = _guid(clsid)
    return _copy_out("TlkGetPluginString", "plug-in string", ctypes.byref(g), string_id)


def configure(clsid: "PluginName", connect_string: str = "", parent_window: int = 0) -> str:
    """Lets plug-in `clsid` edit `connect_string` and returns the string it makes."""
    g = _guid(clsid)
    fn = _fn("TlkConfigurePlugin")
    buf = ctypes.create_unicode_buffer(connect_string, max(len(connect_string) + 1, 4096))
    size = ctypes.c_int(len(buf))
    check(fn(parent_window or None, ctypes.byref(g), buf, ctypes.byref(size)),
          "configure the plug-in")
    return buf.value


def parse_connect_string(connect_string: str) -> "Optional[Tuple[Guid, str]]":
    """(class identifier, the plug-in's part) of a plug-in connect string, or None when
    `connect_string` names no plug-in."""
    g = Guid()
    fn = _fn("TlkIsPluginConnectString2")
    size = c_int(0)
    code = signed(fn(connect_string, ctypes.byref(g), None, ctypes.byref(size)))
    if code == Result.E_INVALIDARG:
        check(code, "parse plug-in connect string")
    if code < 0:
        return None
    buf = ctypes.create_unicode_buffer(max(size.value, 1))
    n = c_int(len(buf))
    check(fn(connect_string, ctypes.byref(g), buf, ctypes.byref(n)), "parse plug-in connect string")
    return g, buf.value


def build_connect_string(clsid: "PluginName", part: str = "") -> str:
    """``"{clsid}; PART"``."""
    g = _guid(clsid)
    return _copy_out("TlkBuildPluginConnectString", "build plug-in connect string",
                     ctypes.byref(g), part)


def short_id_to_clsid(short_id: str) -> str:
    """The braced class identifier of a short ID ("TCP", "LOOP")."""
    return _copy_out("TlkPluginShortID2CLSID", f"short ID {short_id!r}", short_id)


def clsid_to_short_id(clsid: "PluginName") -> str:
    """The short ID of a class identifier; NotSupportedError (E_NOINTERFACE) when it has none."""
    return _copy_out("TlkPluginCLSID2ShortID", "short ID", str(_guid(clsid)))


def register(module_path: str, machine: bool = False) -> int:
    """Registers every class of the plug-in module at `module_path` (made absolute) for the
    user, or the machine; returns the number of classes."""
    count = c_uint32(0)
    check(_fn("TlkRegisterPlugin")(os.path.abspath(module_path), 1 if machine else 0,
                                   ctypes.byref(count)), f"register {module_path}")
    return count.value


def unregister(target: "PluginName", machine: bool = False) -> int:
    """Removes the registration of a class (a Guid or braced identifier) or of every class of
    a module path; returns the number removed."""
    if isinstance(target, Guid):
        text = str(target)
    elif isinstance(target, str) and not target.startswith("{"):
        text = os.path.abspath(target)
    else:
        text = target
    count = c_uint32(0)
    check(_fn("TlkUnregisterPlugin")(text, 1 if machine else 0, ctypes.byref(count)),
          f"unregister {text}")
    return count.value
