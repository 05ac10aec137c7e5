"""The server's HTTP edges: one send per answer, a deep backlog, a cap on
connections, same-origin requests only, and requests framed one way."""

import json
import socket
import statistics
import struct
import threading
import time
from pathlib import Path

import pytest
from serving import Server

from flankmind.frontends.serve.http import MAX_CONNECTIONS


@pytest.fixture(scope="module")
def server():
    running = Server("--workers", "1")
    yield running
    running.kill()


def exchange(server, raw, timeout=10, closing=False):
    """Send raw request bytes; (status, headers, body bytes) of the first answer,
    and (with `closing`) whether the server closed the connection after it."""
    with socket.create_connection((server.host, server.port), timeout=timeout) as sock:
        return exchange_on(sock, raw, closing)


def exchange_on(sock, raw, closing=False):
    sock.sendall(raw)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    while len(body) < int(headers.get("Content-Length", 0)):
        body += sock.recv(65536)
    closed = None
    if closing:
        sock.settimeout(2)
        try:
            closed = sock.recv(1) == b""
        except TimeoutError:
            closed = False
    return int(lines[0].split()[1]), headers, body, closed


def get(path, host="127.0.0.1", extra=""):
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{extra}\r\n".encode()


def test_keep_alive_requests_answer_in_milliseconds(server):
    with socket.create_connection((server.host, server.port), timeout=10) as sock:
        times = []
        for _ in range(20):
            started = time.perf_counter()
            sock.sendall(get("/api/moves?position=start"))
            data = b""
            while not data.endswith(b"}"):
                data += sock.recv(65536)
            times.append(time.perf_counter() - started)
    # Headers and body in two sends waited for the delayed ACK: 40 ms each.
    assert statistics.median(times) < 0.02, times


def test_two_hundred_connections_at_once_are_taken_at_once(server):
    handshakes, statuses = [], []
    start = threading.Barrier(200)

    def one():
        start.wait()
        began = time.perf_counter()
        with socket.create_connection((server.host, server.port), timeout=30) as sock:
            handshakes.append(time.perf_counter() - began)
            status, *_ = exchange_on(
                sock, get("/api/moves?position=start", extra="Connection: close\r\n")
            )
        statuses.append(status)

    threads = [threading.Thread(target=one) for _ in range(200)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert statuses == [200] * 200
    # The kernel completes a handshake while the backlog has room, however
    # busy the server is; a backlog of 5 dropped the SYNs past it, which the
    # clients sent again only after a second.
    assert max(handshakes) < 0.9


def _threads(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    return int(next(line.split()[1] for line in status.splitlines() if line.startswith("Threads:")))


def test_connections_past_the_cap_get_a_503_and_no_thread():
    server = Server("--workers", "1")
    socks = []
    try:
        for _ in range(MAX_CONNECTIONS):
            sock = socket.create_connection((server.host, server.port), timeout=10)
            sock.sendall(b"GET /api/moves?position=start HTTP/1.1\r\n")  # never finished
            socks.append(sock)
        deadline = time.monotonic() + 10
        while _threads(server.proc.pid) < MAX_CONNECTIONS and time.monotonic() < deadline:
            time.sleep(0.05)
        status, _, body, closed = exchange(server, get("/api/moves?position=start"), closing=True)
        assert status == 503 and closed and "too many connections" in json.loads(body)["error"]
        assert _threads(server.proc.pid) <= MAX_CONNECTIONS + 16
        # A freed slot serves again.
        for sock in socks[:10]:
            sock.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if exchange(server, get("/api/moves?position=start"))[0] == 200:
                break
            time.sleep(0.05)
        else:
            raise AssertionError("no slot came free")
    finally:
        for sock in socks:
            sock.close()
        server.kill()


@pytest.mark.parametrize(
    "extra, status",
    [
        ("", 200),
        ("Sec-Fetch-Site: same-origin\r\n", 200),
        ("Sec-Fetch-Site: none\r\n", 200),  # typed into the address bar
        ("Origin: http://127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n", 200),
        ("Sec-Fetch-Site: cross-site\r\n", 403),
        ("Sec-Fetch-Site: same-site\r\n", 403),
        ("Origin: http://evil.example\r\n", 403),
        ("Origin: null\r\n", 403),
        ("Origin: http://127.0.0.1:1\r\n", 403),  # another port is another origin
    ],
)
def test_only_same_origin_requests_are_served(server, extra, status):
    for path in ("/api/best?position=start&depth=1", "/"):
        got, _, body, _ = exchange(server, get(path, extra=extra))
        assert got == status
        if status == 403:
            assert "refused" in json.loads(body)["error"]


@pytest.mark.parametrize(
    "raw, message",
    [
        (b"GET /api/moves?position=start HTTP/1.1\r\n\r\n", "exactly one Host"),
        (
            b"GET /api/moves?position=start HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
            "exactly one Host",
        ),
        (
            b"GET http://evil.example/api/moves?position=start HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            "must be a path",
        ),
        (b"GET * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "must be a path"),
        (b"GET /api/moves?position=start\r\n", "exactly one Host"),  # HTTP/0.9
    ],
)
def test_requests_framed_otherwise_are_refused(server, raw, message):
    status, _, body, closed = exchange(server, raw, closing=True)
    assert status == 400 and message in json.loads(body)["error"] and closed


def test_a_body_on_get_is_refused_not_read_as_the_next_request(server):
    smuggled = get("/api/best?position=start&depth=1")
    raw = (
        b"GET /api/moves?position=start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Content-Length: %d\r\n\r\n" % len(smuggled)
    ) + smuggled
    status, _, body, closed = exchange(server, raw, closing=True)
    assert status == 400 and "takes no body" in json.loads(body)["error"] and closed
    chunked = (
        b"GET /api/moves?position=start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
    )
    assert exchange(server, chunked)[0] == 400


def _reset(sock):
    # An abortive close: the peer sees a reset, not an orderly end.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def test_a_client_that_resets_its_connection_leaves_no_traceback():
    server = Server("--workers", "1")
    try:
        for request in (b"", get("/api/best?position=start&depth=40")):
            sock = socket.create_connection((server.host, server.port), timeout=10)
            sock.sendall(request)
            time.sleep(0.3)  # the server reads the request, or searches
            _reset(sock)
        # The worker the reset search held is replaced, and the server goes on.
        status, _, body = server.api("best", position="start", depth=1)
        assert status == 200 and body["depth"] == 1
        code, _, errors = server.interrupt()
        assert code == 0 and "Traceback" not in errors, errors
    finally:
        server.kill()
