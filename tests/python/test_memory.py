"""Variables and memory through the binding, on every tlk-sim board."""
from __future__ import annotations

import math
import time
import struct

import pytest

import tlkcom

# (type, value) pairs that round-trip exactly; the extremes catch sign and size mistakes.
VALUES = [
    ("u8", 0xA5), ("i8", -128), ("u16", 0xBEEF), ("i16", -2), ("u32", 0xDEADBEEF),
    ("i32", -(1 << 31)), ("u64", (1 << 64) - 1), ("i64", -(1 << 63) + 5), ("f32", 1.5),
    ("f64", -math.pi), (3, 0xABCDEF), (1, 0x7F),
]


def test_variables_round_trip_in_every_type(session, layout):
    base = layout["scratch"]
    unit = session.info().bus_width
    for i, (t, v) in enumerate(VALUES):
        addr = base + i * 8 // unit
        assert session.write(addr, v, t) >= 0
        assert session.read(addr, t) == v, (t, v)


def test_variables_land_in_target_byte_order(session, layout):
    """A u32 write is stored in the target's order; the raw memory read shows it."""
    info = session.info()
    addr = layout["scratch"]
    session.write(addr, 0x11223344, "u32")
    raw = session.read_mem(addr, 4)
    assert raw == (bytes.fromhex("11223344") if info.big_endian else bytes.fromhex("44332211"))
    assert session.mtoh(raw) == struct.pack("=I", 0x11223344)
    assert session.htom(struct.pack("=I", 0x11223344)) == raw


def test_named_variables_of_the_board_move_and_follow_writes(session, layout, board):
    """counter counts milliseconds; writing the amplitude bounds the sine."""
    base = layout["vars"]
    if board == "legacy16":
        counter, sine, amplitude, bits, new_amp, slack = (base, "u16"), (base + 2, "i16"), (base + 5, "i16"), 16, 300, 1
    else:
        counter, sine, amplitude, bits, new_amp, slack = (base, "u32"), (base + 8, "f32"), (base + 0x14, "f32"), 32, 0.25, 1e-6
    first = session.read(*counter)
    session.write(amplitude[0], new_amp, amplitude[1])
    assert session.read(*amplitude) == new_amp
    samples = [session.read(*sine) for _ in range(5)]
    assert all(abs(s) <= new_amp + slack for s in samples), samples
    time.sleep(0.02)
    assert (session.read(*counter) - first) % (1 << bits) >= 20


def test_memory_blocks_round_trip_with_and_without_mask(session, layout):
    addr = layout["scratch"]
    data = bytes(range(256)) * 2
    assert session.write_mem(addr, data) >= 0
    assert session.read_mem(addr, len(data)) == data
    session.write_mem(addr, b"\xff" * 4, mask=b"\x0f\xf0\x00\xff")
    assert session.read_mem(addr, 4) == bytes([0x0F, 0xF1, 0x02, 0xFF])
    if session.info().is_v4:
        assert session.read_mem(addr, 0) == b""
    else:
        with pytest.raises(tlkcom.InvalidArgumentError) as e:  # legacy targets have no empty read
            session.read_mem(addr, 0)
        assert e.value.code == tlkcom.Result.E_SIZE


def test_write_bits_changes_only_the_masked_bits(session, layout):
    addr = layout["scratch"]
    session.write(addr, 0x1234, "u16")
    session.write_bits(addr, 0x00FF, 0x0F0F, "u16")
    assert session.read(addr, "u16") == (0x1234 & 0xF0F0) | (0x00FF & 0x0F0F)
    session.write_bits(addr, -1, 0x8000, "i16")
    assert session.read(addr, "u16") & 0x8000


def test_blocks_above_one_call_are_split(legacy32):
    """A block above 65535 bytes takes two calls of the library and arrives intact."""
    size = 0x12345
    data = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(size))
    legacy32.write_mem(0x4000, data)
    assert legacy32.read_mem(0x4000, size) == data


def test_bad_values_and_types_are_refused_before_anything_is_sent(legacy32):
    cases = [
        (lambda: legacy32.write(0x4000, 256, "u8"), ValueError),
        (lambda: legacy32.write(0x4000, -1, "u32"), ValueError),
        (lambda: legacy32.write(0x4000, 1.5, "i32"), TypeError),
        (lambda: legacy32.write(0x4000, 1e300, "f32"), ValueError),
        (lambda: legacy32.write(0x4000, "1", "f64"), TypeError),
        (lambda: legacy32.read(0x4000, "u128"), ValueError),
        (lambda: legacy32.read(0x4000, 9), ValueError),
        (lambda: legacy32.read(-1, "u8"), ValueError),
        (lambda: legacy32.read(1 << 64, "u8"), ValueError),
        (lambda: legacy32.read(16384.0, "u8"), TypeError),
        (lambda: legacy32.write_mem(0x4000, b"ab", mask=b"a"), ValueError),
        (lambda: legacy32.write_bits(0x4000, 1.0, 1, "f32"), TypeError),
    ]
    for call, error in cases:
        with pytest.raises(error):
            call()


def test_failures_of_the_target_raise_mapped_errors(session, layout, board):
    """Reading past the end of memory is refused by the target (0x85); the memory before it
    stays readable afterwards."""
    end = layout["memory_units"] + (0x20000000 if board.startswith("v4") else 0)
    with pytest.raises(tlkcom.InvalidArgumentError) as e:
        session.read_mem(end - 1, 8)
    assert e.value.code == tlkcom.Result.E_INVALID_BUFFER
    assert e.value.message == "Invalid buffer specified."
    assert len(session.read_mem(end - 2, 2 * session.info().bus_width)) == 2 * session.info().bus_width


def test_threads_share_one_session(legacy32):
    """Calls from several threads are serialised; each sees its own variable's value."""
    import threading
    patterns = [0x11111111 * (k + 1) for k in range(4)]
    for k, p in enumerate(patterns):
        legacy32.write(0x4000 + 4 * k, p, "u32")
    bad = []

    def reader(k):
        for _ in range(50):
            v = legacy32.read(0x4000 + 4 * k, "u32")
            if v != patterns[k]:
                bad.append((k, v))

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == []
