"""Scope, oscilloscope and recorder through the binding, on tlk-sim: samples are tuples, a
recorder capture of the sine matches its formula on the board's own clock, and the time
axis counts from the trigger."""
from __future__ import annotations

import math
import struct
import time

import pytest

import tlkcom
from tlkcom.sampling import Trigger


def signals(board):
    """(label, address, type) of counter, sine and the microsecond clock of each board."""
    if board == "legacy16":
        return [("counter", 0x800, "u16"), ("sine", 0x802, "i16")]
    base = 0x20000100 if board.startswith("v4") else 0x1000
    return [("counter", base, "u32"), ("sine", base + 8, "f32"), ("uptime", base + 0x20, "u64")]


def test_scope_and_oscilloscope_samples_are_tuples(session, board):
    vars_ = signals(board)
    scope = session.scope(vars_)
    first = scope.sample()
    assert isinstance(first, tuple) and len(first) == len(vars_)
    assert scope.labels == [v[0] for v in vars_]
    later = list(scope.samples(3))
    assert all(len(s) == len(vars_) for s in later)
    assert len(session.sample()) == len(vars_)  # the last scope set up, sampled again
    osc = session.oscilloscope(vars_, 0)
    counter, sine = osc.sample()[:2]
    assert isinstance(counter, int) and abs(sine) <= (1000 if board == "legacy16" else 1.0) + 1e-6
    # The scope agrees with single reads of the same (slowly moving) variable.
    amp = ("amp", vars_[0][1] + (5 if board == "legacy16" else 0x14),
           "i16" if board == "legacy16" else "f32")
    assert session.sample(amp) == (session.read(amp[1], amp[2]),)


def test_sampling_refusals(v4, legacy32):
    with pytest.raises(tlkcom.InvalidArgumentError):
        legacy32.scope([(0x1000, "u32")] * 9)       # at most 8 variables
    with pytest.raises(ValueError):
        legacy32.scope([(0x1000, 3)])                # 3-byte values cannot be sampled
    with pytest.raises(ValueError):
        legacy32.scope([])
    with pytest.raises(tlkcom.TlkError):
        v4.oscilloscope([(0x20000100, "u32")], 200)  # tlk-sim has fewer instances
    with pytest.raises(tlkcom.NotSupportedError):
        legacy32.recorder().name()


def test_recorder_capture_of_the_sine_matches_its_formula(session, board):
    """Each point is taken at its own instant of the board's clock, which the capture holds
    too: the sine of that instant is offset + amplitude * sin(2 pi f t)."""
    vars_ = signals(board)
    rec = session.recorder()
    limits = rec.limits()
    cap = rec.capture(vars_, samples=60, pretrigger=10, divisor=4, timeout=20)
    assert len(cap) == 60 and cap.labels == [v[0] for v in vars_]
    assert cap.period == pytest.approx(limits.base_time_ns * 4e-9)
    assert cap.time[10] == 0 and cap.time[0] == pytest.approx(-10 * cap.period)
    assert cap.time[59] == pytest.approx(49 * cap.period)
    if board == "legacy16":
        # 16-bit board: milliseconds and counts; the sample period is below a millisecond.
        for t_ms, s in zip(cap["counter"], cap["sine"]):
            assert abs(s - 1000 * math.sin(2 * math.pi * (t_ms + 0.5) / 1000)) <= 8
        return
    clock = list(cap["uptime"])
    step = round(cap.period * 1e6)
    assert {b - a for a, b in zip(clock, clock[1:])} == {step}
    for t_us, s in zip(clock, cap["sine"]):
        assert s == pytest.approx(math.sin(2 * math.pi * t_us / 1e6), abs=2e-5)
    rows = list(cap.rows())
    assert rows[10][0] == 0 and rows[10][2] == cap["sine"][10]


def test_recorder_trigger_places_the_crossing_at_time_zero(session, board):
    label, addr, t = signals(board)[1]
    # 10 Hz: a rising zero crossing every 0.1 s (legacy16 counts the frequency in 0.01 Hz)
    if board == "legacy16":
        session.write(0x806, 1000, "u16")
    else:
        session.write(addr + 0x10, 10.0, "f32")
    rec = session.recorder()
    # Points 0.5 ms apart: while it waits for the trigger the board keeps sampling, and a
    # slower (instrumented) simulator must still answer the status polls in time.
    divisor = max(1, 500_000 // rec.limits().base_time_ns)
    rec.setup([(label, addr, t)], samples=40, pretrigger=15, divisor=divisor,
              trigger=Trigger((label, addr, t), 0, rising=True))
    rec.start()
    assert rec.wait(timeout=20) == tlkcom.sampling.RECSTATE_PREPARED
    cap = rec.read()
    sine = list(cap[label])
    assert sine[14] < 0 <= sine[15]
    assert cap.time[15] == 0


def test_recorder_wait_says_when_the_trigger_never_came(session, board):
    label, addr, t = signals(board)[1]
    beyond = 40000 if board == "legacy16" else 10.0  # above the sine's peak
    rec = session.recorder()
    # Points 0.5 ms apart, as above: an instrumented simulator that samples at its base
    # rate while it waits for the trigger answers the status polls too late.
    divisor = max(1, 500_000 // rec.limits().base_time_ns)
    rec.setup([(label, addr, t)], samples=20, pretrigger=5, divisor=divisor,
              trigger=Trigger((label, addr, t), beyond, rising=True))
    rec.start()
    with pytest.raises(tlkcom.TlkTimeoutError) as failed:
        rec.wait(timeout=0.3)
    rec.stop()
    said = str(failed.value)
    if board.startswith("v4"):
        assert "trigger not reached within 0.3 s" in said
    else:  # a legacy target reports no triggered state
        assert "the trigger may not have come" in said
    assert f"{label} did not rise to {beyond}" in said


def test_recorder_status_info_and_stop(v4):
    rec = v4.recorder()
    rec.setup([(0x20000100, "u32")], samples=1000, divisor=1000)  # a long recording
    assert rec.name()
    rec.start()
    assert rec.status() in (2, 3)
    rec.stop()
    info = rec.info()
    assert info.point_size == 4 and info.var_count == 1


@pytest.mark.parametrize("board,points", [("v4", 1), ("legacy32", 40)])
def test_capture_holds_the_points_the_target_reported(board, points):
    """A V4 target that reports fewer points than were set up gives a shorter capture of the
    points read back, never padding; a legacy target reports no count, so all points come."""
    with tlkcom.open_sim(board=board, args=["--recorder-fault", "points=1"]) as s:
        counter = signals(board)[0]
        time.sleep(0.01)  # the board's millisecond counter is past 0
        cap = s.recorder().capture([counter], samples=40, divisor=10)
    assert len(cap) == points and len(cap["counter"]) == points
    assert cap.info.point_count == points
    assert all(v > 0 for v in cap["counter"])  # the board's counter, not zero filling


def test_columns_are_one_sequence_type_with_or_without_numpy(legacy32):
    cap = legacy32.recorder().capture([("c", 0x1000, "u32"), ("s", 0x1008, "f32")], samples=20,
                                      divisor=8)
    c, sine, t = cap["c"], cap["s"], cap.time
    assert all(isinstance(col, tlkcom.sampling.Column) for col in (c, sine, t))
    assert (c.typecode, sine.typecode, t.typecode) == ("I", "f", "d")
    assert len(c) == len(t) == 20 and isinstance(c[0], int) and isinstance(sine[0], float)
    assert c.tolist() == sorted(c) and c.max() == c[-1] and c.min() == c[0]  # milliseconds grow
    assert c[2:5] == c.tolist()[2:5] and isinstance(c[2:5], tlkcom.sampling.Column)
    assert bytes(sine) == struct.pack(f"={len(sine)}f", *sine)
    assert abs(t.mean() - sum(t) / 20) < 1e-12
    with pytest.raises(ValueError):
        c[0:0].max()
    try:
        import numpy as np
    except ImportError:
        return
    assert np.asarray(sine).dtype == np.float32 and np.asarray(sine).tolist() == sine.tolist()
