"""`flankmind serve`'s JSON API over plain HTTP, and the worker pool behind it."""

import http.client
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from serving import Server, children

from flankmind import BLACK, Position, best_moves, rank_moves, solve, square_name
from flankmind.engine.limits import SOLVE_AT
from flankmind.frontends.serve.api import MAX_QUERY

START = Position.start()
# White to move must pass; Black still has moves.
WHITE_PASSES = Position.parse("XXXXXXXXXXXXXXXOXXXOOXOOXXXOXO-OXOOXOOOOXOOOOXO-X-OOOOXX----OXXX O")
# No white disc left: over with empty squares on the board.
WIPED_OUT = Position.parse("X" * 20 + "-" * 44 + " O")
MIDGAME = START.play("f5").play("d6").play("c3").play("d3").play("c4")


def played(empties):
    """The position with `empties` empty squares of a depth-1 engine game."""
    position = START
    while position.empties() > empties:
        if position.must_pass():
            position = position.pass_turn()
        position = position.play(best_moves(position, 1).best)
    return position


# Far from the end: no depth-30 search finishes here in a test's lifetime.
LONG = {"position": str(START), "depth": 30}


@pytest.fixture(scope="module")
def server():
    running = Server("--workers", "2")
    yield running
    running.kill()


@pytest.fixture
def one_worker():
    running = Server("--workers", "1")
    yield running
    running.kill()


@pytest.mark.parametrize(
    "position",
    [START, MIDGAME, WHITE_PASSES, WIPED_OUT],
    ids=["start", "midgame", "must-pass", "over"],
)
def test_moves_follow_the_package_rules(server, position):
    body = server.ok("moves", position=str(position))
    assert body["position"] == str(position)
    assert body["moves"] == [square_name(s) for s in position.legal_moves()]
    assert (body["black"], body["white"]) == position.score()
    assert body["empties"] == position.empties()
    assert body["must_pass"] == position.must_pass()
    assert body["game_over"] == position.is_game_over()
    for square in position.legal_moves():
        child = body["children"][square_name(square)]
        assert child["position"] == str(position.play(square))
        assert sorted(child["flips"]) == sorted(square_name(s) for s in position.flips(square))
    expected_pass = str(position.pass_turn()) if position.must_pass() else None
    assert body["pass_position"] == expected_pass


def test_a_finished_game_reports_its_result(server):
    assert server.ok("moves", position=str(WIPED_OUT))["result"] == {
        "black": 20,
        "white": 0,
        "winner": "black",
        "margin": 64,  # the 44 empty squares go to the winner
    }
    assert server.ok("moves", position="start")["result"] is None


@pytest.mark.parametrize(
    "position", [START, MIDGAME, played(SOLVE_AT + 4)], ids=["start", "midgame", "late"]
)
@pytest.mark.parametrize("depth", [1, 4, 7])
def test_best_matches_best_moves(server, position, depth):
    body = server.ok("best", position=str(position), depth=depth)
    expected = best_moves(position, depth)
    assert body["moves"] == list(expected.moves)
    assert body["best"] == expected.best
    assert body["pv"] == list(expected.pv) and body["pv"][:1] == [expected.best]
    assert body["value"] == expected.value
    assert body["black_value"] == expected.raw_value
    assert body["depth"] == depth
    assert body["stopped"] is False


@pytest.mark.parametrize(
    "position",
    [played(SOLVE_AT), played(9), played(2)],
    ids=["at-the-limit", "nine-empties", "two-empties"],
)
def test_endgame_positions_are_solved_exactly(server, position):
    # Every best move: the answer lists the moves tied for the score.
    solution = solve(position, all_best=True)
    black_score = solution.score if position.side == BLACK else -solution.score
    # A time that the solve needs far less of, even under the sanitizers:
    # the answer comes as soon as it is solved.
    for limit in ({"depth": 2}, {"time": 10}):
        body = server.ok("best", position=str(position), **limit)
        assert body["exact"] is True
        assert (body["value"], body["discs"], body["black_value"]) == (
            solution.score,
            solution.score,
            black_score,
        )
        assert body["moves"] == list(solution.best) and body["best"] in solution.best
        assert body["depth"] == position.empties()
    ranked = server.ok("analyze", position=str(position), depth=2)["moves"]
    assert [(m["move"], m["value"]) for m in ranked] == list(
        solve(position, all_moves=True).moves.items()
    )
    assert all(m["exact"] for m in ranked)


def test_one_empty_more_than_the_solver_takes_is_searched(server):
    position = played(SOLVE_AT + 1)
    body = server.ok("best", position=str(position), depth=3)
    assert body["exact"] is False and body["value"] == best_moves(position, 3).value
    ranked = server.ok("analyze", position=str(position), depth=3)["moves"]
    assert not any(m["exact"] for m in ranked)


def test_a_solved_pass_and_a_finished_game(server):
    black_moves = WHITE_PASSES.pass_turn()
    assert WHITE_PASSES.empties() <= SOLVE_AT
    body = server.ok("best", position=str(WHITE_PASSES), depth=3)
    # White has no move: the score goes through the pass.
    assert body["moves"] == [] and body["best"] is None
    assert body["value"] == -solve(black_moves).score
    assert [
        m["move"] for m in server.ok("analyze", position=str(WHITE_PASSES), depth=3)["moves"]
    ] == ["pass"]
    # A game over early: the empties go to the winner.
    over = server.ok("best", position="X" * 60 + "---- O", depth=3)
    assert over["moves"] == [] and over["exact"] is True and over["value"] == -64


@pytest.mark.parametrize("position", [START, MIDGAME], ids=["start", "midgame"])
def test_analyze_gives_every_move_its_rank_moves_value(server, position):
    body = server.ok("analyze", position=str(position), depth=5)
    assert [(m["move"], m["value"]) for m in body["moves"]] == [
        (r.move, r.value) for r in rank_moves(position, 5)
    ]
    best = best_moves(position, 5)
    assert body["moves"][0]["value"] == best.value
    # The pattern engine names one of the moves tied for best.
    assert set(best.moves) <= {m["move"] for m in body["moves"] if m["value"] == best.value}


def test_analyze_of_a_finished_game_has_no_moves(server):
    assert server.ok("analyze", position=str(WIPED_OUT), depth=3)["moves"] == []


def test_a_timed_search_answers_within_its_time(server):
    for seconds in (0.2, 1.0):
        started = time.monotonic()
        body = server.ok("best", position=str(MIDGAME), time=seconds)
        elapsed = time.monotonic() - started
        # The limit is the feature: the deepest finished depth comes back in time.
        assert elapsed < seconds + 1.0
        assert body["depth"] >= 1
        assert body["moves"] == list(best_moves(MIDGAME, body["depth"]).moves)


def test_a_timed_search_respects_a_depth_cap(server):
    body = server.ok("best", position="start", time=5, depth=3)
    assert body["depth"] == 3 and body["stopped"] is False


def test_game_replays_a_move_list_with_forced_passes(server):
    body = server.ok("game", moves="f5 D6,c3d3 c4")
    assert body["start"] == str(START)
    assert [p["move"] for p in body["plies"]] == ["f5", "d6", "c3", "d3", "c4"]
    assert body["plies"][-1]["position"] == str(MIDGAME)
    # From a position where White must pass, the pass is filled in before Black's move.
    black_move = square_name(WHITE_PASSES.pass_turn().legal_moves()[0])
    body = server.ok("game", position=str(WHITE_PASSES), moves=black_move)
    assert body["plies"][0] == {
        "move": "pass",
        "position": str(WHITE_PASSES.pass_turn()),
        "flips": [],
    }
    assert body["plies"][1]["position"] == str(WHITE_PASSES.pass_turn().play(black_move))


def test_the_limits_served_to_the_page_are_the_ones_the_checks_enforce(server):
    limits = server.ok("limits")
    assert limits == {
        "depth": {"min": 1, "max": 60},
        "time": {"above": 0, "max": 30},
        "solve_at": SOLVE_AT,
        "level": {"min": 1, "max": 30},
        "engines": ["pattern", "core"],
    }
    depth, time_limit = limits["depth"], limits["time"]
    # The ends are taken (a short endgame, so the deepest search is quick)...
    endgame = str(WHITE_PASSES.pass_turn())
    for params in (
        {"depth": depth["min"]},
        {"depth": depth["max"]},
        {"time": time_limit["max"]},
    ):
        assert server.api("best", position=endgame, **params)[0] == 200, params
    # ... and one step past them is refused.
    for params in (
        {"depth": depth["min"] - 1},
        {"depth": depth["max"] + 1},
        {"time": time_limit["above"]},
        {"time": time_limit["max"] + 0.001},
    ):
        assert server.api("best", position=endgame, **params)[0] == 400, params


BAD_REQUESTS = [
    ("/api/moves", "missing parameter 'position'"),
    ("/api/moves?position=XO", "expected 64 board characters"),
    ("/api/moves?position=" + "Q" * 64 + "+X", "bad character 'Q'"),
    ("/api/moves?position=" + "-" * 64, "missing the side to move"),
    ("/api/moves?position=start&position=start", "more than once"),
    ("/api/moves?position=start&colour=red", "unknown parameter 'colour'"),
    ("/api/moves?position=start&&&", "malformed query"),
    ("/api/best?position=start", "give depth=N, level=N or time=S"),
    ("/api/best?position=start&depth=0", "depth must be between 1 and 60"),
    ("/api/best?position=start&depth=61", "depth must be between 1 and 60"),
    ("/api/best?position=start&depth=-3", "depth must be between 1 and 60"),
    ("/api/best?position=start&depth=six", "depth must be an integer"),
    ("/api/best?position=start&depth=", "depth must be an integer"),
    ("/api/best?position=start&depth=4.5", "depth must be an integer"),
    ("/api/best?position=start&time=0", "time must be more than 0 and at most 30"),
    ("/api/best?position=start&time=-1", "time must be more than 0"),
    ("/api/best?position=start&time=30.5", "at most 30 seconds"),
    ("/api/best?position=start&time=nan", "at most 30 seconds"),
    ("/api/best?position=start&time=inf", "at most 30 seconds"),
    ("/api/best?position=start&time=soon", "time must be a number"),
    ("/api/best?position=start&depth=4&job=", "job must be"),
    ("/api/analyze?position=start", "missing parameter 'depth'"),
    ("/api/analyze?position=start&depth=99", "depth must be between 1 and 60"),
    ("/api/analyze?position=start&depth=3&time=1", "unknown parameter 'time'"),
    ("/api/game?moves=f5+z9", "'z9' at move 2 is not a square"),
    ("/api/game?moves=f5+f5", "move 2: f5 is not a legal move"),
    ("/api/game?moves=pass", "move 1: pass is not forced"),
    ("/api/cancel", "missing parameter 'job'"),
    ("/api/limits?depth=3", "unknown parameter 'depth'"),
    ("/index.html?x=1", "take no query"),
    ("/api/moves?position=" + "-" * MAX_QUERY, "request too long"),
    ("/" + "a" * 70000, "request line too long"),
]


@pytest.mark.parametrize("path, message", BAD_REQUESTS, ids=[m for _, m in BAD_REQUESTS])
def test_bad_requests_answer_400_with_a_json_error(server, path, message):
    status, kind, body = server.request(path)
    assert (status, kind) == (400, "application/json")
    assert message in body["error"]
    # The server lives on.
    assert server.api("moves", position="start")[0] == 200


@pytest.mark.parametrize(
    "path",
    [
        "/api/nothing",
        "/api",
        "/api/moves/",
        "/serve.py",
        "/../serve.py",
        "/web/app.js",
        "/%2e%2e/serve.py",
        "/..%2fserve.py",
        "//etc/passwd",
        "/../../../../etc/passwd",
        "/app.js/",
        "/.%2e/__init__.py",
        "/__init__.py",
        "/index.html%00.py",
    ],
)
def test_no_other_file_is_served(server, path):
    status, kind, body = server.request(path)
    assert (status, kind) == (404, "application/json")
    assert "no such page" in body["error"]


def test_the_page_and_its_files_are_served(server):
    from importlib import resources

    web = resources.files("flankmind.frontends.serve") / "web"
    for path, name, kind in [
        ("/", "index.html", "text/html"),
        ("/app.js", "app.js", "text/javascript"),
        ("/style.css", "style.css", "text/css"),
    ]:
        status, got_kind, body = server.request(path)
        assert status == 200 and got_kind.startswith(kind)
        assert body == (web / name).read_bytes()


def test_every_module_the_page_imports_is_served(server):
    from importlib import resources

    web = resources.files("flankmind.frontends.serve") / "web"
    seen, todo = set(), ["app.js"]
    while todo:
        name = todo.pop()
        seen.add(name)
        status, kind, body = server.request("/" + name)
        assert status == 200 and kind.startswith("text/javascript"), name
        assert body == (web / name).read_bytes()
        todo += [m for m in re.findall(r'from "\./([\w-]+\.js)"', body.decode()) if m not in seen]
    assert {"api.js", "game.js", "board.js", "controls.js", "constants.js"} <= seen


@pytest.mark.parametrize(
    "host, status",
    [
        ("127.0.0.1", 200),
        ("localhost:8000", 200),
        ("[::1]:8000", 200),
        ("127.1.2.3", 200),
        ("attacker.example", 403),
        ("attacker.example:8000", 403),
        ("10.0.0.1", 403),
        ("[::2]:80", 403),
    ],
)
def test_only_local_host_names_are_answered(server, host, status):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
    try:
        conn.request("GET", "/api/moves?position=start", headers={"Host": host})
        response = conn.getresponse()
        body = json.loads(response.read())
    finally:
        conn.close()
    assert response.status == status
    if status == 403:
        assert "only to local names" in body["error"]


def test_other_methods_get_a_json_error(server):
    status, kind, body = server.request("/api/moves?position=start", method="POST")
    assert status == 501 and kind == "application/json" and "error" in body
    status, kind, body = server.request("/", method="HEAD")
    assert status == 200 and body == b""


def test_moves_answer_at_once_while_a_long_search_runs(one_worker):
    outcome = {}

    def long_search():
        outcome["answer"] = one_worker.api("best", job="long", **LONG)

    search = threading.Thread(target=long_search)
    search.start()
    time.sleep(0.3)
    slowest = 0.0
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        started = time.monotonic()
        assert one_worker.api("moves", position=str(MIDGAME), timeout=5)[0] == 200
        assert one_worker.request("/app.js", timeout=5)[0] == 200
        slowest = max(slowest, time.monotonic() - started)
        time.sleep(0.05)
    assert search.is_alive(), "the long search should still be running"
    assert slowest < 0.5
    # Cancelling ends it at once, and the replaced worker takes the next search.
    assert one_worker.ok("cancel", job="long") == {"cancelled": True}
    search.join(timeout=5)
    status, _, body = outcome["answer"]
    assert status == 409 and body == {"error": "search cancelled"}
    assert one_worker.ok("best", position="start", depth=6)["moves"] == list(
        best_moves(START, 6).moves
    )
    assert one_worker.ok("cancel", job="long") == {"cancelled": False}


def test_searches_wait_for_a_free_worker(one_worker):
    answers = []
    threads = [
        threading.Thread(
            target=lambda: answers.append(one_worker.ok("best", position="start", depth=12))
        )
        for _ in range(3)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert len(answers) == 3 and all(a["moves"] == answers[0]["moves"] for a in answers)


def test_a_running_job_name_cannot_be_reused(one_worker):
    search = threading.Thread(
        target=one_worker.api, args=("best",), kwargs=dict(job="twice", **LONG)
    )
    search.start()
    try:
        time.sleep(0.5)  # the name is taken as soon as the request is read
        status, _, body = one_worker.api("best", position="start", depth=1, job="twice", timeout=5)
        assert status == 400 and "already running" in body["error"]
    finally:
        one_worker.ok("cancel", job="twice")
        search.join(timeout=5)


def test_a_client_that_hangs_up_stops_its_search(one_worker):
    with socket.create_connection((one_worker.host, one_worker.port)) as sock:
        sock.sendall(b"GET /api/best?position=start&depth=30 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        time.sleep(0.3)
    # With one worker, the next search runs only once the abandoned one is gone.
    started = time.monotonic()
    assert one_worker.ok("best", position="start", depth=5, timeout=20)["depth"] == 5
    assert time.monotonic() - started < 10


def test_ctrl_c_stops_the_server_and_its_workers():
    server = Server("--workers", "2")
    try:
        assert "http://127.0.0.1:" in server.banner
        workers = children(server.proc.pid)
        assert len(workers) >= 2
        server.ok("best", position="start", depth=3)
        # Ctrl-C in the middle of a search: its client gets a JSON error or
        # a closed connection, whichever comes first.
        ended = []

        def long_search():
            try:
                ended.append(server.api("best", **LONG)[0])
            except OSError:
                ended.append("closed")

        search = threading.Thread(target=long_search)
        search.start()
        time.sleep(0.3)
        code, rest, errors = server.interrupt()
        search.join(timeout=10)
        assert ended in ([503], ["closed"])
        assert code == 0
        assert rest == ["Stopped."]
        assert "Traceback" not in errors
        deadline = time.monotonic() + 10
        while any(Path(f"/proc/{pid}").exists() for pid in workers) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not [pid for pid in workers if Path(f"/proc/{pid}").exists()]
    finally:
        server.kill()


def test_open_hands_the_address_to_the_default_browser(tmp_path):
    opened = tmp_path / "opened"
    # webbrowser runs $BROWSER with %s replaced by the address.
    env = dict(os.environ, BROWSER=f"sh -c 'echo \"$0\" > {opened}' %s")
    server = Server("--workers", "1", "--open", env=env)
    try:
        deadline = time.monotonic() + 20
        while not (opened.exists() and opened.read_text().strip()) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert opened.read_text().strip() == server.url
    finally:
        server.kill()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--port", "70000"], "port must be between 0 and 65535"),
        (["--port", "http"], "port must be an integer"),
        (["--workers", "0"], "workers must be between 1 and 8"),
        (["--workers", "many"], "workers must be an integer"),
        (["--threads", "0"], "threads must be between 1 and 256"),
    ],
)
def test_bad_options_are_refused(args, message):
    result = subprocess.run(
        [sys.executable, "-m", "flankmind", "serve", *args],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 2
    assert message in result.stderr


def test_a_taken_port_is_reported():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = subprocess.run(
            [sys.executable, "-m", "flankmind", "serve", "--port", str(port)],
            capture_output=True,
            text=True,
            timeout=60,
        )
    assert result.returncode == 1
    assert f"cannot listen on 127.0.0.1:{port}" in result.stderr
    assert "Traceback" not in result.stderr


def test_a_level_sets_the_depth_and_the_engine_can_be_chosen(server):
    body = server.ok("best", position="start", level=3)
    assert body["depth"] == 3 and body["discs"] == best_moves(Position.start(), 3).value
    core = server.ok("best", position="start", depth=3, engine="core")
    assert core["discs"] == best_moves(Position.start(), 3, engine="core").discs
    ranked = server.ok("analyze", position="start", level=2)
    assert ranked["depth"] == 2
    status, _, err = server.request("/api/best?position=start&level=99")
    assert status == 400 and "level must be an integer from 1 to 30" in err["error"]
    status, _, err = server.request("/api/best?position=start&depth=3&engine=edax")
    assert status == 400 and "engine must be one of pattern, core" in err["error"]


def _threads(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    return int(next(line.split()[1] for line in status.splitlines() if line.startswith("Threads:")))


def test_threads_search_each_pattern_position_together():
    running = Server("--workers", "1", "--threads", "4")
    try:
        # At a fixed depth, the values of one thread.
        assert running.ok("best", position=str(MIDGAME), depth=7)["value"] == (
            best_moves(MIDGAME, 7).value
        )
        ranked = running.ok("analyze", position=str(MIDGAME), depth=5)["moves"]
        assert [(m["move"], m["value"]) for m in ranked] == [
            (r.move, r.value) for r in rank_moves(MIDGAME, 5)
        ]
        # The core engine, which has one thread, still answers.
        core = running.ok("best", position="start", depth=3, engine="core")
        assert core["moves"] == list(best_moves(START, 3, engine="core").moves)
        ranked = running.ok("analyze", position="start", depth=3, engine="core")["moves"]
        assert [m["value"] for m in ranked] == [r.value for r in rank_moves(START, 3, "core")]

        # The pool's worker among the server's children (a resource tracker too).
        idle = {pid: _threads(pid) for pid in children(running.proc.pid)}
        search = threading.Thread(
            target=running.api, args=("best",), kwargs=dict(job="wide", **LONG)
        )
        search.start()
        try:
            # The search thread and three helpers at least (one thread: one or two).
            more, deadline = 0, time.monotonic() + 20
            while more < 4 and time.monotonic() < deadline:
                more = max(more, *(_threads(pid) - n for pid, n in idle.items()))
                time.sleep(0.01)
            assert more >= 4, (idle, more)
        finally:
            running.ok("cancel", job="wide")
            search.join(timeout=10)
    finally:
        running.kill()


# --- the hard limit leaves the deepest finished depth ------------------------


# A time limit longer than the hard limit: the search would stop itself
# before a 1 s one (no iteration it cannot finish), and the cut is the point.
@pytest.mark.parametrize("depth, seconds", [(None, 2.0), (30, None), (30, 2.0)])
def test_a_search_cut_by_the_hard_limit_answers_its_deepest_depth(depth, seconds):
    from flankmind.engine.pool import Pool
    from flankmind.frontends.serve.api import best_json

    with Pool(1, hard_limit=1.0) as pool:
        # A started worker: under load its start-up would eat into the limit.
        best_json(pool, START, 1, None, lambda: None)
        started = time.monotonic()
        body = best_json(pool, START, depth, seconds, lambda: None)
        assert time.monotonic() - started < 3.0
    assert body["stopped"] is True and body["depth"] >= 2
    assert body["moves"] == list(best_moves(START, body["depth"]).moves)
    # The thinking time, every depth included, not the last depth's own.
    assert 0.3 <= body["seconds"] <= 1.5
