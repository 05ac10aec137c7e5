"""`flankmind serve`: play and analyse in the browser.

One page (the files of the `web` folder) and a JSON API over plain HTTP,
standard library only. The API is stateless: every request carries the
whole position, so tabs never interfere.

A search holds the interpreter lock for its whole length, so searches never
run in the server's process: they go to a small pool of worker processes
(spawned, each with its own table). The page, the files and the rules
endpoints answer at once while searches run, and a search that overruns its
time, is cancelled by the page, or whose client went away is stopped by
killing its worker and starting a fresh one. Endgames of up to SOLVE_AT
empty squares are solved exactly instead of searched, as the command
line does by default.
"""

from __future__ import annotations

import argparse
import ipaddress
import json
import math
import multiprocessing
import multiprocessing.connection
import queue
import select
import signal
import socket
import sys
import threading
import time
import webbrowser
from collections.abc import Callable, Iterator
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from types import FrameType
from typing import Any, TextIO
from urllib.parse import parse_qs, urlsplit

from .arguments import int_in_range
from .endgame import Solution, default_threads, solve
from .engine import (MAX_DEPTH, SOLVE_AT, Analysis, RankedMove, best_moves, disc_value,
                     iter_think, rank_moves, solves)
from .position import BLACK, Position, parse_square, side_name, square_name

# No single request may hold a worker longer than this.
MAX_SECONDS = 30.0
MAX_TIME = MAX_SECONDS
MAX_QUERY = 2048
MAX_WORKERS = 8
DEFAULT_WORKERS = 2
# A time-limited search may run this much past its time before it is cut.
TIME_GRACE = 0.25
POLL = 0.02

JSONValue = Any
Message = dict[str, JSONValue]


class RequestError(Exception):
    """Bad input: answered with `status` and {"error": message}."""

    def __init__(self, message: str, status: HTTPStatus = HTTPStatus.BAD_REQUEST) -> None:
        super().__init__(message)
        self.status = status


# --- values and positions as JSON -----------------------------------------


def value_json(value: float, side: int, exact: bool = False, score: int | None = None,
               discs: float | None = None) -> Message:
    """A mover's-view value with Black's view and the disc scale.

    An exact value is the final disc margin itself (empties to the winner);
    otherwise it is the engine's score.
    """
    shown: float = score if exact and score is not None else value
    black = shown if side == BLACK else 0 - shown
    return {"value": shown, "black_value": black,
            "discs": disc_value(value) if discs is None else discs, "exact": exact}


def analysis_json(position: Position, analysis: Analysis) -> Message:
    out: Message = {"position": position.to_string(), "side": side_name(position.side).lower(),
                    "moves": list(analysis.moves), "best": analysis.best,
                    "depth": analysis.depth, "seconds": round(analysis.seconds, 6)}
    out.update(value_json(analysis.value, position.side, analysis.exact, analysis.score,
                          analysis.discs))
    return out


def ranked_json(position: Position, ranked: list[RankedMove]) -> list[Message]:
    return [{"move": "pass" if r.move == "PA" else r.move,
             **value_json(r.value, position.side, r.exact, r.score, r.discs)} for r in ranked]


def moves_json(position: Position) -> Message:
    """The rules' view of a position: legal moves and where each leads."""
    black, white = position.score()
    game_over = position.is_game_over()
    children = {}
    for square in position.legal_moves():
        children[square_name(square)] = {
            "position": position.play(square).to_string(),
            "flips": [square_name(s) for s in position.flips(square)],
        }
    out: Message = {
        "position": position.to_string(),
        "side": side_name(position.side).lower(),
        "black": black, "white": white, "empties": position.empties(),
        "moves": list(children), "children": children,
        "must_pass": position.must_pass(), "game_over": game_over,
        "pass_position": position.pass_turn().to_string() if position.must_pass() else None,
        "result": None,
    }
    if game_over:
        winner = "draw" if black == white else ("black" if black > white else "white")
        out["result"] = {"black": black, "white": white, "winner": winner,
                         "margin": abs(black - white)}
    return out


def parse_move_list(text: str) -> list[str]:
    """"f5 d6 c3", "F5D6C3" or "f5,d6" -> ["f5", "d6", "c3"]; "pass"/"pa"/"--" kept as "pass"."""
    squashed = "".join(ch for ch in text.lower() if not ch.isspace() and ch != ",")
    out = []
    i = 0
    while i < len(squashed):
        for token in ("pass", "pa", "--"):
            if squashed.startswith(token, i):
                out.append("pass")
                i += len(token)
                break
        else:
            name = squashed[i:i + 2]
            try:
                parse_square(name)
            except ValueError:
                raise RequestError(f"move list: {name!r} at move {len(out) + 1} is not a square "
                                   "like f5") from None
            out.append(name)
            i += 2
    return out


def replay_json(start: Position, moves: list[str]) -> Message:
    """Play `moves` from `start`; forced passes are filled in, written ones checked."""
    plies: list[Message] = []
    position = start
    for number, move in enumerate(moves, 1):
        if move == "pass":
            if not position.must_pass():
                raise RequestError(f"move {number}: pass is not forced here")
            position = position.pass_turn()
            plies.append({"move": "pass", "position": position.to_string(), "flips": []})
            continue
        if position.must_pass():
            position = position.pass_turn()
            plies.append({"move": "pass", "position": position.to_string(), "flips": []})
        try:
            flips = position.flips(parse_square(move))
            after = position.play(move)
        except ValueError as error:
            raise RequestError(f"move {number}: {error}") from None
        plies.append({"move": move, "position": after.to_string(),
                      "flips": [square_name(s) for s in flips]})
        position = after
    if position.must_pass():
        position = position.pass_turn()
        plies.append({"move": "pass", "position": position.to_string(), "flips": []})
    return {"start": start.to_string(), "plies": plies}


# --- query parameters -----------------------------------------------------


class Query:
    """The parameters of one request, each allowed at most once."""

    def __init__(self, query: str, allowed: set[str]) -> None:
        try:
            fields = parse_qs(query, keep_blank_values=True, strict_parsing=bool(query),
                              max_num_fields=len(allowed) + 1)
        except ValueError:
            raise RequestError("malformed query string") from None
        for name, values in fields.items():
            if name not in allowed:
                raise RequestError(f"unknown parameter {name!r}")
            if len(values) > 1:
                raise RequestError(f"parameter {name!r} given more than once")
        self.fields = {name: values[0] for name, values in fields.items()}

    def get(self, name: str) -> str | None:
        return self.fields.get(name)

    def position(self) -> Position:
        text = self.get("position")
        if text is None:
            raise RequestError("missing parameter 'position'")
        if text.strip().lower() == "start":
            return Position.start()
        try:
            return Position.parse(text)
        except ValueError as error:
            raise RequestError(str(error)) from None

    def depth(self, required: bool) -> int | None:
        text = self.get("depth")
        if text is None:
            if required:
                raise RequestError("missing parameter 'depth'")
            return None
        try:
            depth = int(text)
        except ValueError:
            raise RequestError(f"depth must be an integer, got {text!r}") from None
        if not 1 <= depth <= MAX_DEPTH:
            raise RequestError(f"depth must be between 1 and {MAX_DEPTH}, got {depth}")
        return depth

    def seconds(self) -> float | None:
        text = self.get("time")
        if text is None:
            return None
        try:
            seconds = float(text)
        except ValueError:
            raise RequestError(f"time must be a number of seconds, got {text!r}") from None
        if not (math.isfinite(seconds) and 0 < seconds <= MAX_TIME):
            raise RequestError(f"time must be more than 0 and at most {MAX_TIME:g} seconds, "
                               f"got {text}")
        return seconds

    def job(self) -> str | None:
        job = self.get("job")
        if job is not None and not (0 < len(job) <= 64 and job.isascii() and job.isprintable()):
            raise RequestError("job must be 1 to 64 printable characters")
        return job


# --- worker processes -----------------------------------------------------


class _Overtime(Exception):
    pass


def _overtime(signum: int, frame: FrameType | None) -> None:
    raise _Overtime()


def solved_ranking(position: Position, solution: Solution) -> list[RankedMove]:
    if position.must_pass():
        return [RankedMove("PA", float(solution.score), True, solution.score)]
    return [RankedMove(m, float(v), True, v) for m, v in solution.moves.items()]


def _search_messages(request: Message) -> Iterator[Message]:
    """What a worker sends for one request: finished depths, then "done"."""
    position = Position.parse(request["position"])
    exact = solves(position, SOLVE_AT)
    if request["kind"] == "analyze":
        started = time.perf_counter()
        if exact:
            solution = solve(position, all_moves=True, threads=request.get("threads", 1))
            ranked, depth = solved_ranking(position, solution), position.empties()
        else:
            ranked, depth = rank_moves(position, request["depth"]), request["depth"]
        yield {"done": {"position": position.to_string(),
                        "side": side_name(position.side).lower(), "depth": depth,
                        "moves": ranked_json(position, ranked),
                        "seconds": round(time.perf_counter() - started, 6)}}
    elif request["time"] is None and not exact:
        yield {"done": analysis_json(position, best_moves(position, request["depth"]))}
    else:
        # Timed, or an endgame: depth 1 first, then deeper or the solution.
        last = None
        for analysis in iter_think(position, request["depth"] or MAX_DEPTH, request["time"],
                                   solve_at=SOLVE_AT):
            last = analysis_json(position, analysis)
            yield {"depth": last}
        yield {"done": last}


def worker_main(conn: multiprocessing.connection.Connection, max_seconds: float) -> None:
    """One worker: searches requests from `conn` until the server goes away."""
    # Ctrl-C in the terminal reaches the whole process group; the server
    # stops its workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Searches check for signals, so an alarm bounds a search even when the
    # server died without killing this worker (where alarms exist). A timed
    # search takes the timer over for its own deadline, which bounds it too.
    alarm = hasattr(signal, "setitimer")
    if alarm:
        signal.signal(signal.SIGALRM, _overtime)
    while True:
        try:
            request = conn.recv()
        except (EOFError, OSError):
            return
        if alarm:
            signal.setitimer(signal.ITIMER_REAL, max_seconds + 5.0)
        try:
            for message in _search_messages(request):
                conn.send(message)
        except _Overtime:
            conn.send({"error": "search ran past its time"})
        except (BrokenPipeError, OSError):
            return
        finally:
            if alarm:
                signal.setitimer(signal.ITIMER_REAL, 0)


class _Worker:
    def __init__(self, context: multiprocessing.context.SpawnContext, max_seconds: float) -> None:
        self.conn, child = context.Pipe()
        self.process = context.Process(target=worker_main, args=(child, max_seconds),
                                       name="flankmind-search", daemon=True)
        self.process.start()
        child.close()
        self._stopped = False
        self._stop_lock = threading.Lock()

    def stop(self) -> None:
        # Both a closing pool and the request using the worker may stop it.
        with self._stop_lock:
            if self._stopped:
                return
            self._stopped = True
            self.process.kill()
            self.process.join()
            self.conn.close()
            self.process.close()


class _Stopped(Exception):
    def __init__(self, why: str) -> None:
        super().__init__(why)
        self.why = why


class SearchPool:
    """Worker processes, each running one search at a time.

    `run` sends a request to an idle worker and waits for its answer,
    watching the deadline and `stop` (cancelled, client gone). A stopped
    search takes its worker with it; a fresh one replaces it in the
    background, so the next request waits at most for a spawn.
    """

    def __init__(self, size: int, max_seconds: float = MAX_SECONDS) -> None:
        self.max_seconds = max_seconds
        # Solving every move of a position runs on threads; share the cores.
        self.solve_threads = max(1, default_threads() // size)
        self._context = multiprocessing.get_context("spawn")
        self._idle: queue.Queue[_Worker] = queue.Queue()
        self._lock = threading.Lock()
        self._closed = False
        self._all: set[_Worker] = set()
        starters = [threading.Thread(target=self._add) for _ in range(size)]
        for thread in starters:
            thread.start()
        for thread in starters:
            thread.join()

    def _add(self) -> None:
        worker = _Worker(self._context, self.max_seconds)
        with self._lock:
            if not self._closed:
                self._all.add(worker)
                self._idle.put(worker)
                return
        worker.stop()

    def _discard(self, worker: _Worker) -> None:
        with self._lock:
            self._all.discard(worker)
            closed = self._closed
        worker.stop()
        if not closed:
            threading.Thread(target=self._add, daemon=True).start()

    def run(self, request: Message, seconds: float | None,
            stop: Callable[[], str | None]) -> tuple[Message | None, Message | None]:
        """(final answer or None, deepest partial answer or None).

        Raises _Stopped when `stop` names a reason or the hard limit passes
        with no answer to give.
        """
        worker = self._take(time.monotonic() + self.max_seconds, stop)
        # The clocks start when a worker takes the search.
        started = time.monotonic()
        hard = started + self.max_seconds
        deadline = None if seconds is None else started + seconds + TIME_GRACE
        partial: Message | None = None
        try:
            worker.conn.send(request)
            while True:
                if worker.conn.poll(POLL):
                    message = worker.conn.recv()
                    if "done" in message:
                        self._idle.put(worker)
                        return message["done"], partial
                    if "error" in message:
                        self._idle.put(worker)
                        raise _Stopped(message["error"])
                    partial = message["depth"]
                    continue
                why = stop()
                now = time.monotonic()
                if why is None and deadline is not None and now > deadline and partial is not None:
                    self._discard(worker)
                    return None, partial
                if why is None and now > hard:
                    why = f"search stopped: over the {self.max_seconds:g} s limit"
                if why is not None:
                    self._discard(worker)
                    raise _Stopped(why)
        except (EOFError, OSError):
            self._discard(worker)
            raise _Stopped("search worker failed") from None

    def _take(self, give_up: float, stop: Callable[[], str | None]) -> _Worker:
        while True:
            try:
                return self._idle.get(timeout=POLL * 5)
            except queue.Empty:
                pass
            why = stop()
            if why is None and time.monotonic() > give_up:
                why = "all search workers are busy"
            if why is not None:
                raise _Stopped(why)

    def close(self) -> None:
        with self._lock:
            self._closed = True
            workers = list(self._all)
            self._all.clear()
        for worker in workers:
            worker.stop()


# --- HTTP -----------------------------------------------------------------


def _client_gone(sock: socket.socket) -> bool:
    """The peer closed its end (a pipelined request is not a close)."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        if not readable:
            return False
        return sock.recv(1, socket.MSG_PEEK) == b""
    except (OSError, ValueError):
        return True


class FlankmindServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address: tuple[str, int], pool: SearchPool) -> None:
        self.pool = pool
        self.files = load_page()
        self.jobs: dict[str, threading.Event] = {}
        self.jobs_lock = threading.Lock()
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.loopback_only = _is_loopback(address[0])
        super().__init__(address, Handler)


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
    types = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
             ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png"}
    files = {}
    for entry in (resources.files("flankmind") / "web").iterdir():
        suffix = "." + entry.name.rsplit(".", 1)[-1]
        if entry.is_file() and suffix in types:
            files["/" + entry.name] = (entry.read_bytes(), types[suffix])
    files["/"] = files["/index.html"]
    return files


class Handler(BaseHTTPRequestHandler):
    server: FlankmindServer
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

    def _send(self, status: HTTPStatus, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _send_json(self, status: HTTPStatus, data: Message) -> None:
        self._send(status, json.dumps(data, allow_nan=False).encode(), "application/json")

    def do_HEAD(self) -> None:
        self.do_GET()

    def do_GET(self) -> None:
        try:
            self._route()
        except RequestError as error:
            self._send_json(error.status, {"error": str(error)})
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception as error:  # never a traceback to the client
            self._send_json(HTTPStatus.INTERNAL_SERVER_ERROR,
                            {"error": f"internal error: {type(error).__name__}"})

    def _route(self) -> None:
        if len(self.path) > MAX_QUERY:
            raise RequestError(f"request too long (at most {MAX_QUERY} characters)")
        host = self.headers.get("Host")
        # A page elsewhere cannot reach a loopback server under its own
        # name by rebinding that name to 127.0.0.1.
        if self.server.loopback_only and host is not None and not _is_loopback(_host_name(host)):
            raise RequestError(f"this server answers only to local names, not {host!r}",
                               HTTPStatus.FORBIDDEN)
        url = urlsplit(self.path)
        api = {"/api/moves": self._moves, "/api/best": self._best,
               "/api/analyze": self._analyze, "/api/game": self._game,
               "/api/cancel": self._cancel}
        if url.path in api:
            api[url.path](url.query)
            return
        if url.query:
            raise RequestError("the page's files take no query")
        page = self.server.files.get(url.path)
        if page is None:
            raise RequestError(f"no such page: {url.path}", HTTPStatus.NOT_FOUND)
        self._send(HTTPStatus.OK, *page)

    def _moves(self, query: str) -> None:
        self._send_json(HTTPStatus.OK, moves_json(Query(query, {"position"}).position()))

    def _game(self, query: str) -> None:
        q = Query(query, {"position", "moves"})
        start = q.position() if q.get("position") is not None else Position.start()
        self._send_json(HTTPStatus.OK, replay_json(start, parse_move_list(q.get("moves") or "")))

    def _best(self, query: str) -> None:
        q = Query(query, {"position", "depth", "time", "job"})
        position = q.position()
        depth, seconds = q.depth(required=False), q.seconds()
        if depth is None and seconds is None:
            raise RequestError("give depth=N or time=S")
        request = {"kind": "best", "position": position.to_string(), "depth": depth,
                   "time": seconds, "threads": 1}
        final, partial = self._search(request, seconds, q.job())
        if final is None:
            assert partial is not None
            final = dict(partial, stopped=True)
        else:
            final["stopped"] = False
        self._send_json(HTTPStatus.OK, final)

    def _analyze(self, query: str) -> None:
        q = Query(query, {"position", "depth", "job"})
        position = q.position()
        request = {"kind": "analyze", "position": position.to_string(),
                   "depth": q.depth(required=True), "time": None,
                   "threads": self.server.pool.solve_threads}
        final, _ = self._search(request, None, q.job())
        assert final is not None
        self._send_json(HTTPStatus.OK, final)

    def _search(self, request: Message, seconds: float | None,
                job_id: str | None) -> tuple[Message | None, Message | None]:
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
            return self.server.pool.run(request, seconds, stop)
        except _Stopped as stopped:
            status = (HTTPStatus.CONFLICT if stopped.why == "search cancelled"
                      else HTTPStatus.SERVICE_UNAVAILABLE)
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


def serve(host: str, port: int, *, workers: int = DEFAULT_WORKERS, open_browser: bool = False,
          out: TextIO = sys.stdout) -> int:
    """Serve until Ctrl-C (or SIGTERM); returns the exit status.

    The workers are spawned, so a script calling this needs the usual
    `if __name__ == "__main__":` guard.
    """
    pool = SearchPool(workers)
    try:
        server = FlankmindServer((host, port), pool)
    except OSError as error:
        pool.close()
        print(f"flankmind serve: cannot listen on {host}:{port}: {error.strerror}",
              file=sys.stderr)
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


_port = int_in_range("port", 0, 65535)
_workers = int_in_range("workers", 1, MAX_WORKERS)


def add_parser(commands: Any) -> None:
    """Register `serve` with the command line's subcommands."""
    parser = commands.add_parser("serve", help="play and analyse in the browser")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1, this machine only)")
    parser.add_argument("--port", type=_port, default=8000,
                        help="port to listen on (default 8000; 0 picks a free one)")
    parser.add_argument("--open", action="store_true", help="open the page in the default browser")
    parser.add_argument("--workers", type=_workers, default=DEFAULT_WORKERS, metavar="N",
                        help=f"search processes (default {DEFAULT_WORKERS})")
    parser.set_defaults(run=_run, parser=parser)


def _run(args: argparse.Namespace) -> int:
    return serve(args.host, args.port, workers=args.workers, open_browser=args.open)
