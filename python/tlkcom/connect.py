"""Serial connect strings: defaults, parsing, building, and naming a device as a COM port.

A serial connect string reads ``RS232;port=COM3;speed=115200`` with optional
timeouts in milliseconds (``tmoRI``, ``tmoRTM``, ``tmoRTC``, ``tmoWTM``,
``tmoWTC``). COM numbers name devices through the environment:
``TLK_COM3=/dev/ttyUSB0``. :func:`com_port_for_device` sets such a variable
for a device path; it changes the process environment, so call it (or
:func:`tlkcom.open_serial`) while no other thread opens a port.
"""
from __future__ import annotations

import ctypes
import os
import stat
from dataclasses import dataclass

from . import _library
from ._records import COMMTIMEOUTS, DCB
from .errors import Result, check, make_error, signed

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    from typing import Optional, Tuple

__all__ = ["DCB", "COMMTIMEOUTS", "RS232Settings", "rs232_defaults", "parse_rs232_connect_string",
           "build_rs232_connect_string", "com_port_for_device", "com_port_device"]

#: COM numbers handed out for device paths start here, clear of the ports a user names by hand.
FIRST_MAPPED_COM = 100
_LAST_COM = 4096


@dataclass
class RS232Settings:
    """A parsed serial connect string: COM number (COM1 is 1), line settings and timeouts."""

    port: int
    dcb: DCB
    timeouts: COMMTIMEOUTS

    @property
    def baud(self) -> int:
        """The speed in bit/s."""
        return int(self.dcb.BaudRate)


def rs232_defaults() -> Tuple[DCB, COMMTIMEOUTS]:
    """The default line settings (9600 bit/s, 8N1) and timeouts (40, 40, 50, 40, 50 ms)."""
    dcb, tmo = DCB(), COMMTIMEOUTS()
    check(_library.load().TlkGetRS232Defaults(ctypes.byref(dcb), ctypes.byref(tmo)),
          "TlkGetRS232Defaults")
    return dcb, tmo


def parse_rs232_connect_string(text: str) -> Optional[RS232Settings]:
    """The settings of a serial connect string, or None when `text` is not one.

    Keys that are missing or do not scan keep their defaults. Raises
    InvalidArgumentError when the first field is longer than 255 characters.
    """
    port, dcb, tmo = ctypes.c_int(0), DCB(), COMMTIMEOUTS()
    code = signed(_library.load().TlkIsRS232ConnectString(text, ctypes.byref(port), ctypes.byref(dcb),
                                                         ctypes.byref(tmo)))
    if code == Result.E_FAIL:
        return None
    check(code, "parse serial connect string")
    return RS232Settings(port.value, dcb, tmo)


def build_rs232_connect_string(port: int, dcb: Optional[DCB] = None,
                               timeouts: Optional[COMMTIMEOUTS] = None, *,
                               baud: Optional[int] = None) -> str:
    """The connect string of COM`port`: ``"RS232; port=COM3;"``, then ``speed=`` when a `dcb`
    or `baud` is given, then each timeout of `timeouts` that differs from its default."""
    if baud is not None:
        if dcb is None:
            dcb = rs232_defaults()[0]
        else:
            dcb = DCB.from_buffer_copy(dcb)
        dcb.BaudRate = baud
    lib = _library.load()
    dcb_p = ctypes.byref(dcb) if dcb is not None else None
    tmo_p = ctypes.byref(timeouts) if timeouts is not None else None
    size = ctypes.c_int(0)
    check(lib.TlkBuildRS232ConnectString(port, dcb_p, tmo_p, None, ctypes.byref(size)),
          "build serial connect string")
    buf = ctypes.create_unicode_buffer(max(size.value, 1))
    n = ctypes.c_int(len(buf))
    code = check(lib.TlkBuildRS232ConnectString(port, dcb_p, tmo_p, buf, ctypes.byref(n)),
                 "build serial connect string")
    if code == Result.S_FALSE:  # cannot happen with the size the library asked for
        raise make_error(Result.E_UNEXPECTED, "build serial connect string: the text was cut")
    return buf.value


_COM_SOURCES = {1: "environment", 2: "settings", 3: "default"}


def com_port_device(port: int) -> "Tuple[str, str]":
    """The device path COM`port` names, found as an open finds it, and where the mapping came
    from: "environment" (``TLK_COM<n>``), "settings" (the settings store) or "default"
    (``/dev/ttyS<n-1>``)."""
    fn = _library.function("TlkGetComPortDevice")
    if fn is None:
        raise make_error(Result.E_NOTIMPL, "the loaded library has no TlkGetComPortDevice")
    size = 4096
    buf = ctypes.create_string_buffer(size)
    source = ctypes.c_uint32(0)
    code = check(fn(port, buf, size, ctypes.byref(source)), f"device of COM{port}")
    if code == Result.S_FALSE:
        raise make_error(Result.E_BUFFER_TOO_SMALL, f"device of COM{port}: the path was cut")
    return buf.value.decode("utf-8", "replace"), _COM_SOURCES.get(source.value, str(source.value))


def com_port_for_device(device: str) -> int:
    """The COM number under which the library reaches `device` (a path such as /dev/ttyUSB0).

    Reuses a ``TLK_COM<n>`` variable that already names the device; otherwise
    sets the first free one from COM100 on. Raises FileNotFoundError, or
    ValueError when `device` is not a character device.
    """
    st = os.stat(device)
    if not stat.S_ISCHR(st.st_mode):
        raise ValueError(f"{device} is not a serial device")
    free = 0
    for n in range(1, _LAST_COM + 1):
        value = os.environ.get(f"TLK_COM{n}")
        if value == device:
            return n
        if value is None and free == 0 and n >= FIRST_MAPPED_COM:
            free = n
    if free == 0:
        raise RuntimeError(f"no free COM number to name {device} by")
    os.environ[f"TLK_COM{free}"] = device
    return free
