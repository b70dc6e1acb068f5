#!/usr/bin/env python3
"""Samples per second that reach the page's WebSocket against `tlk scope` on the same line.

usage: page_sampling_bench.py TLK TLK_SIM [SECONDS] > results.json

One tlk-sim board (v4) serves one pseudo-terminal. For 1, 4 and 8 variables,
rounds alternate between `tlk scope -d PTY --interval 0` (its CSV's times give
its samples per second) and `tlk serve -d PTY` with a WebSocket client that
asks for the same variables as fast as the line allows (the sample times of
the batches it receives give the page's samples per second, the time each
batch arrives minus its samples' times the latency from a sample taken to
its point at the page). The best round of each side counts, so that a busy
machine slows both alike. Prints Google Benchmark JSON: the page's entry
carries its ratio to tlk scope (goal: at least 0.95) and the median latency
in ms (goal, drawn on the page: under 50).
"""
import csv
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web"))

from serve_page import WebSocket, next_message  # noqa: E402

# The v4 board's signal area: counter, ramp, sine, cosine, square, amplitude, frequency, offset.
VARIABLES = [(0x20000100 + 4 * i, "u32" if i == 0 else "f32") for i in range(8)]
ROUNDS = 3


def scope_rate(tlk, device, count, folder):
    out = os.path.join(folder, "scope.csv")
    items = ["0x%x:%s" % v for v in count[1]]
    subprocess.run([tlk, "scope", "-d", device, "--interval", "0", "--count", str(count[0]), "--csv", out, *items],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    with open(out, newline="") as f:
        times = [float(row[0]) for row in list(csv.reader(f))[1:]]
    return (len(times) - 1) / (times[-1] - times[0])


def page_rate(tlk, device, variables, seconds, folder):
    proc = subprocess.Popen([tlk, "serve", "--json", "--port", "0", "-d", device],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env={**os.environ, "TLK_SETTINGS_DIR": folder})
    try:
        listening = json.loads(proc.stdout.readline())
        with open(listening["tokenFile"], encoding="utf-8") as f:
            token = f.readline().strip()
        host = "127.0.0.1:%d" % listening["port"]
        ws = WebSocket(listening["port"], host, "http://" + host)
        ws.send(json.dumps({"type": "hello", "token": token}))
        assert json.loads(ws.receive()[1])["type"] == "welcome"
        ws.send(json.dumps({"type": "sample", "com": 1,
                            "variables": [{"address": a, "size": 4, "float": t == "f32"} for a, t in variables]}))
        t0 = next_message(ws, "sampling")["t0"] / 1000
        for _ in range(5):  # the first batches: the line settling
            next_message(ws, "samples")
        times, latencies = [], []
        end = time.time() + seconds
        while time.time() < end:
            batch = next_message(ws, "samples")
            arrived = time.time()
            times += batch["t"]
            latencies += [(arrived - (t0 + t)) * 1000 for t in batch["t"]]
        ws.close()
        return (len(times) - 1) / (times[-1] - times[0]), statistics.median(latencies)
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def entry(name, rate, **counters):
    return {"name": name, "run_type": "iteration", "iterations": 1, "real_time": 1e6 / rate,
            "cpu_time": 1e6 / rate, "time_unit": "us", "items_per_second": rate, **counters}


def main():
    tlk, sim_exe = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 1.5
    sim = subprocess.Popen([sim_exe, "--board", "v4"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    results = []
    try:
        device = sim.stdout.readline().decode().strip()
        with tempfile.TemporaryDirectory() as folder:
            for n in (1, 4, 8):
                variables = VARIABLES[:n]
                scope, page, latency = 0.0, 0.0, []
                for _ in range(ROUNDS):
                    scope = max(scope, scope_rate(tlk, device, (int(seconds * 25000), variables), folder))
                    rate, median = page_rate(tlk, device, variables, seconds, folder)
                    page = max(page, rate)
                    latency.append(median)
                results.append(entry("ScopeSampling/vars:%d" % n, scope))
                results.append(entry("PageSampling/vars:%d" % n, page, ratio_to_scope=page / scope,
                                     latency_ms_median=statistics.median(latency)))
    finally:
        sim.terminate()
        sim.wait(timeout=30)
    json.dump({"context": {"executable": "page_sampling_bench.py"}, "benchmarks": results}, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
