"""Serial connect strings: defaults, parsing, building, and naming a device as a COM port.

A serial connect string reads ``RS232;port=COM3;speed=115200`` with optional
timeouts in milliseconds (``tmoRI``, ``tmoRTM``, ``tmoRTC``, ``tmoWTM``,
``tmoWTC``), or names the device by its path: ``RS232;device=/dev/ttyUSB0``
(:func:`device_connect_string`, which also takes the line settings). COM
numbers name devices through the environment (``TLK_COM3=/dev/ttyUSB0``) or
the settings store; :func:`com_port_for_device` sets such a variable for a
device path, which changes the process environment: call it while no other
thread opens a port. The open functions name devices by their paths and
touch no environment.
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
           "build_rs232_connect_string", "device_connect_string", "url_connect_string",
           "com_port_for_device", "com_port_device"]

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


_PARITY = ("none", "odd", "even", "mark", "space")
_FLOW = ("none", "rtscts", "xonxoff")


def device_connect_string(device: str, baud: int = 115200, timeouts: Optional[COMMTIMEOUTS] = None, *,
                          data_bits: Optional[int] = None, parity: Optional[str] = None,
                          stop_bits: Optional[str] = None, flow: Optional[str] = None,
                          dtr: Optional[bool] = None, rts: Optional[bool] = None) -> str:
    """The connect string that names `device` by its path (``RS232;device=/dev/ttyUSB0;
    speed=115200``), with each timeout of `timeouts` that differs from its default and the
    line settings given: `data_bits` 5 to 8, `parity` one of none, odd, even, mark, space,
    `stop_bits` "1", "1.5" or "2", `flow` none, rtscts or xonxoff, `dtr` and `rts` raised
    (True) or dropped (False). No environment variable or store entry is involved.
    Raises ValueError for a relative path or a value the library would refuse."""
    if not isinstance(device, str) or not device.startswith("/") or ";" in device or "\0" in device:
        raise ValueError(f"a device is an absolute path without ';': {device!r}")
    if not isinstance(baud, int) or baud <= 0:
        raise ValueError(f"a speed is a positive number of bit/s: {baud!r}")
    parts = [f"RS232;device={device};speed={baud}"]
    if timeouts is not None:
        defaults = rs232_defaults()[1]
        for key, field in (("tmoRI", "ReadIntervalTimeout"), ("tmoRTM", "ReadTotalTimeoutMultiplier"),
                           ("tmoRTC", "ReadTotalTimeoutConstant"), ("tmoWTM", "WriteTotalTimeoutMultiplier"),
                           ("tmoWTC", "WriteTotalTimeoutConstant")):
            value = int(getattr(timeouts, field))
            if value != int(getattr(defaults, field)):
                parts.append(f"{key}={value}")
    if data_bits is not None:
        if data_bits not in (5, 6, 7, 8):
            raise ValueError(f"data bits are 5 to 8: {data_bits!r}")
        parts.append(f"databits={data_bits}")
    if parity is not None:
        if parity not in _PARITY:
            raise ValueError(f"parity is one of {', '.join(_PARITY)}: {parity!r}")
        parts.append(f"parity={parity}")
    if stop_bits is not None:
        if str(stop_bits) not in ("1", "1.5", "2"):
            raise ValueError(f"stop bits are 1, 1.5 or 2: {stop_bits!r}")
        parts.append(f"stopbits={stop_bits}")
    if flow is not None:
        if flow not in _FLOW:
            raise ValueError(f"flow control is one of {', '.join(_FLOW)}: {flow!r}")
        parts.append(f"flow={flow}")
    for name, state in (("dtr", dtr), ("rts", rts)):
        if state is not None:
            parts.append(f"{name}={'on' if state else 'off'}")
    return ";".join(parts)


def url_connect_string(url: str, baud: int = 115200) -> "Optional[str]":
    """The connect string of a serial port URL as pyserial users write them:
    ``rfc2217://host:port`` (telnet with RFC 2217: the speed set remotely) or
    ``socket://host:port`` (raw bytes), both through the remote serial plug-in; None
    for text that is no such URL. Raises ValueError for a URL without a port."""
    for scheme, rfc in (("rfc2217://", 1), ("socket://", 0)):
        if url.lower().startswith(scheme):
            rest = url[len(scheme):].split("?", 1)[0].rstrip("/")
            host, sep, port = rest.rpartition(":")
            if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536 or ";" in host:
                raise ValueError(f"a serial URL names a host and a port: {url!r}")
            host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
            return f"TCP;host={host};port={port};rfc2217={rfc};speed={baud}"
    return None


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
