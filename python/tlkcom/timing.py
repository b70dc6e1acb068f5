"""Recorder timing in time: the divisor that gives a sampling period on a
board's base time, or a ValueError naming the nearest periods."""
from __future__ import annotations

import math


def divisor_for(period: float, base_time_ns: int) -> int:
    """The divisor for `period` seconds on a base time of `base_time_ns`."""
    if not period > 0:
        raise ValueError(f"period must be above 0, not {period!r}")
    if base_time_ns <= 0:
        raise ValueError("the target reports no recorder base time: give divisor=")
    exact = period * 1e9 / base_time_ns
    nearest = round(exact)
    if 1 <= nearest <= 0xFFFFFFFF and abs(exact - nearest) <= 1e-9 * exact:
        return nearest
    near = sorted({max(1, math.floor(exact)), max(1, math.ceil(exact))})
    shown = " and ".join(f"{d * base_time_ns * 1e-9:g} s (divisor {d})" for d in near)
    raise ValueError(f"no divisor gives a period of {period:g} s on a base time of {base_time_ns} ns; "
                     f"the nearest periods are {shown}")
