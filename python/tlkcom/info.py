"""Records the library reports: board information, recorder limits, raw packet answers.

Frozen dataclasses built from the C records; safe to share between threads.
"""
from __future__ import annotations

from dataclasses import dataclass

from . import _records

CFG_BIGENDIAN = 0x01       #: big-endian target
CFG_NO_SIZED_READ = 0x02   #: legacy reads avoid the sized read commands
CFG_NO_SIZED_WRITE = 0x04  #: legacy writes avoid the sized write commands
CFG_ADDR32 = 0x08          #: protocol 3 or later: use 32-bit address forms

_TIME_UNIT_NS = {3: 1, 2: 1_000, 1: 1_000_000, 0: 1_000_000_000}


@dataclass(frozen=True)
class BoardInfo:
    """What detection learned about the target (``TlkBoardInfo``), in host byte order.

    Addresses of legacy targets count in ``bus_width`` units; V4 targets
    (``protocol_version`` 4) have byte addresses and a bus width of 1.
    """

    protocol_version: int     #: driver protocol version; 0: not detected; V4 targets: 4
    config_flags: int         #: bit set of CFG_BIGENDIAN, CFG_NO_SIZED_READ, ...
    bus_width: int            #: bytes per address unit
    info_byte3: int           #: passed through from the target
    info_byte4: int           #: passed through from the target
    command_buffer_size: int  #: largest request payload in bytes
    recorder_buffer_size: int  #: legacy recorder buffer in bytes
    recorder_time_base: float  #: the recorder's base time (its fastest period) in seconds
    board_name: str           #: board description from the target
    #: the base time as the target encodes it: bits 15-14 unit (3 ns, 2 us, 1 ms, 0 s),
    #: bits 13-0 count
    recorder_time_base_code: int = 0

    @classmethod
    def _from_c(cls, c: _records.TlkBoardInfo) -> "BoardInfo":
        name = bytes(c.boardName).split(b"\0", 1)[0].decode("latin-1")
        code = int(c.recorderTimeBase)
        seconds = _period_ns(code) * 1e-9
        return cls(c.protocolVersion, c.configFlags, c.busWidth, c.infoByte3, c.infoByte4,
                   c.commandBufferSize, c.recorderBufferSize, seconds, name, code)

    @property
    def is_v4(self) -> bool:
        """True when the target speaks protocol V4."""
        return self.protocol_version >= 4

    @property
    def big_endian(self) -> bool:
        """True for a big-endian target."""
        return bool(self.config_flags & CFG_BIGENDIAN)

    @property
    def addr32(self) -> bool:
        """True when a legacy target takes 32-bit address forms (always true for V4)."""
        return self.is_v4 or (self.protocol_version >= 3 and bool(self.config_flags & CFG_ADDR32))

    @property
    def recorder_period_ns(self) -> int:
        """The recorder's base time in nanoseconds (count times its unit)."""
        return _period_ns(self.recorder_time_base_code)


def _period_ns(code: int) -> int:
    return (code & 0x3FFF) * _TIME_UNIT_NS[code >> 14]


@dataclass(frozen=True)
class RecorderLimits:
    """Limits of one recorder instance (``TlkRecorderLimits``)."""

    base_time_ns: int    #: fastest sampling period in nanoseconds
    buffer_size: int     #: recorder memory in bytes
    overhead_bytes: int  #: bytes the target keeps for itself inside buffer_size
    overhead_items: int  #: 8-byte units the target keeps for itself inside buffer_size

    @classmethod
    def _from_c(cls, c: _records.TlkRecorderLimits) -> "RecorderLimits":
        return cls(c.baseTimeNs, c.bufferSize, c.overheadBytes, c.overheadItems)


@dataclass(frozen=True)
class Packet:
    """The answer to a raw packet: the target's status as a result code (0 or positive) and
    the response buffer of the size asked for (the library does not report how many of
    these bytes the target sent)."""

    status: int
    data: bytes
