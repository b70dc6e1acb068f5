#!/usr/bin/env python3
"""Benchmark of the binding's start: import, open and the first read, in fresh interpreters.

usage: bench_import.py LIBRARY TLK_SIM [RUNS] > results.json

Each run is a new interpreter (with the package's bytecode cached, as after an
installation) that imports tlkcom, opens a session on a
running tlk-sim and reads one variable (which detects the target first),
and the same steps done with bare ctypes calls. The binding's cost beyond
the exchange is the difference of the two. Prints Google Benchmark JSON,
so that scripts/bench-table shows the figures with the others.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

BINDING = r"""
import time
t0 = time.perf_counter(); c0 = time.process_time()
import tlkcom
t1 = time.perf_counter(); c1 = time.process_time()
s = tlkcom.open(CONNECT)
v = s.read(0x20000100, "u32")
t2 = time.perf_counter(); c2 = time.process_time()
s.close()
print(t1 - t0, c1 - c0, t2 - t1, c2 - c1)
"""

BARE = r"""
import time
t0 = time.perf_counter(); c0 = time.process_time()
import ctypes
lib = ctypes.CDLL(LIBRARY)
t1 = time.perf_counter(); c1 = time.process_time()
h = ctypes.c_void_p()
lib.TlkOpenComEx.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_wchar_p]
lib.TlkReadVar32.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64]
assert lib.TlkOpenComEx(ctypes.byref(h), CONNECT) >= 0
v = ctypes.c_uint32()
assert lib.TlkReadVar32(h, ctypes.byref(v), 0x20000100) >= 0
t2 = time.perf_counter(); c2 = time.process_time()
lib.TlkCloseCom.argtypes = [ctypes.c_void_p]
lib.TlkCloseCom(h)
print(t1 - t0, c1 - c0, t2 - t1, c2 - c1)
"""


def run(code, env):
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                         text=True).stdout.split()
    return [float(x) * 1000 for x in out]


def main():
    library, sim_exe = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    sim = subprocess.Popen([sim_exe, "--board", "v4"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        device = sim.stdout.readline().decode().strip()
        # Bytecode is cached as in an installed package, in a folder of its own.
        cache = tempfile.TemporaryDirectory()
        env = dict(os.environ, TLKCOM_LIBRARY=library, TLK_COM200=device, PYTHONPATH=HERE,
                   PYTHONPYCACHEPREFIX=cache.name)
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        prelude = f"CONNECT = 'RS232;port=COM200;speed=115200'\nLIBRARY = {library!r}\n"
        run(prelude + BINDING, env)  # warms the bytecode cache
        binding = [run(prelude + BINDING, env) for _ in range(runs)]
        bare = [run(prelude + BARE, env) for _ in range(runs)]
        cache.cleanup()
    finally:
        sim.terminate()
        sim.wait()

    def med(rows, i):
        return statistics.median(r[i] for r in rows)

    rows = []

    def add(name, real, cpu, **counters):
        rows.append(dict(name=name, run_type="iteration", iterations=runs, real_time=real,
                         cpu_time=cpu, time_unit="ms", **counters))

    add("Python/import_tlkcom", med(binding, 0), med(binding, 1))
    add("Python/open_and_first_read", med(binding, 2), med(binding, 3))
    add("Python/bare_ctypes_load", med(bare, 0), med(bare, 1))
    add("Python/bare_ctypes_open_and_first_read", med(bare, 2), med(bare, 3))
    overhead = (med(binding, 0) + med(binding, 2)) - (med(bare, 0) + med(bare, 2))
    overhead_cpu = (med(binding, 1) + med(binding, 3)) - (med(bare, 1) + med(bare, 3))
    add("Python/binding_beyond_exchange", overhead, overhead_cpu, budget_ms=50,
        within_budget=int(overhead < 50))
    json.dump({"benchmarks": rows}, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
