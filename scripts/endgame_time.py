"""Is a front end's move under a time limit in the endgame ever worse than
the plain deepening search's move at the same time?

    ./dev run -- python3.14 scripts/endgame_time.py [SECONDS]

For 20 positions with 16 to 20 empty squares (four each, seeded random
games), the move of `best --time S`, of NBoard's `go` after `set time S`
and of `/api/best?time=S` (each with the solver at 20 empty squares) is
compared, by the exact score of the position after it, with the move of
`best --time S --solve-at 0`. Prints one row per position and the count of
worse moves; the exit status is 1 if there is any.
"""

from __future__ import annotations

import http.client
import json
import random
import subprocess
import sys
from urllib.parse import urlencode, urlsplit

from flankmind import Position, solve

SEED = 17
PER_COUNT = 4
EMPTIES = range(16, 21)
SOLVE_AT = "20"


def positions() -> list[Position]:
    rng = random.Random(SEED)
    out = []
    for empties in EMPTIES:
        found = 0
        while found < PER_COUNT:
            position = Position.start()
            while position.empties() > empties and not position.is_game_over():
                position = (
                    position.pass_turn()
                    if position.must_pass()
                    else position.play(rng.choice(position.legal_moves()))
                )
            if position.empties() == empties and len(position.legal_moves()) > 1:
                out.append(position)
                found += 1
    return out


def command(position: Position, seconds: float, solve_at: str) -> str:
    run = subprocess.run(
        [sys.executable, "-m", "flankmind", "best", str(position), "--time", str(seconds)]
        + ["--json", "--solve-at", solve_at],
        capture_output=True,
        text=True,
        check=True,
    )
    return str(json.loads(run.stdout)["moves"][0])


def nboard(position: Position, seconds: float) -> str:
    board = position.to_string().replace("X", "*")
    script = f"set time {seconds}\nset game (;GM[Othello]BO[8 {board}];)\ngo\n"
    run = subprocess.run(
        [sys.executable, "-m", "flankmind", "nboard", "--solve-at", SOLVE_AT],
        input=script,
        capture_output=True,
        text=True,
        check=True,
    )
    answer = next(line for line in run.stdout.splitlines() if line.startswith("=== "))
    return answer.removeprefix("=== ").split("/")[0].lower()


class Server:
    def __init__(self) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "flankmind", "serve", "--port", "0", "--workers", "1"],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self.proc.stdout is not None
        banner = self.proc.stdout.readline()
        url = next(word for word in banner.split() if word.startswith("http://"))
        parts = urlsplit(url)
        self.host, self.port = parts.hostname or "127.0.0.1", parts.port

    def best(self, position: Position, seconds: float) -> str:
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        try:
            query = urlencode({"position": str(position), "time": seconds})
            conn.request("GET", f"/api/best?{query}")
            return str(json.loads(conn.getresponse().read())["best"])
        finally:
            conn.close()

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait()


def exact(position: Position, move: str) -> int:
    return -solve(position.play(move)).score


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 0.2
    server = Server()
    worse = {"best": 0, "nboard": 0, "api": 0}
    print(f"{'empties':>7} {'plain':>9} {'best':>9} {'nboard':>9} {'api':>9} {'solved':>6}")
    try:
        for position in positions():
            plain = exact(position, command(position, seconds, "0"))
            moves = {
                "best": command(position, seconds, SOLVE_AT),
                "nboard": nboard(position, seconds),
                "api": server.best(position, seconds),
            }
            scores = {name: exact(position, move) for name, move in moves.items()}
            for name, score in scores.items():
                worse[name] += score < plain
            cells = " ".join(f"{moves[n]:>4} {scores[n]:+4d}" for n in moves)
            print(f"{position.empties():7d} {plain:+9d} {cells} {solve(position).score:+6d}")
    finally:
        server.close()
    total = len(positions())
    print(", ".join(f"{name}: {count} of {total} worse" for name, count in worse.items()))
    return 1 if any(worse.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
