"""The page's WebSocket protocol against tlk serve in front of tlk-sim:
names from the firmware (the symbols tree, sampling and writes by path),
the history's decimation, CSV streams, recorder captures, layouts, and bad
requests, each checked on the far side (tlk read, the CSV file, the layout
file)."""

import csv
import json
import os
import resource
import signal
import subprocess
import time

import pytest

from serve_page import ServePage, WebSocket, admitted, next_message, request, tlk_through


def sim(*args):
    out = subprocess.run([os.environ["TLK_SIM_EXE"], *args], capture_output=True, text=True, timeout=30, check=True)
    return out.stdout


def firmware(board):
    return sim("--firmware", "--board", board).strip()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("page")
    s = ServePage("--csv-dir", str(folder), "--layout", str(folder / "layout.json"))
    s.folder = folder
    yield s
    s.stop()


def nodes(tree):
    for node in tree:
        yield node
        yield from nodes(node.get("children", []))


def sample_batches(ws, count):
    """The next `count` batches of samples."""
    return [next_message(ws, "samples") for _ in range(count)]


@pytest.mark.parametrize("board,expected_unit", [("v4", 1), ("legacy16", 2)])
def test_symbols_tree_has_the_boards_variables_at_their_addresses(board, expected_unit):
    s = ServePage(board=board)
    try:
        ws = admitted(s)
        assert ws.welcome["boards"][0]["symbols"] is True
        answer = request(ws, "symbols", com=1, id="tree")
        assert answer["id"] == "tree" and answer["file"] == os.path.basename(firmware(board))
        by_path = {n["path"]: n for n in nodes(answer["variables"])}
        # tlk-sim lists its variables at their target addresses (address units).
        listed = json.loads(sim("--list", "--json", "--board", board))
        for var in listed:
            if var["name"] in by_path:
                assert by_path[var["name"]]["address"] == var["address"], var["name"]
        assert {"counter", "signal.mode", "status.level", "gains[1][2]"} <= set(by_path)
        mode = by_path["signal.mode"]
        assert mode["kind"] == "enum" and {"name": "WAVE_SQUARE", "value": 1} in mode["enumerators"]
        level = by_path["status.level"]
        assert level["kind"] == "bitfield" and level["bitWidth"] == 4 and level["bitOffset"] == 3
        assert [c["name"] for c in by_path["gains"]["children"]] == ["[0]", "[1]"]
        assert by_path["signal"]["kind"] == "struct" and by_path["board_id"]["kind"] == "union"
        # Sampled by path through the board's own scope (the legacy one on a 16-bit board).
        request(ws, "sample", "sampling", com=1, variables=[{"path": "gains[1][2]"}, {"path": "counter"}])
        batch = next(b for b in sample_batches(ws, 5) if len(b["t"]) > 1)
        assert set(batch["v"][0]) == {tlk_through(s, "read", "gains[1][2]", "--elf", firmware(board))["value"]}
        counter = batch["v"][1]
        assert all((b - a) % 65536 < 1000 for a, b in zip(counter, counter[1:]))  # milliseconds, in order
        ws.close()
        # By now the board has told what it is.
        described = admitted(s).welcome["boards"][0]["board"]
        assert (described["protocol"] == "v4") == (board == "v4") and described["busWidth"] == expected_unit
    finally:
        s.stop()


def test_sampling_by_path_gives_what_tlk_read_gives(server):
    ws = admitted(server)
    for path, value in [("gains[1][2]", -321), ("signal.amplitude", 2.5), ("signal.mode", "WAVE_RAMP"),
                        ("status.errors", 171)]:
        written = request(ws, "write", "written", com=1, path=path, value=value)
        assert written["result"] >= 0, written
    paths = ["gains[1][2]", "signal.amplitude", "signal.mode", "status.errors", "board_vars.c:scale", "board_id.half[1]"]
    sampling = request(ws, "sample", "sampling", com=1, variables=[{"path": p} for p in paths])
    assert [v["path"] for v in sampling["variables"]] == paths
    assert sampling["t0"] / 1000 == pytest.approx(time.time(), abs=60)
    batch = next(b for b in sample_batches(ws, 5) if b["t"])
    request(ws, "sample", "sampling", com=1, variables=[])
    sampled = [column[-1] for column in batch["v"]]
    assert sampled[:4] == [-321, 2.5, 2, 171]
    elf = firmware("v4")
    for path, got in zip(paths, sampled):
        read = tlk_through(server, "read", path, "--elf", elf)["value"]
        assert got == (2 if read == "WAVE_RAMP" else read), path
    ws.close()


def test_enum_and_bit_field_writes_reach_the_target(server):
    ws = admitted(server)
    elf = firmware("v4")
    ready = tlk_through(server, "read", "status.ready", "--elf", elf)["value"]
    assert request(ws, "write", "written", com=1, path="signal.mode", value="WAVE_SQUARE")["value"] == 1
    assert request(ws, "write", "written", com=1, path="status.errors", value=0x5A)["value"] == 0x5A
    assert request(ws, "write", "written", com=1, path="status.fault", value=1)["result"] >= 0
    read = lambda path: tlk_through(server, "read", path, "--elf", elf)
    assert read("signal.mode")["enum"] == "WAVE_SQUARE"
    assert read("status.errors")["value"] == 0x5A
    assert read("status.fault")["value"] == 1
    assert read("status.ready")["value"] == ready  # the bits beside the field stay
    request(ws, "write", "written", com=1, path="status.fault", value=0)
    ws.close()


def test_history_buckets_are_the_min_and_max_of_the_raw_points(server):
    ws = admitted(server)
    request(ws, "sample", "sampling", com=1, variables=[{"path": "counter"}, {"path": "sine"}])
    sample_batches(ws, 10)
    raw = request(ws, "history", com=1, **{"from": 0, "to": 1000, "raw": True})
    t, (counter, sine) = raw["t"], raw["v"]
    assert raw["count"] == len(t) == len(counter) > 100 and t == sorted(t)
    start, end = t[0], t[-1]
    for points in (1, 7, 500):
        h = request(ws, "history", com=1, **{"from": start, "to": end, "points": points})
        width = (end - start) / points
        expected = {}
        for i, x in enumerate(t):
            # A point belongs to the first bucket whose end (start + width * (b + 1)) lies beyond it;
            # the quotient alone can land a point on a boundary one bucket off.
            b = min(int((x - start) / width), points - 1)
            while b > 0 and x < start + width * b:
                b -= 1
            while b < points - 1 and x >= start + width * (b + 1):
                b += 1
            lo, hi = expected.get(b, ([counter[i], sine[i]], [counter[i], sine[i]]))
            expected[b] = ([min(lo[0], counter[i]), min(lo[1], sine[i])], [max(hi[0], counter[i]), max(hi[1], sine[i])])
        assert h["count"] == len(t)
        assert len(h["t"]) == len(expected)
        for k, b in enumerate(sorted(expected)):
            assert h["t"][k] == pytest.approx(start + b * width)
            assert [h["min"][0][k], h["min"][1][k]] == expected[b][0]
            assert [h["max"][0][k], h["max"][1][k]] == expected[b][1]
    # A ring of 100 points keeps the newest 100.
    request(ws, "sample", "sampling", com=1, history=100, variables=[{"path": "counter"}])
    newest = sample_batches(ws, 3)[-1]
    kept = request(ws, "history", com=1, **{"from": 0, "to": 1e6, "raw": True})
    assert len(kept["t"]) == 100 and kept["t"][-1] >= newest["t"][-1]
    request(ws, "sample", "sampling", com=1, variables=[])
    ws.close()


def test_csv_stream_holds_every_sample_streamed(server):
    ws = admitted(server)
    request(ws, "sample", "sampling", com=1, variables=[{"path": "counter"}, {"path": "sine"}])
    sample_batches(ws, 2)
    on = request(ws, "csv", com=1, on=True)
    assert on["on"] is True and os.path.dirname(on["file"]) == str(server.folder)
    streamed = []
    while len(streamed) < 2000:
        batch = next_message(ws, "samples")
        if "csvRows" in batch:
            streamed += list(zip(batch["t"], batch["v"][0], batch["v"][1]))
    off = request(ws, "csv", com=1, on=False)
    assert off["on"] is False and off["file"] == on["file"]
    # Batches still on their way were written too.
    ws.send(json.dumps({"type": "sample", "com": 1, "variables": []}))
    while True:
        message = next_message(ws, "sampling")
        if message["type"] == "sampling":
            break
        if "csvRows" in message:
            streamed += list(zip(message["t"], message["v"][0], message["v"][1]))
    with open(on["file"], newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["t", "counter", "sine"]
    assert len(rows) - 1 == off["rows"] == len(streamed)
    for row, (t, counter, sine) in zip(rows[1:], streamed):
        assert float(row[0]) == pytest.approx(t, abs=1e-6)
        assert int(row[1]) == counter
        assert float(row[2]) == pytest.approx(sine, rel=1e-6, abs=1e-9)
    ws.close()


def test_csv_write_failure_stops_the_stream_and_the_server_goes_on(tmp_path):
    # Files beyond 64 KiB cannot be written (SIGXFSZ ignored: the write fails
    # with EFBIG as on a full disk).
    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
    s = ServePage("--csv-dir", str(tmp_path), preexec_fn=small_files)
    try:
        ws = admitted(s)
        request(ws, "sample", "sampling", com=1, variables=[{"path": "counter"}, {"path": "sine"}])
        on = request(ws, "csv", com=1, on=True)
        failure = next_message(ws, "none")
        assert failure["type"] == "error" and "failed" in failure["error"] and on["file"] in failure["error"]
        off = next_message(ws, "csv")
        assert off["on"] is False and off["rows"] > 0
        batches = sample_batches(ws, 3)
        assert all("csvRows" not in b for b in batches) and batches[-1]["total"] > batches[0]["total"]
        ws.close()
    finally:
        s.stop()


@pytest.mark.parametrize("edge,threshold", [("rising", 0.0), ("falling", 0.5)])
def test_recorder_capture_has_the_trigger_at_pretrigger(server, edge, threshold):
    ws = admitted(server)
    request(ws, "write", "written", com=1, path="signal.amplitude", value=1.0)
    ws.send(json.dumps({"type": "record", "com": 1, "variables": [{"path": "sine"}, {"path": "counter"}],
                        "samples": 300, "pretrigger": 100, "period": 0.001,
                        "trigger": {"path": "sine", "edge": edge, "threshold": threshold}}))
    states = []
    while True:
        message = next_message(ws, "recorder") if not states or states[-1] != "done" else next_message(ws, "capture")
        assert message["type"] != "error", message
        if message["type"] == "capture":
            break
        states.append(message["state"])
        assert message["state"] != "failed", message
        assert 0 <= message["progress"] <= 1
    # 0.3 s of points after up to a second's wait for the edge: pushed as it goes.
    assert states[-1] == "done" and {"armed", "triggered"} & set(states[:-1])
    assert message["triggerIndex"] == 100 and message["t"][100] == 0
    sine = message["v"][0]
    assert len(sine) == len(message["t"]) == 300
    before, at = sine[99], sine[100]
    if edge == "rising":
        assert before < threshold <= at
    else:
        assert before > threshold >= at
    assert message["period"] == pytest.approx(0.001) and message["t"][1] == pytest.approx(message["period"] * -99)
    assert message["variables"][0]["path"] == "sine"
    ws.close()


def test_recorder_stop(server):
    ws = admitted(server)
    # (at a millisecond: a recorder armed at the base time keeps a sanitized tlk-sim too busy)
    ws.send(json.dumps({"type": "record", "com": 1, "variables": [{"path": "counter"}], "samples": 100,
                        "period": 0.001, "trigger": {"path": "counter", "edge": "falling", "threshold": 0}}))
    first = next_message(ws, "recorder")
    assert first["state"] == "armed", first
    ws.send(json.dumps({"type": "recordStop", "com": 1}))
    while True:
        message = next_message(ws, "recorder")
        if message["state"] == "failed":
            break
    assert message["error"] == "the capture was stopped"
    # The recorder lock is given back: another capture can start.
    ws.send(json.dumps({"type": "record", "com": 1, "variables": [{"path": "counter"}], "samples": 10,
                        "period": 0.001}))
    while next_message(ws, "recorder")["state"] != "done":
        pass
    assert next_message(ws, "capture")["triggerIndex"] == 0
    ws.close()


def test_layout_round_trip(tmp_path):
    layout = tmp_path / "layout.json"
    layout.write_text(json.dumps({"panes": [{"vars": ["sine"]}]}))
    s = ServePage("--layout", str(layout))
    try:
        ws = admitted(s)
        assert ws.welcome["layout"] == {"panes": [{"vars": ["sine"]}]} and ws.welcome["layoutWritable"] is True
        new = {"panes": [{"vars": ["counter", "cosine"], "y": [-1, 1]}], "history": 1048576}
        saved = request(ws, "saveLayout", "layoutSaved", layout=new, id=7)
        assert saved == {"type": "layoutSaved", "file": str(layout), "id": 7}
        assert json.loads(layout.read_text()) == new
        assert os.listdir(tmp_path) == ["layout.json"]  # no temporary left beside it
        assert request(ws, "saveLayout", "layoutSaved", layout="x" * (1 << 20))["type"] == "error"
        assert json.loads(layout.read_text()) == new
        ws.close()
        assert admitted(s).welcome["layout"] == new
    finally:
        s.stop()


def test_bad_layout_file_refuses_to_start(tmp_path):
    layout = tmp_path / "layout.json"
    layout.write_text("{not json")
    out = subprocess.run([os.environ["TLK_EXE"], "serve", "--port", "0", "--sim", "v4", "--layout", str(layout)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode != 0 and "layout" in out.stderr


def test_layout_without_file_is_an_error(server):
    s = ServePage()
    try:
        ws = admitted(s)
        assert ws.welcome["layoutWritable"] is False and ws.welcome["layout"] is None
        answer = request(ws, "saveLayout", "layoutSaved", layout={})
        assert answer["error"] == "tlk serve was started without --layout"
        ws.close()
    finally:
        s.stop()


def test_sampling_at_a_set_rate_on_two_boards():
    s = ServePage("--sim", "v4")
    try:
        ws = admitted(s)
        assert [b["com"] for b in ws.welcome["boards"]] == [1, 2]
        request(ws, "sample", "sampling", com=1, rate=200, variables=[{"path": "counter"}])
        request(ws, "sample", "sampling", com=2, variables=[{"path": "counter"}])
        last = {}
        deadline = time.time() + 60
        while time.time() < deadline and not (last.get(1, {}).get("total", 0) > 300 and 2 in last):
            batch = next_message(ws, "samples")
            last[batch["com"]] = batch
        assert 100 < last[1]["rate"] < 300  # about 200 Hz, on a loaded machine
        assert last[2]["rate"] > last[1]["rate"]
        ws.close()
    finally:
        s.stop()


def test_eight_byte_integers_beyond_2_53_as_decimal_strings(server):
    # A word of RAM that the board leaves alone; a string gives its exact value
    # (a double would round 2^53 + 1), and the answer says it the same way.
    ws = admitted(server)
    word = {"address": 0x20000a00, "size": 8}
    for signed, value in [(False, "18446744073709551615"), (False, "9007199254740993"),
                          (True, "-9223372036854775808"), (True, "-9007199254740993")]:
        written = request(ws, "write", "written", com=1, **word, signed=signed, value=value)
        assert written["result"] >= 0 and written["value"] == value, written
        read = tlk_through(server, "read", "0x20000a00", "i64" if signed else "u64")["value"]
        assert read == int(value)
    # A number stays a number, and so does its answer.
    assert request(ws, "write", "written", com=1, **word, value=12)["value"] == 12
    assert tlk_through(server, "read", "0x20000a00", "u64")["value"] == 12
    ws.close()


@pytest.mark.parametrize("request_,words", [
    ({"type": "write", "com": 1, "address": 0x20000a00, "size": 8, "value": "18446744073709551616"}, "does not fit 64 bits"),
    ({"type": "write", "com": 1, "address": 0x20000a00, "size": 8, "value": "-9223372036854775809"}, "does not fit 64 bits"),
    ({"type": "write", "com": 1, "address": 0x20000a00, "size": 8, "value": "12a"}, "is a number"),
    ({"type": "write", "com": 1, "address": 0x20000a00, "size": 8, "value": "-"}, "is a number"),
    ({"type": "write", "com": 1, "address": 0x20000a00, "size": 4, "value": "12"}, "is a number"),
    ({"type": "write", "com": 1, "address": 0x20000a00, "size": 8, "float": True, "value": "12"}, "float"),
    ({"type": "sample", "com": 1, "variables": [{"path": "no_such_variable"}]}, "no_such_variable"),
    ({"type": "sample", "com": 1, "variables": [{"path": "signal"}]}, "struct"),
    ({"type": "sample", "com": 1, "variables": [{"path": 7}]}, "path"),
    ({"type": "sample", "com": 1, "history": 1 << 30, "variables": [{"path": "counter"}]}, "history"),
    ({"type": "sample", "com": 1, "rate": -1, "variables": [{"path": "counter"}]}, "rate"),
    ({"type": "sample", "com": 1, "variables": [{"address": 0, "size": 2, "float": True}]}, "float"),
    ({"type": "write", "com": 1, "path": "status.errors", "value": 256}, "does not fit"),
    ({"type": "write", "com": 1, "path": "gains[0][0]", "value": -40000}, "does not fit"),
    ({"type": "write", "com": 1, "path": "counter", "value": -1}, "does not fit"),
    ({"type": "write", "com": 1, "path": "signal.mode", "value": "WAVE_NONE"}, "WAVE_NONE"),
    ({"type": "write", "com": 1, "path": "counter", "value": 1.5}, "integer"),
    ({"type": "write", "com": 1, "path": "signal.amplitude", "value": 1e300}, "does not fit"),
    ({"type": "write", "com": 1, "path": "gains[7][0]", "value": 1}, "gains"),
    ({"type": "history", "com": 1, "from": 0, "to": 1, "points": 5}, "nothing is sampled"),
    ({"type": "csv", "com": 1, "on": True}, "nothing is sampled"),
    ({"type": "record", "com": 1, "variables": [{"path": "counter"}], "samples": 10, "pretrigger": 10}, "pretrigger"),
    ({"type": "record", "com": 1, "variables": [{"path": "status.level"}], "samples": 10}, "bit field"),
    ({"type": "record", "com": 1, "variables": [{"path": "counter"}], "samples": 1 << 30}, "samples"),
    ({"type": "record", "com": 1, "variables": [{"path": "counter"}], "samples": 10,
      "trigger": {"path": "counter", "edge": "up", "threshold": 1}}, "edge"),
    ({"type": "recordStop", "com": 1}, "no capture"),
    ({"type": "symbols", "com": 42}, "no such board"),
    ({"type": "write"}, "com"),
    ({"type": "sample", "com": 1}, "variables"),
    ({"type": "record", "com": 1}, "variables"),
    ({"type": "history"}, "com"),
])
def test_bad_requests_get_an_error_naming_the_fault(server, request_, words):
    ws = admitted(server)
    ws.send(json.dumps({**request_, "id": [1, "x"]}))
    answer = next_message(ws, "none")
    assert answer["type"] == "error" and answer["id"] == [1, "x"]
    assert words in answer["error"]
    ws.close()


def test_history_needs_a_sensible_range(server):
    ws = admitted(server)
    request(ws, "sample", "sampling", com=1, variables=[{"path": "counter"}])
    for fields in ({"from": 1, "to": 0, "points": 5}, {"from": 0, "to": 1, "points": 0},
                   {"from": 0, "to": 1, "points": 100000}, {"from": "a", "to": 1, "points": 5},
                   {"from": 0, "to": 1, "raw": "yes"}):
        assert request(ws, "history", com=1, **fields)["type"] == "error"
    ws.close()


def test_bad_messages_leave_the_server_serving(server):
    ws = admitted(server)
    deep = '{"type": "status", "id": ' + "[" * 100000 + "]" * 100000 + "}"
    for text in ["not json", "[1,2]", '{"type": 5}', "{}", deep]:
        ws.send(text)
        assert next_message(ws, "none")["type"] == "error"
    assert request(ws, "status")["type"] == "status"  # the same connection goes on
    # A message over the limit ends that connection ("message too big") ...
    # (only its header is sent: the server answers before reading more)
    ws.sock.sendall(bytes([0x81, 0x80 | 127]) + (3 << 20).to_bytes(8, "big") + os.urandom(4))
    opcode, payload = ws.receive()
    assert opcode == 8 and int.from_bytes(payload[:2], "big") == 1009
    ws.close()
    # ... and the server serves the next one.
    ws = admitted(server)
    assert request(ws, "symbols", com=1)["type"] == "symbols"
    ws.close()


FEATURE_LOCKED = -2071330812  # TLK_E_FEATURE_LOCKED


class BoardClient:
    """A client of the board protocol that holds a feature lock of COM1."""

    def __init__(self, server, feature):
        import socket
        import struct
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        self.seq = 0

        def frame(kind, body):
            self.seq += 1
            self.sock.sendall(struct.pack("<HBBI", len(body), kind, 0, self.seq) + body)
            header = self.sock.recv(8, socket.MSG_WAITALL)
            n = struct.unpack("<H", header[:2])[0]
            reply = self.sock.recv(n, socket.MSG_WAITALL) if n else b""
            assert header[2] == kind | 0x80 and struct.unpack("<i", reply[:4])[0] >= 0, reply
        self.sock.sendall(b"TLK\x01")
        frame(0x01, server.token.encode())
        frame(0x02, struct.pack("<HIB", 1, 0, 0))
        frame(0x04, struct.pack("<iB", feature, 1))

    def close(self):
        self.sock.close()


def test_the_page_gives_way_to_another_clients_locks(server):
    ws = admitted(server)
    scope = BoardClient(server, 1)  # TLK_FEATURE_SCOPE
    try:
        request(ws, "sample", "sampling", com=1, variables=[{"path": "counter"}])
        batches = sample_batches(ws, 5)
        assert all(b["total"] == 0 for b in batches)
        assert any(b.get("lineResult") == FEATURE_LOCKED for b in batches)
    finally:
        scope.close()
    deadline = time.time() + 30
    while next_message(ws, "samples")["total"] == 0:  # the lock went with its client
        assert time.time() < deadline
    request(ws, "sample", "sampling", com=1, variables=[])
    recorder = BoardClient(server, 2)  # TLK_FEATURE_RECORDER
    try:
        ws.send(json.dumps({"type": "record", "com": 1, "variables": [{"path": "counter"}], "samples": 10}))
        failed = next_message(ws, "recorder")
        assert failed["state"] == "failed" and failed["result"] == FEATURE_LOCKED
    finally:
        recorder.close()
    ws.close()


def test_long_arrays_list_their_first_64_elements(tmp_path):
    source = tmp_path / "long.c"
    source.write_text("struct item { int a; short b[3]; };\nstruct item items[70];\nint big[100];\nint after;\n")
    elf = tmp_path / "long.elf"
    subprocess.run(["cc", "-g", "-O0", "-ffreestanding", "-nostdlib", "-static", "-no-pie", "-Wl,-e,0",
                    str(source), "-o", str(elf)], check=True, timeout=60)
    s = ServePage("--board-elf", "1=%s" % elf)
    try:
        tree = {n["path"]: n for n in request(admitted(s), "symbols", com=1)["variables"]}
        assert set(tree) == {"items", "big", "after"}  # the tree goes on after the elements left out
        for path, length in [("items", 70), ("big", 100)]:
            node = tree[path]
            assert node["truncated"] is True and node["length"] == length
            assert [c["path"] for c in node["children"]] == ["%s[%d]" % (path, i) for i in range(64)]
        last = tree["items"]["children"][63]
        assert [c["name"] for c in last["children"]] == ["a", "b"]
        assert [c["path"] for c in last["children"][1]["children"]] == ["items[63].b[%d]" % i for i in range(3)]
        assert "truncated" not in last["children"][1]
    finally:
        s.stop()
