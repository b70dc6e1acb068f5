"""The C records of tlkcom.h as ctypes structures, with the layouts the header fixes.

These are the wire-level records handed to the library; the public API turns
them into dataclasses. Plain data; safe from any thread.
"""
from __future__ import annotations

import ctypes
from ctypes import c_char, c_uint8, c_uint16, c_uint32, c_uint64


class TlkBoardInfo(ctypes.Structure):
    """Board information, 35 bytes packed, in host byte order."""
    _pack_ = 1
    _fields_ = [
        ("protocolVersion", c_uint8),
        ("configFlags", c_uint8),
        ("busWidth", c_uint8),
        ("infoByte3", c_uint8),
        ("infoByte4", c_uint8),
        ("commandBufferSize", c_uint8),
        ("recorderBufferSize", c_uint16),
        ("recorderTimeBase", c_uint16),
        ("boardName", c_char * 25),
    ]


class TlkRecorderLimits(ctypes.Structure):
    """Limits of one recorder instance, 24 bytes."""
    _fields_ = [
        ("baseTimeNs", c_uint64),
        ("bufferSize", c_uint32),
        ("overheadBytes", c_uint32),
        ("overheadItems", c_uint32),
    ]


class TlkOpenFailure(ctypes.Structure):
    """Why the last failed open failed."""
    _fields_ = [
        ("result", ctypes.c_int32), ("cause", c_uint32), ("osError", ctypes.c_int32),
        ("holderPid", ctypes.c_int32), ("comNumber", ctypes.c_int32), ("path", c_char * 256),
        ("group", c_char * 64), ("text", c_char * 256),
    ]


class DCB(ctypes.Structure):
    """The comm settings record of a serial port, 28 bytes, field names as in tlkcom.h."""
    _fields_ = [
        ("DCBlength", c_uint32),
        ("BaudRate", c_uint32),
        ("fBinary", c_uint32, 1),
        ("fParity", c_uint32, 1),
        ("fOutxCtsFlow", c_uint32, 1),
        ("fOutxDsrFlow", c_uint32, 1),
        ("fDtrControl", c_uint32, 2),
        ("fDsrSensitivity", c_uint32, 1),
        ("fTXContinueOnXoff", c_uint32, 1),
        ("fOutX", c_uint32, 1),
        ("fInX", c_uint32, 1),
        ("fErrorChar", c_uint32, 1),
        ("fNull", c_uint32, 1),
        ("fRtsControl", c_uint32, 2),
        ("fAbortOnError", c_uint32, 1),
        ("fDummy2", c_uint32, 17),
        ("wReserved", c_uint16),
        ("XonLim", c_uint16),
        ("XoffLim", c_uint16),
        ("ByteSize", c_uint8),
        ("Parity", c_uint8),
        ("StopBits", c_uint8),
        ("XonChar", c_char),
        ("XoffChar", c_char),
        ("ErrorChar", c_char),
        ("EofChar", c_char),
        ("EvtChar", c_char),
        ("wReserved1", c_uint16),
    ]

    def __repr__(self) -> str:
        return (f"DCB(BaudRate={self.BaudRate}, ByteSize={self.ByteSize}, "
                f"Parity={self.Parity}, StopBits={self.StopBits})")


class COMMTIMEOUTS(ctypes.Structure):
    """The comm timeouts record, milliseconds (multipliers per byte)."""
    _fields_ = [
        ("ReadIntervalTimeout", c_uint32),
        ("ReadTotalTimeoutMultiplier", c_uint32),
        ("ReadTotalTimeoutConstant", c_uint32),
        ("WriteTotalTimeoutMultiplier", c_uint32),
        ("WriteTotalTimeoutConstant", c_uint32),
    ]

    def __repr__(self) -> str:
        return ("COMMTIMEOUTS(" + ", ".join(f"{n}={getattr(self, n)}" for n, _ in self._fields_)
                + ")")


assert ctypes.sizeof(TlkBoardInfo) == 35
assert ctypes.sizeof(TlkRecorderLimits) == 24
assert ctypes.sizeof(DCB) == 28
assert ctypes.sizeof(COMMTIMEOUTS) == 20
