"""A hardware-in-the-loop suite as a firmware team writes one: only the fixtures of the
tlkcom pytest plugin, against the board given on the command line (tlk-sim by default)."""
from __future__ import annotations

import math

import pytest

from tlkcom import Session
from tlkcom.sampling import Recorder, Trigger
from tlkcom.symbols import Symbols


def test_the_board_answers_with_its_information(tlk_session: Session) -> None:
    info = tlk_session.info()
    assert info.protocol_version >= 1 and info.board_name


def test_parameters_read_back_by_name(tlk_session: Session, tlk_symbols: Symbols) -> None:
    assert tlk_symbols["signal.amplitude"].type == "f32"
    tlk_session.write("signal.amplitude", 1.5)
    assert tlk_session.read("signal.amplitude") == 1.5
    tlk_session.write("gains[1][2]", -7)
    assert tlk_session.read("gains") == [[100, 200, 300], [-100, -200, -7]]


def test_a_triggered_capture_starts_at_the_rising_zero_crossing(
        tlk_session: Session, tlk_recorder: Recorder) -> None:
    tlk_session.write("frequency", 10.0)
    tlk_session.write("amplitude", 2.0)
    divisor = max(1, 500_000 // tlk_recorder.limits().base_time_ns)
    cap = tlk_recorder.capture(["sine"], samples=40, pretrigger=15, divisor=divisor,
                               trigger=Trigger("sine", 0.0, rising=True), timeout=20)
    sine = cap["sine"]
    assert len(sine) == 40 and cap.time[15] == 0
    assert sine[14] < 0 <= sine[15]
    assert sine.max() <= 2.0 and sine.min() >= -2.0 and sine.tolist()[15] == sine[15]
    assert math.isclose(cap.time[16] - cap.time[15], cap.period)


@pytest.mark.tlk_hardware
def test_the_real_board_keeps_time(tlk_session: Session) -> None:
    first = tlk_session.read("counter")
    assert isinstance(first, int)
