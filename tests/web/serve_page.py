"""tlk serve with its page, as a child process for the page's tests: started
on a free port in front of tlk-sim, its listening document and token read,
stopped with SIGTERM when the test ends."""

import base64
import json
import os
import signal
import socket
import struct
import subprocess


class ServePage:
    def __init__(self, *args, board="v4", preexec_fn=None):
        # SERVE_ERR=FILE keeps the servers' stderr (a sanitizer's report) there.
        errors = open(os.environ["SERVE_ERR"], "a") if "SERVE_ERR" in os.environ else subprocess.DEVNULL
        self.proc = subprocess.Popen(
            [os.environ["TLK_EXE"], "serve", "--json", "--port", "0", "--sim", board, *args],
            stdout=subprocess.PIPE, stderr=errors, text=True, preexec_fn=preexec_fn)
        if errors is not subprocess.DEVNULL:
            errors.close()
        listening = json.loads(self.proc.stdout.readline())
        self.port = listening["port"]
        with open(listening["tokenFile"], encoding="utf-8") as f:
            self.token = f.readline().strip()
        self.host = "127.0.0.1:%d" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        self.proc.stdout.close()

    def url(self):
        return "http://%s/#token=%s" % (self.host, self.token)


def http_get(port, path, headers):
    """One raw request; returns (status, headers, body) of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        lines = ["GET %s HTTP/1.1" % path] + ["%s: %s" % kv for kv in headers.items()]
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        status_line, *fields = head.decode().split("\r\n")
        answer = {k.lower(): v.strip() for k, _, v in (f.partition(":") for f in fields)}
        length = int(answer.get("content-length", "0"))
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return int(status_line.split()[1]), answer, body


class WebSocket:
    """A minimal client WebSocket (text messages, masked as the protocol asks)."""

    def __init__(self, port, host, origin):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (host, key))
        if origin is not None:
            request += "Origin: %s\r\n" % origin
        self.sock.sendall((request + "\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, self.rest = data.partition(b"\r\n\r\n")
        self.status = int(head.split()[1]) if head else 0

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            header = bytes([0x81, 0x80 | n])
        elif n < 65536:
            header = bytes([0x81, 0x80 | 126]) + struct.pack(">H", n)
        else:
            header = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _read(self, n):
        while len(self.rest) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.rest += chunk
        out, self.rest = self.rest[:n], self.rest[n:]
        return out

    def _frame(self):
        first, second = self._read(2)
        n = second & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        return first & 0x80, first & 0x0F, self._read(n)

    def receive(self):
        """(opcode, payload) of the next message, its fragments joined; a
        close frame's payload is its code and reason."""
        fin, opcode, payload = self._frame()
        while not fin:
            fin, _, more = self._frame()
            payload += more
        return opcode, payload

    def close(self):
        self.sock.close()


def admitted(server):
    """A WebSocket that presented the token and got its welcome (kept in
    ws.welcome)."""
    ws = WebSocket(server.port, server.host, "http://" + server.host)
    ws.send(json.dumps({"type": "hello", "token": server.token}))
    ws.welcome = json.loads(ws.receive()[1])
    assert ws.welcome["type"] == "welcome"
    return ws


def next_message(ws, kind):
    """The next message of type `kind` (or an error), skipping others."""
    while True:
        opcode, payload = ws.receive()
        assert opcode == 1, payload
        message = json.loads(payload)
        if message["type"] == kind or message["type"] == "error":
            return message


def request(ws, kind, answer=None, **fields):
    """Sends {"type": kind, **fields} and returns its answer (of type
    `answer`, default `kind`) or its error."""
    ws.send(json.dumps({"type": kind, **fields}))
    return next_message(ws, answer or kind)


def tlk_through(server, *args):
    """Runs tlk ARGS --json against COM1 of the server; returns its document."""
    out = subprocess.run([os.environ["TLK_EXE"], *args, "-c", "SERVER;127.0.0.1:%d;COM1" % server.port, "--json"],
                         capture_output=True, text=True, timeout=60,
                         env={**os.environ, "TLK_SERVER_TOKEN": server.token})
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])
