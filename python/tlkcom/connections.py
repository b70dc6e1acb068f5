"""Named connections: connect strings stored under a name.

A name stands for its connect string wherever one is taken, so
``tlkcom.open("bench")`` opens what was saved as ``bench``::

    tlkcom.connections.save("bench", "RS232;port=COM3;speed=115200")
    print(tlkcom.connections.names())
    with tlkcom.open("bench") as s:
        print(s.info().board_name)

Names are kept for the current user, or for the whole machine with
``machine=True`` (which needs the right to write the machine's settings).
The settings store holds them (``TLK_SETTINGS_DIR`` moves it). Module
functions; safe from any thread.
"""
from __future__ import annotations

import ctypes
from ctypes import POINTER, c_int, c_int32, c_uint32, c_wchar_p

from . import _library
from .errors import Result, TlkError, check, make_error, signed

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, List, Optional, Tuple

USER = 0     #: the current user's names (TLK_NAMEDCONN_USER)
MACHINE = 1  #: the machine's names (TLK_NAMEDCONN_MACHINE)

R = c_int32
_library.extend({
    "TlkSaveNamedConnection": (R, [c_wchar_p, c_int32, c_wchar_p]),
    "TlkLoadNamedConnection": (R, [c_wchar_p, c_int32, c_wchar_p, POINTER(c_int)]),
    "TlkDeleteNamedConnection": (R, [c_wchar_p, c_int32]),
    "TlkEnumNamedConnection": (R, [c_uint32, c_int32, c_wchar_p, POINTER(c_int)]),
    "TlkIsNamedConnection": (R, [c_wchar_p, POINTER(c_int32), c_wchar_p, POINTER(c_int)]),
})


def _fn(name: str) -> "Any":
    fn = _library.function(name)
    if fn is None:
        raise make_error(Result.E_NOTIMPL, f"the loaded library has no {name}")
    return fn


def _copy_out(fn: "Any", operation: str, *args: object) -> str:
    """A copy-out export called for the size, then for the text."""
    size = c_int(0)
    check(fn(*args, None, ctypes.byref(size)), operation)
    buf = ctypes.create_unicode_buffer(max(size.value, 1))
    n = c_int(len(buf))
    check(fn(*args, buf, ctypes.byref(n)), operation)
    return buf.value


def save(name: str, connect_string: str, machine: bool = False) -> None:
    """Stores `connect_string` under `name` (1 to 255 characters), replacing
    what was stored there in one step."""
    check(_fn("TlkSaveNamedConnection")(name, 1 if machine else 0, connect_string),
          f"save named connection {name!r}")


def load(name: str, machine: bool = False) -> str:
    """The connect string stored under `name`; TlkError when there is none."""
    return _copy_out(_fn("TlkLoadNamedConnection"), f"load named connection {name!r}", name,
                     1 if machine else 0)


def delete(name: str, machine: bool = False) -> None:
    """Removes `name`; TlkError when it is not stored."""
    check(_fn("TlkDeleteNamedConnection")(name, 1 if machine else 0),
          f"delete named connection {name!r}")


def names(machine: bool = False) -> "List[str]":
    """The stored names, in the order they were first saved."""
    fn = _fn("TlkEnumNamedConnection")
    found = []
    index = 0
    while True:
        size = c_int(0)
        hr = signed(fn(index, 1 if machine else 0, None, ctypes.byref(size)))
        if hr < 0:
            break  # past the last, or no key yet
        found.append(_copy_out(fn, "list named connections", index, 1 if machine else 0))
        index += 1
    return found


def lookup(connect_string: str) -> "Optional[Tuple[str, int]]":
    """The stored string and its scope (USER or MACHINE) when the first field
    of `connect_string` is a stored name (the user's first), else None."""
    fn = _fn("TlkIsNamedConnection")
    scope = c_int32(0)
    size = c_int(0)
    if signed(fn(connect_string, ctypes.byref(scope), None, ctypes.byref(size))) < 0:
        return None
    buf = ctypes.create_unicode_buffer(max(size.value, 1))
    n = c_int(len(buf))
    try:
        check(fn(connect_string, ctypes.byref(scope), buf, ctypes.byref(n)), "look up named connection")
    except TlkError:
        return None
    return buf.value, scope.value
