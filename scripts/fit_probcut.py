"""Fit the probcut margins of the pattern search: how far a shallow search's
value strays from the deep one's, on positions of seeded games.

    ./dev run -- python3.14 scripts/fit_probcut.py [--positions N] [--deepest D] [--workers W]

Games start with a few random plies and go on with depth-4 moves, a random
one now and then; every third position from 14 to 52 empties is searched
plainly (no pruning) at each depth from 1 to D. For every deep depth the
script prints the mean and standard deviation of deep minus shallow at the
shallow depth the search uses, per band of empties, then the least-squares
plane sigma = a + b * depth + c * empties that pvs/search.cpp keeps.
"""

from __future__ import annotations

import argparse
import multiprocessing
import random
import sys

import numpy

from flankmind import Position
from flankmind.engine import pattern
from flankmind.rules.position import square_name


def shallow_depth(depth: int) -> int:
    # As in pvs/search.cpp: about half the depth, with the same parity.
    return 2 * (depth // 4) + depth % 2


def games(seed: int, count: int) -> list[Position]:
    rng = random.Random(seed)
    engine = pattern._engine.Engine(pattern.weights(), 16)
    out: list[Position] = []
    for _ in range(count):
        position = Position.start()
        plies = 0
        opening = rng.randint(4, 12)
        while not position.is_game_over():
            if position.must_pass():
                position = position.pass_turn()
                continue
            if plies < opening or rng.random() < 0.15:
                position = position.play(rng.choice(position.legal_moves()))
            else:
                own, opp = pattern.masks(position)
                best = engine.think(own, opp, depth=4).best
                position = position.play(square_name(pattern.square_of(best)))
            plies += 1
            if 14 <= position.empties() <= 52 and plies % 3 == 0 and position.has_moves():
                out.append(position)
    return out


def values(job: tuple[Position, int]) -> tuple[int, list[int]]:
    position, deepest = job
    engine = pattern._engine.Engine(pattern.weights(), 20)
    own, opp = pattern.masks(position)
    return position.empties(), [
        engine.think(own, opp, depth=d).value for d in range(1, deepest + 1)
    ]


BANDS = ((14, 23), (24, 33), (34, 43), (44, 52))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--positions", type=int, default=300)
    parser.add_argument("--deepest", type=int, default=10)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    found = games(args.seed, 60)
    random.Random(args.seed).shuffle(found)
    found = found[: args.positions]
    with multiprocessing.get_context("spawn").Pool(args.workers) as pool:
        rows = pool.map(values, [(p, args.deepest) for p in found], chunksize=1)

    # Bins of (depth, band): the mean and spread of deep minus shallow.
    plane_x, plane_y, plane_w = [], [], []
    for depth in range(3, args.deepest + 1):
        s = shallow_depth(depth)
        line = [f"depth {depth:2d} from {s}:"]
        for low, high in BANDS:
            diff = [v[depth - 1] - v[s - 1] for e, v in rows if low <= e <= high and e > depth]
            if len(diff) < 8:
                continue
            mean = float(numpy.mean(diff))
            sd = float(numpy.std(diff, ddof=1))
            line.append(f"e{low}-{high} n {len(diff)} mean {mean:+.2f} sd {sd:.2f}")
            plane_x.append((1.0, depth, (low + high) / 2))
            plane_y.append(sd)
            plane_w.append(len(diff))
        print("  ".join(line), flush=True)
    x = numpy.array(plane_x)
    w = numpy.sqrt(numpy.array(plane_w, dtype=float))
    coef, *_ = numpy.linalg.lstsq(x * w[:, None], numpy.array(plane_y) * w, rcond=None)
    print(f"sigma = {coef[0]:.3f} + {coef[1]:.3f} * depth + {coef[2]:.4f} * empties")
    return 0


if __name__ == "__main__":
    sys.exit(main())
