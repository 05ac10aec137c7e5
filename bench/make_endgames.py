"""Writes bench/endgames.obf, the solver benchmark's fixed positions: for
each count of 14 to 22 empties, two positions reached by seeded random play
from the start, where the side to move has a move. Each line carries the
solver's best moves and score, which the benchmark checks.

    ./dev run -- python3.14 bench/make_endgames.py
"""

from __future__ import annotations

import random
from pathlib import Path

from flankmind import Position, solve
from flankmind.frontends.solve import obf_line

SEED = 20261218
PER_COUNT = 2
EMPTIES = range(14, 23)
OUT = Path(__file__).resolve().parent / "endgames.obf"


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


def main() -> None:
    rng = random.Random(SEED)
    lines = [
        "% Solver benchmark: 14-22 empties from seeded random games "
        f"(bench/make_endgames.py, seed {SEED}); best moves and exact scores."
    ]
    for empties in EMPTIES:
        found = 0
        while found < PER_COUNT:
            position = reach(rng, empties)
            if position is None:
                continue
            lines.append(obf_line(position, solve(position, threads=1), False))
            found += 1
    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
