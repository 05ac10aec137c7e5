"""Writes the solver benchmark's fixed positions, reached by seeded random
play from the start, where the side to move has a move. Each line carries
every best move and the exact score, which the benchmark checks.

    ./dev run -- python3.14 bench/make_endgames.py          # bench/endgames.obf
    ./dev run -- python3.14 bench/make_endgames.py --hard   # bench/endgames_hard.obf

The first set has two positions for each count of 14 to 22 empties; the
hard set one for each count of 24 to 30, solved on every core.
"""

from __future__ import annotations

import argparse
import random
from pathlib import Path

from flankmind import Position, _endgame
from flankmind.engine.solve import Solution, default_threads, masks
from flankmind.frontends.solve import obf_line
from flankmind.rules.position import square_name

HERE = Path(__file__).resolve().parent
SETS = {
    False: (20261218, 2, range(14, 23), HERE / "endgames.obf"),
    True: (20261219, 1, range(24, 31), HERE / "endgames_hard.obf"),
}


def reach(rng: random.Random, empties: int) -> Position | None:
    position = Position.start()
    while position.empties() > empties:
        if position.is_game_over():
            return None
        if position.must_pass():
            position = position.pass_turn()
            continue
        position = position.play(rng.choice(position.legal_moves()))
    return position if position.legal_moves() else None


def every_best(position: Position) -> Solution:
    own, opp = masks(position)
    score, best, _, nodes = _endgame.solve(own, opp, False, default_threads(), all_best=True)
    return Solution(score, tuple(square_name((s % 8, s // 8)) for s in best), nodes=nodes)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hard", action="store_true", help="the 24-30 empties set")
    hard = parser.parse_args().hard
    seed, per_count, counts, out = SETS[hard]
    rng = random.Random(seed)
    span = f"{counts[0]}-{counts[-1]}"
    lines = [
        f"% Solver benchmark: {span} empties from seeded random games "
        f"(bench/make_endgames.py{' --hard' if hard else ''}, seed {seed}); "
        "best moves and exact scores."
    ]
    for empties in counts:
        found = 0
        while found < per_count:
            position = reach(rng, empties)
            if position is None:
                continue
            lines.append(obf_line(position, every_best(position), False))
            print(lines[-1], flush=True)
            found += 1
    out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
