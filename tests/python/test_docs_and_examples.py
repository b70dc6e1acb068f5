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
