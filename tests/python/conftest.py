"""Fixtures of the binding's tests: sessions on tlk-sim boards, and a check that the run
leaves no file descriptors and no tlk-sim processes behind.

ctest runs these with TLKCOM_LIBRARY and TLK_SIM_EXE naming the build tree's
library and simulator, and the package directory on PYTHONPATH.
"""
from __future__ import annotations

import gc
import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
if str(REPO / "python") not in sys.path:
    sys.path.insert(0, str(REPO / "python"))

import tlkcom  # noqa: E402

pytest_plugins = ["pytester"]
# hil/ is a suite of its own, run with the tlkcom plugin (the python_hil entry).
collect_ignore = ["hil"]

BOARDS = ("legacy16", "legacy32", "v4", "v4-be")

# Where each board keeps its variables (see tlk-sim --list) and a free scratch area.
LAYOUT = {
    "legacy16": dict(vars=0x800, scratch=0x1000, memory_units=0x2000),
    "legacy32": dict(vars=0x1000, scratch=0x4000, memory_units=0x20000),
    "v4": dict(vars=0x20000100, scratch=0x20004000, memory_units=0x10000),
    "v4-be": dict(vars=0x20000100, scratch=0x20004000, memory_units=0x10000),
}


def open_fds() -> set:
    return {int(n) for n in os.listdir("/proc/self/fd")}


def sim_children() -> list:
    """Live tlk-sim processes started by this process."""
    found = []
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.find("(") + 1:stat.rfind(")")]
        fields = stat[stat.rfind(")") + 2:].split()
        if name == "tlk-sim" and int(fields[1]) == me and fields[0] != "Z":
            found.append(int(entry))
    return found


@pytest.fixture(scope="session", autouse=True)
def no_leaks():
    """Fails the run when it leaves file descriptors open or tlk-sim processes running."""
    tlkcom.library_path()  # the library's own descriptors are not a leak
    before = open_fds()
    yield
    gc.collect()
    leaked = sorted(open_fds() - before)
    details = {fd: os.readlink(f"/proc/self/fd/{fd}") for fd in leaked
               if os.path.exists(f"/proc/self/fd/{fd}")}
    assert not details, f"file descriptors left open: {details}"
    assert not sim_children(), f"tlk-sim processes left running: {sim_children()}"


@pytest.fixture(params=BOARDS)
def board(request) -> str:
    return request.param


@pytest.fixture
def session(board):
    with tlkcom.open_sim(board=board) as s:
        yield s


@pytest.fixture
def layout(board) -> dict:
    return LAYOUT[board]


@pytest.fixture(scope="module")
def v4():
    """One V4 session shared by a module's tests."""
    with tlkcom.open_sim(board="v4") as s:
        yield s


@pytest.fixture(scope="module")
def legacy32():
    """One legacy32 session shared by a module's tests."""
    with tlkcom.open_sim(board="legacy32") as s:
        yield s
