#!/usr/bin/env python3
"""Exchanges per second of the Python binding against pyserial doing the same exchange by hand.

usage: python_exchange_bench.py LIBRARY TLK_SIM [EXCHANGES] > results.json

For each case (a typed read, a raw packet) on a tlk-sim board: the bytes of
one exchange are first captured through a pseudo-terminal relay between the
binding and tlk-sim, then, on tlk-sim's own pseudo-terminal, the binding runs
EXCHANGES exchanges and pyserial, open on the same line, writes the same
request frames and reads answer frames of the captured length as many times; the same export called
bare through ctypes shows what the binding adds (wrapper_us).

Each case reads what does not change (a value the benchmark stores first, the
board information), so that every answer has the captured bytes: pyserial's
by-hand exchange reads a fixed number of bytes and does not parse the frame,
and on a live variable an answer one stuffed byte longer than the captured
one would leave that byte on the line, after which pyserial reads each answer
partly from the exchange before and overlaps two exchanges, faster than any
exchange that gets its own answer. Every answer pyserial reads is compared
with the captured one; a difference ends the run.
Short batches alternate between the two (so that a busy machine slows both
alike) and the best batch of each counts. Prints Google Benchmark JSON (one
entry per case and side, the binding's with its ratio to pyserial), so that
scripts/bench-table shows the figures with the others.
"""
import ctypes
import json
import os
import select
import subprocess
import sys
import threading
import time
import tty

import serial  # Debian python3-serial

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import tlkcom  # noqa: E402
from tlkcom import _library  # noqa: E402

BATCHES = 20


def connect_string(device):
    return f"RS232;device={device};speed=115200"


class Relay:
    """Forwards bytes between a pseudo-terminal the binding opens and tlk-sim's, recording them
    as (request, response) pairs."""

    def __init__(self, sim_device):
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.device = os.ttyname(slave)
        self._slave = slave
        self._sim = serial.Serial(sim_device, 115200, timeout=0)
        self.pairs = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        sim_fd = self._sim.fileno()
        while not self._stop:
            ready, _, _ = select.select([self.master, sim_fd], [], [], 0.05)
            for fd in ready:
                data = os.read(fd, 4096)
                if fd == self.master:
                    os.write(sim_fd, data)
                    if not self.pairs or self.pairs[-1][1]:
                        self.pairs.append([b"", b""])
                    self.pairs[-1][0] += data
                else:
                    os.write(self.master, data)
                    if self.pairs:
                        self.pairs[-1][1] += data

    def close(self):
        self._stop = True
        self._thread.join()
        self._sim.close()
        os.close(self.master)
        os.close(self._slave)


def capture(sim_device, setup, exchange):
    """The (request, response) byte pairs of one call of exchange(session), after setup(session)."""
    relay = Relay(sim_device)
    try:
        with tlkcom.open(connect_string(relay.device)) as s:
            s.info()  # detection happens here, outside the captured exchange
            setup(s)
            time.sleep(0.05)
            relay.pairs.clear()
            exchange(s)
            time.sleep(0.05)
        pairs = [(bytes(q), bytes(a)) for q, a in relay.pairs]
    finally:
        relay.close()
    if not pairs or any(not q or not a for q, a in pairs):
        raise RuntimeError(f"no complete exchange captured: {pairs!r}")
    return pairs


def rate_binding(session, exchange, n):
    t0 = time.perf_counter()
    for _ in range(n):
        exchange(session)
    return n / (time.perf_counter() - t0)


def rate_pyserial(port, pairs, n):
    write, read = port.write, port.read
    t0 = time.perf_counter()
    for _ in range(n):
        for request, response in pairs:
            write(request)
            if read(len(response)) != response:
                raise RuntimeError("pyserial: an answer differs from the captured one")
    return n / (time.perf_counter() - t0)


_BUF = ctypes.create_string_buffer(64)
CASES = [
    # (name, board, what the case stores first, the binding's exchange, the same export
    # called bare through ctypes)
    ("read u32", "legacy32", lambda s: s.write(0x3000, 0x12345678, "u32"),
     lambda s: s.read(0x3000, "u32"), lambda lib, h: lib.TlkReadVar32(h, _BUF, 0x3000)),
    ("read f32", "v4", lambda s: s.write(0x20002000, 0.25, "f32"),
     lambda s: s.read(0x20002000, "f32"), lambda lib, h: lib.TlkReadVar32(h, _BUF, 0x20002000)),
    ("send_packet 0xC0, 35 bytes", "legacy32", lambda s: None,
     lambda s: s.send_packet(0xC0, response_size=35),
     lambda lib, h: lib.TlkSendRecvPacket(h, 0xC0, None, 0, _BUF, 35, 0)),
]


def run_case(sim_exe, name, board, setup, exchange, bare, n):
    sim = subprocess.Popen([sim_exe, "--board", board], stdout=subprocess.PIPE,
                           stdin=subprocess.DEVNULL)
    try:
        device = sim.stdout.readline().decode().strip()
        pairs = capture(device, setup, exchange)
        binding, by_hand, direct = [], [], []
        batch = max(1, n // BATCHES)
        # Both open at once: only the side whose turn it is reads from the line. pyserial
        # first, so that the line keeps the settings the library gives it (its read time
        # bounds the library's blocking reads; pyserial's own settings would turn them
        # into polls), which pyserial's non-blocking reads after select do not depend on.
        with serial.Serial(device, 115200, timeout=1) as port, \
                tlkcom.open(connect_string(device)) as s:
            s.info()
            exchange(s)
            lib, h = _library.load(), s.handle
            for _ in range(BATCHES):
                binding.append(rate_binding(s, exchange, batch))
                direct.append(rate_binding(s, lambda _s: bare(lib, h), batch))
                port.reset_input_buffer()
                by_hand.append(rate_pyserial(port, pairs, batch))
    finally:
        sim.terminate()
        sim.wait()
    best_binding, best_hand, best_direct = max(binding), max(by_hand), max(direct)
    wire = sum(len(q) + len(a) for q, a in pairs)
    return [
        {"name": f"PythonExchange/{name}/binding", "run_type": "iteration", "iterations": n,
         "real_time": 1e6 / best_binding, "cpu_time": 1e6 / best_binding, "time_unit": "us",
         "items_per_second": best_binding, "ratio_to_pyserial": best_binding / best_hand,
         "wrapper_us": 1e6 / best_binding - 1e6 / best_direct, "wire_bytes": wire},
        {"name": f"PythonExchange/{name}/ctypes", "run_type": "iteration", "iterations": n,
         "real_time": 1e6 / best_direct, "cpu_time": 1e6 / best_direct, "time_unit": "us",
         "items_per_second": best_direct, "wire_bytes": wire},
        {"name": f"PythonExchange/{name}/pyserial", "run_type": "iteration", "iterations": n,
         "real_time": 1e6 / best_hand, "cpu_time": 1e6 / best_hand, "time_unit": "us",
         "items_per_second": best_hand, "wire_bytes": wire},
    ]


def main():
    os.environ["TLKCOM_LIBRARY"] = sys.argv[1]
    sim_exe = sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    results = []
    for name, board, setup, exchange, bare in CASES:
        results += run_case(sim_exe, name, board, setup, exchange, bare, n)
    json.dump({"context": {"executable": "python_exchange_bench.py"}, "benchmarks": results},
              sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
