"""NBoard while the engine thinks: new commands stop the search and are answered."""

import queue
import subprocess
import sys
import threading
import time

import pytest
from positions import random_endgames

from flankmind import Position, solve
from flankmind.frontends.nboard import Session

START_GGF = (
    "(;GM[Othello]TY[8]BO[8 ---------------------------O*------*O--------------------------- *];)"
)


def ggf(position):
    return f"(;GM[Othello]TY[8]BO[8 {position.to_string().replace('X', '*')}];)"


class Engine:
    """`flankmind nboard` over pipes; every line timed as it arrives."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "flankmind", "nboard", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))
        self.lines.put((time.monotonic(), None))

    def send(self, *lines):
        self.proc.stdin.write("".join(line + "\n" for line in lines))
        self.proc.stdin.flush()
        return time.monotonic()

    def until(self, last, timeout=60):
        """Lines up to `last`, each (arrival time, text)."""
        out = []
        while not out or out[-1][1] != last:
            try:
                out.append(self.lines.get(timeout=timeout))
            except queue.Empty:
                raise AssertionError(f"no {last!r} within {timeout} s after {out}") from None
            assert out[-1][1] is not None, f"the engine ended after {out}"
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        err = self.proc.stderr.read()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()
        return err


@pytest.fixture
def engine():
    engines = []

    def start(*args):
        engines.append(Engine(*args))
        return engines[-1]

    yield start
    for e in engines:
        assert "Traceback" not in e.close()


def test_ping_during_a_deep_hint_is_answered_at_once(engine):
    nb = engine()
    nb.send("nboard 2", "set depth 30", "hint 3")
    nb.until("status thinking")
    time.sleep(1.0)
    sent = nb.send("ping 1")
    lines = nb.until("pong 1", timeout=30)
    assert lines[-1][0] - sent < 0.5
    # Nothing more for the stopped hint, and the engine goes on answering.
    nb.send("set depth 2", "hint 1", "ping 2")
    assert [text for _, text in nb.until("pong 2")] == ["pong 2"]


def test_set_game_during_a_search_is_answered_for_the_new_position_only(engine):
    nb = engine()
    nb.send("set depth 30", f"set game {START_GGF}", "go")
    nb.until("status thinking")
    time.sleep(0.5)
    after = Position.start().play("f5")
    nb.send(f"set game {ggf(after)}", "set depth 3")
    time.sleep(0.5)
    nb.send("go")
    lines = [text for _, text in nb.until("status waiting")]
    [answer] = [line for line in lines if line.startswith("=== ")]
    move = answer.removeprefix("=== ").split("/")[0].lower()
    assert move in [f"{'abcdefgh'[c]}{r + 1}" for c, r in after.legal_moves()]
    assert [line for line in lines if line.startswith("status depth")][-1].startswith(
        "status depth 3:"
    )


def test_quit_during_a_deep_hint_ends_at_once(engine):
    nb = engine()
    nb.send("set depth 30", "hint 2")
    nb.until("status thinking")
    time.sleep(0.5)
    sent = nb.send("quit")
    assert nb.proc.wait(timeout=30) == 0
    assert time.monotonic() - sent < 1.0


def test_a_stopped_solve_answers_the_next_command(engine):
    # The solver, not the engine's search, is running when ping comes.
    hard = random_endgames(24, 1, seed=24)[0]
    nb = engine("--solve-at", "24")
    nb.send(f"set game {ggf(hard)}", "hint 1")
    nb.until("status thinking")
    time.sleep(1.0)
    sent = nb.send("ping 7")
    lines = nb.until("pong 7", timeout=30)
    assert lines[-1][0] - sent < 0.5


def test_lines_read_ahead_stop_the_search_they_follow(engine):
    # A script sent in one piece: go is stopped by the ping behind it.
    nb = engine()
    started = nb.send("set depth 40", "go", "ping 3")
    lines = nb.until("pong 3", timeout=30)
    assert lines[-1][0] - started < 5.0
    assert not any(text.startswith("=== ") for _, text in lines)


def test_contempt_never_prefers_a_proven_loss_to_a_draw():
    # c5 draws; b4 loses by 2 (both exact: 8 empties, solved).
    position, draw, loss = DRAW_OR_LOSS
    for contempt in ("300", "10000", "9" * 309, "-" + "9" * 309):
        out, err = [], []
        session = Session(4, out.append, err.append, solve_at=60)
        for line in (f"set game {ggf(position)}", f"set contempt {contempt}", "hint 9", "go"):
            session.handle(line)
        assert err == []
        # Every move solved for the hints: the draw still ranks above the loss.
        hints = [line.split()[1].lower() for line in out if line.startswith("search ")]
        exact = hints[-len(solve(position, all_moves=True).moves) :]
        assert exact.index(draw) < exact.index(loss)
        assert any(line.startswith(f"=== {draw.upper()}/0.00/") for line in out), out


def _draw_or_loss():
    for position in random_endgames(8, 400, seed=8):
        moves = solve(position, all_moves=True).moves
        if len(moves) >= 2 and max(moves.values()) == 0:
            draw = next(m for m, v in moves.items() if v == 0)
            loss = next((m for m, v in moves.items() if v == -2), None)
            if loss:
                return position, draw, loss
    raise AssertionError("no position with a draw and a loss by 2")


DRAW_OR_LOSS = _draw_or_loss()
