"""Searches cut short, by Ctrl-C or by running out of memory, and signal
handlers that call back into the module in the middle of a search.

Each scenario runs in a child process (this file run as a script), so that a
signal, a lowered address-space limit or a hang cannot hit pytest itself.

How a cut-short search is checked. The search from the start position at
DEPTH never finishes, so it is always cut short part-way down its leftmost
line: the line that takes, at every node, the first child in search order.
Nodes on that line are searched with the full window, so a node of it that
finished stored an exact entry equal to a fresh search of that node; a node
that did not finish must have stored nothing. A closed-window request
(alpha > beta) is answered by any entry that is deep enough, and otherwise
searches only its first child; asked bottom-up along the line, each answer
is therefore either the node's fresh result (entry kept) or the answer of the
child below with the first move (no entry). Anything else is an entry that
is not the complete result of a finished node.
"""

import copy
import json
import math
import os
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

INF = math.inf
HERE = os.path.abspath(__file__)
DEPTH = 30  # far out of reach: the search is always cut short

# Positions searched with side 2 to move at an even disc count: never part of
# the search from the start position with side 1 to move (no pass is ever
# played, so there side 2 moves exactly at odd disc counts).
PREFIX = [(2, d, -INF, INF) for d in range(1, 6)] + [(2, 3, -10.0, 10.0), (2, 4, 5.0, -5.0)]
# Requests after init(), as a fresh process answers them.
FINAL = [(1, 6, -INF, INF), (2, 5, -5.0, 5.0), (1, 7, INF, -INF), (1, 0, -INF, INF)]


def start_board():
    board = [[0] * 8 for _ in range(8)]
    board[3][3] = board[4][4] = 2
    board[3][4] = board[4][3] = 1
    return board


def vm_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


# -- child process side ----------------------------------------------------


def child_path(fm, params):
    """The leftmost line below the start position, with side 1 to move."""
    import model

    board, side, path = start_board(), 1, []
    for _ in range(DEPTH + 1):
        path.append((copy.deepcopy(board), side))
        fm.init()
        moves = fm.minimax_moves(board, side, 1, -INF, INF)["moves"]
        if not moves or len(path) == DEPTH + 1:
            break
        # A depth-1 search lists the best-scored moves in search order.
        legal, _ = model.apply_move(board, side, *moves[0])
        assert legal
        side = model.opponent(side)
    return {"path": path}


class TooSlow(Exception):
    pass


def child_fresh(fm, params):
    """Fresh results along the line, bottom-up, while each takes at most
    `cutoff` seconds (a timer's signal stops the first that takes longer)."""

    def too_slow(signum, frame):
        raise TooSlow

    signal.signal(signal.SIGALRM, too_slow)
    fresh = {}
    path = params["path"]
    for k in range(len(path) - 1, -1, -1):
        board, side = path[k]
        fm.init()
        signal.setitimer(signal.ITIMER_REAL, params["cutoff"])
        try:
            fresh[k] = fm.minimax_moves(board, side, DEPTH - k, -INF, INF)
        except TooSlow:
            break
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    fm.init()
    prefix = [fm.minimax_moves(start_board(), *r) for r in PREFIX]
    repeat = [fm.minimax_moves(start_board(), *r) for r in PREFIX]
    fm.init()
    final = [fm.minimax_moves(start_board(), *r) for r in FINAL]
    return {"fresh": fresh, "prefix": prefix, "repeat": repeat, "final": final}


def child_cut_short(fm, params):
    """Prefix requests, the search cut short, then the checks' requests."""
    out = {}
    fm.init()
    out["prefix"] = [fm.minimax_moves(start_board(), *r) for r in PREFIX]
    board = start_board()
    before = copy.deepcopy(board)

    how = params["how"]
    if how == "memory":
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = vm_kib("VmSize") * 1024 + params["margin"]
        out["limit_mib"] = limit / 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        began = time.monotonic()
        try:
            fm.minimax_moves(board, 1, DEPTH, -INF, INF)
            out["raised"] = None
        except MemoryError as error:
            out["raised"] = type(error).__name__
        out["seconds"] = time.monotonic() - began
        # Still under the limit: answered from the table, or without it.
        out["after"] = [fm.minimax_moves(start_board(), *r) for r in PREFIX]
        out["depth0"] = fm.minimax_moves(start_board(), 1, 0, -INF, INF)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    else:
        print("searching", flush=True)
        began = time.monotonic()
        try:
            fm.minimax_moves(board, 1, DEPTH, -INF, INF)
            out["raised"] = None
        except KeyboardInterrupt as error:
            out["raised"] = type(error).__name__
            out["caught_at"] = time.monotonic()
        out["seconds"] = time.monotonic() - began
        out["after"] = [fm.minimax_moves(start_board(), *r) for r in PREFIX]
    out["board_unchanged"] = board == before

    path = params["path"]
    out["closed"] = {
        k: fm.minimax_moves(b, s, DEPTH - k, INF, -INF)
        for k, (b, s) in reversed(list(enumerate(path)))
    }

    fm.init()
    if how == "memory":
        # init() gave the table's memory back: the same limit is enough now.
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    out["final"] = [fm.minimax_moves(start_board(), *r) for r in FINAL]
    return out


def child_alarm(fm, params):
    """A timer's signal handler calls into the module during a search."""
    calls = []  # (function, outcome, whether the outer search was still running)
    running = [False]

    def handler(signum, frame):
        name = "init" if len(calls) % 2 else "minimax_moves"
        try:
            if name == "init":
                fm.init()
            else:
                fm.minimax_moves(start_board(), 2, 3, -INF, INF)
            calls.append((name, "returned", running[0]))
        except RuntimeError as error:
            calls.append((name, "RuntimeError: " + str(error), running[0]))

    signal.signal(signal.SIGALRM, handler)
    fm.init()
    board = start_board()
    running[0] = True
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    result = fm.minimax_moves(board, 1, params["depth"], -INF, INF)
    signal.setitimer(signal.ITIMER_REAL, 0)
    running[0] = False
    # Outside a search the handler's calls are ordinary calls.
    handler(signal.SIGALRM, None)
    handler(signal.SIGALRM, None)
    return {
        "result": result,
        "calls": calls,
        "repeat": fm.minimax_moves(board, 1, params["depth"], -INF, INF),
    }


def child_timed(fm, params):
    """Finds a depth whose search from the start takes at least `seconds`."""
    for depth in range(6, 20):
        fm.init()
        began = time.monotonic()
        result = fm.minimax_moves(start_board(), 1, depth, -INF, INF)
        if time.monotonic() - began >= params["seconds"]:
            return {"depth": depth, "result": result}
    raise RuntimeError("no depth is slow enough")


CHILDREN = {
    f.__name__[len("child_") :]: f
    for f in [child_path, child_fresh, child_cut_short, child_alarm, child_timed]
}


def child_main(mode):
    import _flankmind

    params = json.loads(sys.stdin.readline())
    out = CHILDREN[mode](_flankmind, params)
    print("RESULT " + json.dumps(out), flush=True)


# -- test side -------------------------------------------------------------


def child(mode, params=None, timeout=120, on_line=None):
    """Runs a child and returns its result; on_line(proc, line) sees its output."""
    with (
        tempfile.TemporaryFile("w+") as stderr,
        subprocess.Popen(
            [sys.executable, HERE, mode],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=stderr,
            text=True,
        ) as proc,
    ):
        # A hung child is killed; the loop below then sees the end of its output.
        watchdog = threading.Timer(timeout, proc.kill)
        watchdog.start()
        try:
            proc.stdin.write(json.dumps(params or {}) + "\n")
            proc.stdin.close()
            result = None
            for line in proc.stdout:
                if line.startswith("RESULT "):
                    result = json.loads(line[len("RESULT ") :])
                elif on_line:
                    on_line(proc, line)
            proc.wait()
        finally:
            watchdog.cancel()
        stderr.seek(0)
        assert proc.returncode == 0 and result is not None, (
            f"{mode} child failed (exit {proc.returncode}):\n{stderr.read()}"
        )
    return result


def as_result(d):
    return {"moves": [tuple(m) for m in d["moves"]], "val": d["val"]}


def line_move(board, child):
    """The square where the line's move from board to child put its disc."""
    (square,) = [
        (c, r) for r in range(8) for c in range(8) if board[r][c] == 0 and child[r][c] != 0
    ]
    return square


def check_cut_short(path, got, fresh):
    assert got["board_unchanged"]
    # Entries of the prefix requests survived and answer as they should.
    assert [as_result(r) for r in got["prefix"]] == [as_result(r) for r in fresh["prefix"]]
    assert [as_result(r) for r in got["after"]] == [as_result(r) for r in fresh["repeat"]]
    # After init() the module answers like a fresh process.
    assert [as_result(r) for r in got["final"]] == [as_result(r) for r in fresh["final"]]

    closed = {int(k): as_result(v) for k, v in got["closed"].items()}
    ref = {int(k): as_result(v) for k, v in fresh["fresh"].items()}
    kept = 0
    below = None
    for k in range(len(path) - 1, -1, -1):
        allowed = []
        if k in ref:
            allowed.append(ref[k])
        if below is not None:
            allowed.append({"moves": [line_move(path[k][0], path[k + 1][0])], "val": below["val"]})
        assert closed[k] in allowed, (
            f"line node {k} (depth {DEPTH - k}): {closed[k]} is neither its fresh result "
            f"{ref.get(k)} nor its first child's answer {below}"
        )
        if DEPTH - k >= 1 and closed[k] == ref.get(k) and closed[k] != allowed[-1]:
            kept += 1
        below = closed[k]
    # The nodes that finished before the cut kept their entries.
    print(f"line nodes answered from kept entries: {kept} of {len(path)}")
    assert kept > 0


def line_path():
    path = child("path")["path"]
    assert len(path) == DEPTH + 1
    return path


def test_ctrl_c_stops_a_search_quickly_and_keeps_only_finished_nodes():
    path = line_path()
    sent = {}

    def interrupt(proc, line):
        if line.strip() == "searching":
            time.sleep(0.5)
            sent["at"] = time.monotonic()
            proc.send_signal(signal.SIGINT)

    got = child("cut_short", {"how": "interrupt", "path": path}, on_line=interrupt)
    assert got["raised"] == "KeyboardInterrupt"
    latency = got["caught_at"] - sent["at"]
    print(
        f"\nSIGINT to KeyboardInterrupt: {latency * 1000:.1f} ms (search ran {got['seconds']:.2f} s)"
    )
    assert latency < 0.25
    fresh = child("fresh", {"path": path, "cutoff": 0.5 + 2 * got["seconds"]})
    check_cut_short(path, got, fresh)


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer reserves the address space"
)
def test_memory_exhaustion_raises_memory_error_and_keeps_only_finished_nodes():
    path = line_path()
    got = child("cut_short", {"how": "memory", "path": path, "margin": 24 << 20})
    print(f"\nMemoryError after {got['seconds']:.2f} s under a limit of {got['limit_mib']:.0f} MiB")
    assert got["raised"] == "MemoryError"
    assert as_result(got["depth0"])["moves"] == []
    fresh = child("fresh", {"path": path, "cutoff": 0.5 + 2 * got["seconds"]})
    check_cut_short(path, got, fresh)


def test_signal_handler_calling_into_a_running_search_gets_runtime_error():
    timed = child("timed", {"seconds": 0.4})
    got = child("alarm", {"depth": timed["depth"]}, timeout=60)
    # The outer search finished as if nothing had happened.
    assert as_result(got["result"]) == as_result(timed["result"])
    assert as_result(got["repeat"]) == as_result(timed["result"])
    calls = got["calls"]
    during = [(name, outcome) for name, outcome, running in calls if running]
    # The timer may fire once more between the search's return and its
    # cancellation; every earlier call came from inside the search.
    if during and during[-1][1] == "returned":
        during.pop()
    assert {name for name, _ in during} == {"minimax_moves", "init"} and len(during) >= 4, calls
    for _name, outcome in during:
        assert outcome.startswith("RuntimeError: ") and "re-entrant" in outcome, calls
    # Once the search is over, the same calls from a handler just work.
    after = calls[-2:]
    assert {name for name, _, _ in after} == {"minimax_moves", "init"}
    assert all(outcome == "returned" and not running for _, outcome, running in after), calls


if __name__ == "__main__":
    child_main(sys.argv[1])
