"""Time one-core endgame solves by number of empty squares, to pick the
default of --solve-at (what solves in about a second).

    ./dev run -- python3.14 scripts/solve_at.py [EMPTIES ...]

Positions come from seeded random games; prints median and worst seconds.
"""

import random
import statistics
import sys
import time

from flankmind import Position, solve


def positions(empties: int, count: int, seed: int) -> list[Position]:
    rng = random.Random(seed)
    out: list[Position] = []
    while len(out) < count:
        p = Position.start()
        while p.empties() > empties and not p.is_game_over():
            p = p.pass_turn() if p.must_pass() else p.play(rng.choice(p.legal_moves()))
        if p.empties() == empties and p.has_moves():
            out.append(p)
    return out


def main() -> None:
    for empties in map(int, sys.argv[1:] or ["16", "18", "20", "22"]):
        times = []
        for position in positions(empties, 8, empties):
            started = time.perf_counter()
            solve(position, threads=1)
            times.append(time.perf_counter() - started)
        print(
            f"{empties} empty: median {statistics.median(times):.3f} s, worst {max(times):.3f} s",
            flush=True,
        )


if __name__ == "__main__":
    main()
