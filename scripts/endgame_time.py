"""Is a front end's move under a time limit in the endgame ever worse than
the plain deepening search's move at the same time?

    ./dev run -- python3.14 scripts/endgame_time.py [SECONDS [ENGINE]]

For 20 positions with 16 to 20 empty squares (four each, seeded random
games), the move of `best --time S`, of NBoard's `go` after `set time S`
and of `/api/best?time=S` (each with the solver at 20 empty squares) is
compared, by the exact score of the position after it, with the move of
the same front end's plain deepening (`--solve-at 0`; NBoard's deepens over
its ranking of every move, the others over the root search). Each answer is solved (`*`) or the depth it
reached; two deepening runs in the same time may reach different depths on
a loaded machine, so a worse move at another depth than the plain run's is
noise, and one at the same depth or solved would be a fault. Prints one row
per position and the counts; the exit status is 1 on a fault. ENGINE (pattern or
core) goes to every command as --engine; without it, their default.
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
ENGINE: list[str] = []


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


def command(position: Position, seconds: float, solve_at: str) -> tuple[str, str]:
    run = subprocess.run(
        [sys.executable, "-m", "flankmind", "best", str(position), "--time", str(seconds)]
        + ["--json", "--solve-at", solve_at, *ENGINE],
        capture_output=True,
        text=True,
        check=True,
    )
    answer = json.loads(run.stdout)
    return str(answer["moves"][0]), _how(answer)


def _how(answer: dict[str, object]) -> str:
    return "*" if answer["exact"] else str(answer["depth"])


def nboard(position: Position, seconds: float, solve_at: str = SOLVE_AT) -> tuple[str, str]:
    board = position.to_string().replace("X", "*")
    script = f"set time {seconds}\nset game (;GM[Othello]BO[8 {board}];)\ngo\n"
    run = subprocess.run(
        [sys.executable, "-m", "flankmind", "nboard", "--solve-at", solve_at, *ENGINE],
        input=script,
        capture_output=True,
        text=True,
        check=True,
    )
    lines = run.stdout.splitlines()
    answer = next(line for line in lines if line.startswith("=== "))
    # "status depth 7: D6 -3.00" or "status exact: D6 4.00", the last before ===.
    stage = [
        line.split()[1:3] for line in lines if line.startswith(("status depth", "status exact"))
    ]
    how = "*" if stage[-1][0] == "exact:" else stage[-1][1].rstrip(":")
    return answer.removeprefix("=== ").split("/")[0].lower(), how


class Server:
    def __init__(self) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "flankmind", "serve", "--port", "0", "--workers", "1", *ENGINE],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self.proc.stdout is not None
        banner = self.proc.stdout.readline()
        url = next(word for word in banner.split() if word.startswith("http://"))
        parts = urlsplit(url)
        self.host, self.port = parts.hostname or "127.0.0.1", parts.port

    def best(self, position: Position, seconds: float) -> tuple[str, str]:
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        try:
            query = urlencode({"position": str(position), "time": seconds})
            conn.request("GET", f"/api/best?{query}")
            answer = json.loads(conn.getresponse().read())
            return str(answer["best"]), _how(answer)
        finally:
            conn.close()

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait()


def exact(position: Position, move: str) -> int:
    return -solve(position.play(move)).score


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 0.2
    if len(sys.argv) > 2:
        ENGINE[:] = ["--engine", sys.argv[2]]
    server = Server()
    names = ("best", "nboard", "api")
    worse = dict.fromkeys(names, 0)
    faults = dict.fromkeys(names, 0)
    solved = dict.fromkeys(names, 0)
    print(
        f"{'empties':>7} {'plain':>14} {'nboard plain':>14} "
        + " ".join(f"{n:>14}" for n in names)
        + "  exact"
    )
    try:
        for position in positions():
            plain_move, plain_depth = command(position, seconds, "0")
            plain = exact(position, plain_move)
            # NBoard deepens over a ranking of every move: its own plain run.
            nb_move, nb_depth = nboard(position, seconds, "0")
            plains = {
                "best": (plain, plain_depth),
                "nboard": (exact(position, nb_move), nb_depth),
                "api": (plain, plain_depth),
            }
            answers = {
                "best": command(position, seconds, SOLVE_AT),
                "nboard": nboard(position, seconds),
                "api": server.best(position, seconds),
            }
            cells = []
            for name, (move, how) in answers.items():
                score = exact(position, move)
                base, base_depth = plains[name]
                worse[name] += score < base
                faults[name] += score < base and how in ("*", base_depth)
                solved[name] += how == "*"
                cells.append(f"{move:>4} {score:+4d} {how:>4}")
            row = f"{plain_move:>4} {plain:+4d} {plain_depth:>4}"
            row += f" {nb_move:>4} {plains['nboard'][0]:+4d} {nb_depth:>4}"
            print(
                f"{position.empties():7d} {row} "
                + " ".join(cells)
                + f"  {solve(position).score:+5d}"
            )
    finally:
        server.close()
    total = len(positions())
    for name in names:
        print(
            f"{name}: solved {solved[name]} of {total}, worse {worse[name]} "
            f"(at the plain run's depth or solved: {faults[name]})"
        )
    return 1 if any(faults.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
