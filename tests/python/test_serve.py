"""Boards shared by `tlk serve`: a `tlk watch` process and this script read one
board at the same time through the server, each getting the right data, and
feature locks hold between them."""
from __future__ import annotations

import json
import os
import subprocess
import time

import pytest

import tlkcom

COUNTER = 0x20000100  # the v4 board's milliseconds since start
SCRATCH = 0x20004000


@pytest.fixture
def server():
    exe = os.environ.get("TLK_EXE")
    if not exe:
        pytest.skip("tlk is not built")
    proc = subprocess.Popen([exe, "serve", "--json", "--port", "0", "--sim", "v4"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        doc = json.loads(proc.stdout.readline())
        yield exe, doc["port"]
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        proc.stdout.close()


def test_watch_and_script_share_one_board(server):
    exe, port = server
    connect = f"SERVER;127.0.0.1:{port};COM1"
    watch = subprocess.Popen([exe, "watch", "-c", connect, hex(COUNTER), "--count", "20",
                              "--interval", "50ms", "--json"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with tlkcom.open(connect) as s:
        last = 0
        for i in range(60):
            pattern = bytes((i * 13 + k) & 0xFF for k in range(64))
            s.write_mem(SCRATCH, pattern)
            assert s.read_mem(SCRATCH, 64) == pattern
            now = s.read(COUNTER, "u32")
            assert now >= last
            last = now
    out, err = watch.communicate(timeout=60)
    assert watch.returncode == 0, err
    values = [json.loads(line)["values"][hex(COUNTER)] for line in out.splitlines() if line.strip()]
    assert len(values) == 20
    assert values == sorted(values) and values[-1] > values[0]  # the board's clock, in order


def test_a_lock_held_by_the_script_refuses_another_process(server):
    exe, port = server
    connect = f"SERVER;127.0.0.1:{port};COM1"
    with tlkcom.open(connect) as s:
        s.lock_feature(2)  # TLK_FEATURE_RECORDER
        probe = subprocess.run([exe, "record", "-c", connect, hex(COUNTER), "--samples", "8"],
                               capture_output=True, text=True, timeout=60)
        assert probe.returncode != 0
        assert "The feature must be locked before using it." in probe.stderr
        # Memory stays free for everyone.
        read = subprocess.run([exe, "read", "-c", connect, hex(COUNTER)], capture_output=True,
                              text=True, timeout=60)
        assert read.returncode == 0, read.stderr
