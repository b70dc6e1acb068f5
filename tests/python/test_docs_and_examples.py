"""The public surface documents itself, and the example scripts run against tlk-sim."""
from __future__ import annotations

import inspect
import subprocess
import sys

import tlkcom
from conftest import REPO


def public_members(cls):
    for name, member in inspect.getmembers(cls):
        if not name.startswith("_") and (inspect.isfunction(member) or isinstance(member, property)):
            yield name, member


def test_every_public_name_has_a_docstring_and_every_method_type_hints():
    missing = [n for n in tlkcom.__all__ if not inspect.getdoc(getattr(tlkcom, n))]
    assert not missing, f"no docstring: {missing}"
    for name, member in public_members(tlkcom.Session):
        assert inspect.getdoc(member), f"Session.{name} has no docstring"
        if inspect.isfunction(member):
            assert "return" in member.__annotations__, f"Session.{name} has no return type"
    text = inspect.getdoc(tlkcom.Session)
    assert "with tlkcom.open_sim" in text  # the manual starts with a usage example


def test_watch_example_prints_one_line_per_sample():
    out = subprocess.run([sys.executable, str(REPO / "examples" / "python" / "watch_variables.py"),
                          "--sim", "--count", "3", "--interval", "0"],
                         capture_output=True, text=True, timeout=60, check=True).stdout.splitlines()
    assert out[0].startswith("# ")
    samples = out[1:]
    assert len(samples) == 3
    assert all(line.startswith("t=") and "0x20000108:f32=" in line for line in samples)


def test_plot_example_prints_the_capture_without_matplotlib():
    if tlkcom._library.function("TlkSetupRecorder") is None:
        import pytest
        pytest.skip("the library has no recorder")
    out = subprocess.run([sys.executable, str(REPO / "examples" / "python" / "plot_recorder.py"),
                          "--sim", "--table", "--samples", "40", "--divisor", "20"],
                         capture_output=True, text=True, timeout=60, check=True).stdout.splitlines()
    assert out[0].startswith("# 40 points")
    assert out[1] == "t_s sine square"
    rows = [list(map(float, line.split())) for line in out[2:]]
    assert len(rows) == 40 and rows[10][0] == 0
