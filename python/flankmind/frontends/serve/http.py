"""`flankmind serve`: play and analyse in the browser.

One page (the files of the `web` folder) and a JSON API over plain HTTP,
standard library only. The API is stateless: every request carries the
whole position, so tabs never interfere.

A search holds the interpreter lock for its whole length, so searches never
run in the server's process: they go to the engine's worker pool
(`engine.pool`, spawned processes, each with its own table). The page, the files and the rules
endpoints answer at once while searches run, and a search that overruns its
time, is cancelled by the page, or whose client went away is stopped by
killing its worker and starting a fresh one. Endgames of up to SOLVE_AT
empty squares are solved exactly instead of searched, as the command
line does by default.
"""

from __future__ import annotations

import contextlib
import ipaddress
import json
import select
import signal
import socket
import sys
import threading
import webbrowser
from collections.abc import Callable, Iterator
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from types import FrameType
from typing import Any, TextIO
from urllib.parse import urlsplit

from ...engine.limits import MAX_REQUEST_SECONDS, SOLVE_AT
from ...engine.pattern import DEFAULT_ENGINE
from ...engine.pool import Pool, Stopped
from ...engine.solve import default_threads
from ...rules.position import Position
from . import DEFAULT_WORKERS
from .api import (
    MAX_QUERY,
    Message,
    Query,
    RequestError,
    analyze_json,
    best_json,
    limits_json,
    moves_json,
    parse_move_list,
    replay_json,
)

# --- HTTP -----------------------------------------------------------------

MAX_CONNECTIONS = 256
"""Connections served at once, one thread each; more are answered 503."""

BACKLOG = 512
"""Connections the kernel holds for the server before it accepts them."""


def _client_gone(sock: socket.socket) -> bool:
    """The peer closed its end (a pipelined request is not a close)."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        if not readable:
            return False
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError, ValueError:
        return True


class FlankmindServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = BACKLOG

    def __init__(
        self,
        address: tuple[str, int],
        pool: Pool,
        engine: str = DEFAULT_ENGINE,
        max_connections: int = MAX_CONNECTIONS,
        threads: int = 1,
    ) -> None:
        self.pool = pool
        self.engine = engine
        self.threads = threads
        self.slots = threading.BoundedSemaphore(max_connections)
        # Solving every move of a position runs on threads; share the cores.
        self.solve_threads = max(1, default_threads() // pool.size)
        self.files = load_page()
        self.jobs: dict[str, threading.Event] = {}
        self.jobs_lock = threading.Lock()
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.loopback_only = _is_loopback(address[0])
        super().__init__(address, Handler)

    def search_threads(self, engine: str) -> int:
        """Threads for one search: the core engine has only one."""
        return self.threads if engine == "pattern" else 1

    def process_request(self, request: Any, client_address: Any) -> None:
        # One thread per connection, up to the cap; past it a short 503
        # from the accepting thread (it fits in the socket's buffer).
        if not self.slots.acquire(blocking=False):
            _refuse(request)
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.slots.release()
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()


def _refuse(sock: socket.socket) -> None:
    body = json.dumps({"error": "too many connections; try again"}).encode()
    head = (
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
    )
    with contextlib.suppress(OSError):
        sock.setblocking(False)
        sock.send(head.encode() + body)


def _is_loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _host_name(header: str) -> str:
    """The name in a Host header, without its port: "[::1]:8000" -> "::1"."""
    if header.startswith("["):
        return header[1:].split("]", 1)[0]
    return header.rsplit(":", 1)[0] if header.count(":") == 1 else header


def load_page() -> dict[str, tuple[bytes, str]]:
    """The page's files by URL path, read once: nothing else can be served."""
    types = {
        ".html": "text/html; charset=utf-8",
        ".js": "text/javascript; charset=utf-8",
        ".css": "text/css; charset=utf-8",
        ".svg": "image/svg+xml",
        ".png": "image/png",
    }
    files = {}
    for entry in (resources.files(__package__ or "") / "web").iterdir():
        suffix = "." + entry.name.rsplit(".", 1)[-1]
        if entry.is_file() and suffix in types:
            files["/" + entry.name] = (entry.read_bytes(), types[suffix])
    files["/"] = files["/index.html"]
    return files


class Handler(BaseHTTPRequestHandler):
    server: FlankmindServer
    _headers_buffer: list[bytes]
    protocol_version = "HTTP/1.1"
    server_version = "Flankmind"
    # An idle kept-alive connection gives its thread back after this long.
    timeout = 120

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def send_error(self, code: int, message: str | None = None, explain: str | None = None) -> None:
        # Every error, the request parser's own included, is JSON.
        status = HTTPStatus(code)
        if status == HTTPStatus.REQUEST_URI_TOO_LONG:
            status, message = HTTPStatus.BAD_REQUEST, "request line too long"
        self.close_connection = True
        self._send_json(status, {"error": message or status.phrase})

    def parse_request(self) -> bool:
        if not super().parse_request():
            return False
        if self.request_version == "HTTP/0.9":
            # A bare "GET /path" has no headers, so no Host: refused like any
            # request without one, in an HTTP/1.1 answer (0.9 has no status).
            self.request_version = self.protocol_version
            self.send_error(HTTPStatus.BAD_REQUEST, "the request needs exactly one Host header")
            return False
        return True

    def handle(self) -> None:
        try:
            super().handle()
        except BrokenPipeError, ConnectionResetError:
            # The client hung up mid-request or before its answer (or its
            # error's) went out: nothing is owed to it, and no traceback.
            self.close_connection = True

    def setup(self) -> None:
        super().setup()
        # Small answers go out at once, not after the client's delayed ACK.
        with contextlib.suppress(OSError):
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _send(self, status: HTTPStatus, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        if self.close_connection:
            self.send_header("Connection", "close")
        # Headers and body in one send.
        self._headers_buffer.append(b"\r\n")
        message = b"".join(self._headers_buffer)
        self._headers_buffer = []
        self.wfile.write(message if self.command == "HEAD" else message + body)

    def _send_json(self, status: HTTPStatus, data: Message) -> None:
        self._send(status, json.dumps(data, allow_nan=False).encode(), "application/json")

    def do_HEAD(self) -> None:
        self.do_GET()

    def do_GET(self) -> None:
        try:
            self._route()
        except RequestError as error:
            self._send_json(error.status, {"error": str(error)})
        except BrokenPipeError, ConnectionResetError:
            self.close_connection = True
        except Exception as error:  # never a traceback to the client
            self._send_json(
                HTTPStatus.INTERNAL_SERVER_ERROR,
                {"error": f"internal error: {type(error).__name__}"},
            )

    def _route(self) -> None:
        if len(self.path) > MAX_QUERY:
            raise RequestError(f"request too long (at most {MAX_QUERY} characters)")
        self._check_request()
        url = urlsplit(self.path)
        api = {
            "/api/moves": self._moves,
            "/api/best": self._best,
            "/api/analyze": self._analyze,
            "/api/game": self._game,
            "/api/cancel": self._cancel,
            "/api/limits": self._limits,
        }
        if url.path in api:
            api[url.path](url.query)
            return
        if url.query:
            raise RequestError("the page's files take no query")
        page = self.server.files.get(url.path)
        if page is None:
            raise RequestError(f"no such page: {url.path}", HTTPStatus.NOT_FOUND)
        self._send(HTTPStatus.OK, *page)

    def _check_request(self) -> None:
        """The request's framing and where it comes from, before any work."""
        if not self.path.startswith("/"):
            self.close_connection = True
            raise RequestError("the request target must be a path starting with /")
        length = self.headers.get("Content-Length", "0").strip()
        if length not in ("", "0") or "Transfer-Encoding" in self.headers:
            # Never read, a body would be taken for the next request.
            self.close_connection = True
            raise RequestError("a GET request takes no body")
        hosts = self.headers.get_all("Host") or []
        if len(hosts) != 1:
            self.close_connection = True
            raise RequestError("the request needs exactly one Host header")
        host = hosts[0].strip()
        # A page elsewhere cannot reach a loopback server under its own
        # name by rebinding that name to 127.0.0.1.
        if self.server.loopback_only and not _is_loopback(_host_name(host)):
            raise RequestError(
                f"this server answers only to local names, not {host!r}", HTTPStatus.FORBIDDEN
            )
        # Another site's page may send requests here but must not make the
        # engine work: browsers name the requesting site.
        site = self.headers.get("Sec-Fetch-Site")
        if site is not None and site.strip().lower() not in ("same-origin", "none"):
            raise RequestError(f"cross-site request refused ({site})", HTTPStatus.FORBIDDEN)
        origin = self.headers.get("Origin")
        if origin is not None and origin.strip().lower() != f"http://{host.lower()}":
            raise RequestError(
                f"request from another origin refused ({origin})", HTTPStatus.FORBIDDEN
            )

    def _moves(self, query: str) -> None:
        self._send_json(HTTPStatus.OK, moves_json(Query(query, {"position"}).position()))

    def _game(self, query: str) -> None:
        q = Query(query, {"position", "moves"})
        start = q.position() if q.get("position") is not None else Position.start()
        self._send_json(HTTPStatus.OK, replay_json(start, parse_move_list(q.get("moves") or "")))

    def _limits(self, query: str) -> None:
        Query(query, set())
        self._send_json(HTTPStatus.OK, limits_json())

    def _best(self, query: str) -> None:
        q = Query(query, {"position", "depth", "time", "job", "engine", "level"})
        position = q.position()
        depth, seconds = q.depth(required=False), q.seconds()
        engine, level = q.engine(self.server.engine), q.level()
        solve_at = SOLVE_AT
        if level is not None:
            depth, solve_at = level
        if depth is None and seconds is None:
            raise RequestError("give depth=N, level=N or time=S")
        with self._job(q.job()) as stop:
            answer = best_json(
                self.server.pool,
                position,
                depth,
                seconds,
                stop,
                engine,
                solve_at,
                self.server.search_threads(engine),
            )
        self._send_json(HTTPStatus.OK, answer)

    def _analyze(self, query: str) -> None:
        q = Query(query, {"position", "depth", "job", "engine", "level"})
        position = q.position()
        engine, level = q.engine(self.server.engine), q.level()
        solve_at = SOLVE_AT
        depth: int | None
        if level is not None:
            depth, solve_at = level
        else:
            depth = q.depth(required=True)
        assert depth is not None
        with self._job(q.job()) as stop:
            answer = analyze_json(
                self.server.pool,
                position,
                depth,
                self.server.solve_threads,
                stop,
                engine,
                solve_at,
                self.server.search_threads(engine),
            )
        self._send_json(HTTPStatus.OK, answer)

    @contextlib.contextmanager
    def _job(self, job_id: str | None) -> Iterator[Callable[[], str | None]]:
        """A search's stop check (cancelled by name, client gone); a stopped
        search is answered with its reason."""
        cancelled = threading.Event()
        jobs, lock = self.server.jobs, self.server.jobs_lock
        if job_id is not None:
            with lock:
                if job_id in jobs:
                    raise RequestError(f"job {job_id!r} is already running")
                jobs[job_id] = cancelled

        def stop() -> str | None:
            if cancelled.is_set():
                return "search cancelled"
            if _client_gone(self.connection):
                return "client went away"
            return None

        try:
            yield stop
        except Stopped as stopped:
            status = (
                HTTPStatus.CONFLICT
                if stopped.why == "search cancelled"
                else HTTPStatus.SERVICE_UNAVAILABLE
            )
            raise RequestError(stopped.why, status) from None
        finally:
            if job_id is not None:
                with lock:
                    jobs.pop(job_id, None)

    def _cancel(self, query: str) -> None:
        job_id = Query(query, {"job"}).job()
        if job_id is None:
            raise RequestError("missing parameter 'job'")
        with self.server.jobs_lock:
            job = self.server.jobs.get(job_id)
        if job is not None:
            job.set()
        self._send_json(HTTPStatus.OK, {"cancelled": job is not None})


def serve(
    host: str,
    port: int,
    *,
    workers: int = DEFAULT_WORKERS,
    open_browser: bool = False,
    out: TextIO = sys.stdout,
    engine: str = DEFAULT_ENGINE,
    threads: int = 1,
) -> int:
    """Serve until Ctrl-C (or SIGTERM); returns the exit status. `threads`:
    threads for each pattern search, beside the `workers` processes.

    The workers are spawned, so a script calling this needs the usual
    `if __name__ == "__main__":` guard.
    """
    pool = Pool(workers, hard_limit=MAX_REQUEST_SECONDS)
    try:
        server = FlankmindServer((host, port), pool, engine, threads=threads)
    except OSError as error:
        pool.close()
        print(f"flankmind serve: cannot listen on {host}:{port}: {error.strerror}", file=sys.stderr)
        return 1
    shown_host = f"[{host}]" if ":" in host else host
    url = f"http://{shown_host}:{server.server_address[1]}/"
    print(f"Flankmind is serving on {url}  (Ctrl-C stops)", file=out, flush=True)
    if open_browser:
        threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()

    def terminate(signum: int, frame: FrameType | None) -> None:
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGTERM, terminate)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        print("Stopped.", file=out, flush=True)
    finally:
        signal.signal(signal.SIGTERM, previous)
        server.server_close()
        pool.close()
    return 0
