"""The page's HTTP and WebSocket on the port of tlk serve, through raw
sockets: the page's files with their security headers, and the refusals
(a foreign Host, another site's Origin, no or a wrong token)."""

import json

import pytest

from serve_page import ServePage, WebSocket, http_get


@pytest.fixture(scope="module")
def server():
    s = ServePage()
    yield s
    s.stop()


def test_page_files_carry_the_security_headers(server):
    for path, kind in [("/", "text/html"), ("/app.js", "text/javascript"), ("/uPlot.iife.min.js", "text/javascript"),
                       ("/style.css", "text/css")]:
        status, headers, body = http_get(server.port, path, {"Host": server.host})
        assert status == 200, path
        assert headers["content-type"].startswith(kind)
        assert headers["content-security-policy"] == "default-src 'self'"
        assert headers["x-content-type-options"] == "nosniff"
        assert body
    status, _, body = http_get(server.port, "/", {"Host": server.host})
    # No inline script or style: every script and sheet comes from a file.
    assert b"<script>" not in body and b"<style" not in body and b" style=" not in body


@pytest.mark.parametrize("host,headers,status", [
    ("evil.example:{port}", {}, 421),            # a name pointed here by a foreign DNS entry
    ("localhost:1", {}, 421),                    # another port
    ("{host}", {"Origin": "http://evil.example"}, 403),
    ("{host}", {}, 401),                         # no token
    ("{host}", {"X-Tlk-Token": "0" * 32}, 401),  # a wrong one
])
def test_status_refusals(server, host, headers, status):
    all_headers = {"Host": host.format(port=server.port, host=server.host), **headers}
    assert http_get(server.port, "/api/status", all_headers)[0] == status


def test_status_with_token(server):
    for host in (server.host, "localhost:%d" % server.port):
        status, _, body = http_get(server.port, "/api/status", {"Host": host, "X-Tlk-Token": server.token})
        assert status == 200
        assert json.loads(body)["boards"][0]["com"] == 1


@pytest.mark.parametrize("host,origin", [
    ("{host}", "http://evil.example"),
    ("{host}", None),
    ("rebind.example:{port}", "http://rebind.example:{port}"),
])
def test_websocket_upgrade_refused(server, host, origin):
    h = host.format(port=server.port, host=server.host)
    ws = WebSocket(server.port, h, origin.format(port=server.port) if origin else None)
    assert ws.status in (403, 421)
    ws.close()


@pytest.mark.parametrize("first", [
    '{"type":"status"}',                           # no token first
    '{"type":5,"token":"x"}',
    '{"type":"hello","token":"%s"}' % ("0" * 32),  # a wrong token
    "not json",
])
def test_websocket_without_the_token_is_closed(server, first):
    ws = WebSocket(server.port, server.host, "http://" + server.host)
    assert ws.status == 101
    ws.send(first)
    opcode, payload = ws.receive()
    assert opcode == 8  # closed, with a policy violation and no answer before
    assert int.from_bytes(payload[:2], "big") == 1008
    ws.close()


def test_websocket_with_the_token(server):
    ws = WebSocket(server.port, server.host, "http://" + server.host)
    ws.send(json.dumps({"type": "hello", "token": server.token}))
    opcode, payload = ws.receive()
    welcome = json.loads(payload)
    assert opcode == 1 and welcome["type"] == "welcome"
    assert welcome["boards"][0]["com"] == 1
    assert server.token not in payload.decode()
    ws.close()


def test_board_clients_still_share_the_port(server):
    # A board client's preamble still reaches the board protocol: a wrong
    # token gets its refusal frame, not an HTTP answer.
    import socket
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        body = b"x" * 16
        s.sendall(b"TLK\x01" + bytes([len(body), 0, 1, 0, 7, 0, 0, 0]) + body)
        header = s.recv(8)
        assert header[2] == 0x81  # the reply to a hello


def admitted(server):
    ws = WebSocket(server.port, server.host, "http://" + server.host)
    ws.send(json.dumps({"type": "hello", "token": server.token}))
    assert json.loads(ws.receive()[1])["type"] == "welcome"
    return ws


def next_message(ws, kind):
    while True:
        opcode, payload = ws.receive()
        assert opcode == 1
        message = json.loads(payload)
        if message["type"] == kind or message["type"] == "error":
            return message


COUNTER = 0x20000100  # the v4 board's milliseconds since start
SCRATCH = 0x20004000  # free memory of the v4 board


def test_sampling_streams_points_and_watch_figures(server):
    ws = admitted(server)
    ws.send(json.dumps({"type": "sample", "com": 1, "history": 1000,
                        "variables": [{"address": COUNTER, "size": 4}]}))
    first = next_message(ws, "samples")
    second = next_message(ws, "samples")
    assert second["total"] > first["total"] > 0
    assert second["rate"] > 0
    times, values = second["t"], second["v"][0]
    assert len(times) == len(values) and times == sorted(times)
    assert values == sorted(values)  # the counter only grows
    watch = second["watch"][0]
    assert watch["min"] <= watch["mean"] <= watch["max"] == watch["last"] == values[-1]
    ws.close()


@pytest.mark.parametrize("request_", [
    {"type": "sample", "com": 9, "variables": [{"address": COUNTER, "size": 4}]},
    {"type": "sample", "com": 1, "variables": [{"address": COUNTER, "size": 3}]},
    {"type": "sample", "com": 1, "variables": [{"address": COUNTER, "size": 4}] * 9},
    {"type": "sample", "com": 1, "history": 0, "variables": [{"address": COUNTER, "size": 4}]},
    {"type": "write", "com": 1, "address": SCRATCH, "size": 1, "value": 256},
    {"type": "write", "com": 1, "address": -1, "size": 4, "value": 1},
    {"type": "nothing"},
])
def test_bad_requests_get_an_error(server, request_):
    ws = admitted(server)
    ws.send(json.dumps(request_))
    assert next_message(ws, "none")["type"] == "error"
    ws.close()


def test_a_written_value_reaches_the_target(server):
    import os
    import subprocess
    ws = admitted(server)
    ws.send(json.dumps({"type": "write", "com": 1, "address": SCRATCH, "size": 4, "value": 123456}))
    written = next_message(ws, "written")
    assert written["result"] >= 0
    ws.close()
    out = subprocess.run([os.environ["TLK_EXE"], "read", hex(SCRATCH), "-c", "SERVER;127.0.0.1:%d;COM1" % server.port,
                          "--json"], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "TLK_SERVER_TOKEN": server.token})
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["value"] == 123456
