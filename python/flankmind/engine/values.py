"""Engine scores and the disc scale they are shown on.

Values come in two kinds. An *exact* value is a proven final disc margin
(a finished game or a solved endgame); everything the engine's search
returns is *heuristic*. The engine plays no passes: a line where the side to
move has no move ends there with the disc difference pushed beyond +-100000.
Such a "blocked line" is not a finished game, so it stays heuristic.
"""

from __future__ import annotations

import math

from ..rules.position import BLACK

TERMINAL = 100000.0
"""Engine scores at or beyond this end a line where the mover had no move."""

HEURISTIC_BOUND = 11200.0
"""No static score exceeds 15*64 + 10*928 + 15*64 in magnitude."""

# The disc scale: heuristic scores map by a scaled asinh onto +-HEURISTIC_DISCS
# (near 0 about a fifteenth of the score, a disc's weight late in the game),
# blocked lines onto the band between that and 64. Strictly increasing, so
# distinct scores stay distinct and keep their order.
HEURISTIC_DISCS = 60.0
_KNEE = 180.0
_ASINH_BOUND = math.asinh(HEURISTIC_BOUND / _KNEE)


def mover_value(raw_value: float, side: int) -> float:
    """Black's view (the engine's) turned into the view of `side`."""
    # 0.0 - v rather than -v so a level score never prints as -0.0.
    return raw_value if side == BLACK else 0.0 - raw_value


def is_blocked(value: float) -> bool:
    """An engine score of a line that ended with the mover out of moves."""
    return abs(value) >= TERMINAL


def blocked_discs(value: float) -> int:
    """The disc difference the engine saw at the end of a blocked line."""
    return int(value - TERMINAL) if value > 0 else int(value + TERMINAL)


def disc_value(value: float) -> float:
    """Map an engine score (any point of view) onto the disc scale.

    Strictly increasing: heuristic scores land inside +-60, blocked lines
    with the engine's disc difference d at 60 + d/16 (or -60 + d/16 for a
    loss), so every blocked win ranks above every heuristic score, as in
    the engine's own ordering.
    """
    if value >= TERMINAL:
        return HEURISTIC_DISCS + (value - TERMINAL) / 16.0
    if value <= -TERMINAL:
        return -HEURISTIC_DISCS + (value + TERMINAL) / 16.0
    bounded = max(-HEURISTIC_BOUND, min(HEURISTIC_BOUND, value))
    return HEURISTIC_DISCS * math.asinh(bounded / _KNEE) / _ASINH_BOUND


def describe_score(score: int) -> str:
    """An exact final margin: "win by 6", "loss by 2" or "draw"."""
    if score > 0:
        return f"win by {score}"
    if score < 0:
        return f"loss by {-score}"
    return "draw"


def describe_value(value: float) -> str:
    """A heuristic engine score (mover's view): "+0.53" on the disc scale,
    or the disc difference at the end of a blocked line."""
    if is_blocked(value):
        return f"blocked line, {blocked_discs(value):+d} discs in the engine's search"
    text = f"{disc_value(value):+.2f}"
    return "+0.00" if text == "-0.00" else text
