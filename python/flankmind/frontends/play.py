"""`flankmind play`: a game in the terminal, against the engine or the
engine against itself."""

from __future__ import annotations

import argparse
import sys
from typing import TextIO

from ..engine.pattern import DEFAULT_ENGINE
from ..engine.search import best_moves, exact_analysis, solves
from ..engine.solve import solve
from ..rules.position import BLACK, WHITE, Position, side_name, square_name
from . import arguments
from .arguments import Commands

PLAY_DEPTH = 6

_HUMANS = {"black": BLACK, "white": WHITE, "none": None}


def add_parser(commands: Commands) -> None:
    play = commands.add_parser("play", help="play a game in the terminal")
    play.add_argument(
        "--depth",
        type=arguments.depth,
        default=PLAY_DEPTH,
        help=f"engine search depth (default {PLAY_DEPTH})",
    )
    play.add_argument(
        "--human",
        choices=sorted(_HUMANS),
        default="black",
        help="the side you play (default black); none lets the engine play both",
    )
    play.add_argument(
        "--position",
        nargs="+",
        metavar="POSITION",
        help="start from this position instead of the usual one",
    )
    arguments.add_solve_at(play)
    arguments.add_engine(play)
    play.set_defaults(run=_run_play)


def final_score_text(position: Position) -> str:
    black, white = position.score()
    margin = position.final_score(BLACK)
    empty = position.empties()
    counts = f"Black {black}, White {white}" + (f", {empty} empty" if empty else "")
    if margin == 0:
        return f"{counts}: a draw"
    winner = "Black" if margin > 0 else "White"
    high, low = (64 + abs(margin)) // 2, (64 - abs(margin)) // 2
    result = f"{winner} wins by {abs(margin)}"
    if empty:
        result += f" ({high}-{low}, the empty squares go to the winner)"
    return f"{counts}: {result}"


def _read_move(position: Position, stdin: TextIO, stdout: TextIO) -> str | None:
    """Prompt until the human gives a legal move; None on end of input or quit."""
    name = side_name(position.side)
    legal = " ".join(square_name(s) for s in position.legal_moves())
    while True:
        stdout.write(f"{name} to move ({legal}): ")
        stdout.flush()
        line = stdin.readline()
        if not line:
            stdout.write("\n")
            return None
        text = line.strip().lower()
        if text in ("quit", "exit", "q"):
            return None
        if not text:
            continue
        if text in ("pass", "pa"):
            # Forced passes are played automatically, so this always has moves.
            stdout.write(f"cannot pass: {name} has a legal move; type one of {legal}\n")
            continue
        try:
            position.play(text)
        except ValueError as error:
            stdout.write(f"{error}\n")
            continue
        return text


def play_game(
    position: Position,
    depth: int,
    human: int | None,
    stdin: TextIO,
    stdout: TextIO,
    solve_at: int = 0,
    engine: str = DEFAULT_ENGINE,
) -> int:
    stdout.write(position.render() + "\n")
    while not position.is_game_over():
        name = side_name(position.side)
        if position.must_pass():
            stdout.write(f"{name} has no legal move and passes.\n")
            position = position.pass_turn()
            continue
        if position.side == human:
            move = _read_move(position, stdin, stdout)
            if move is None:
                stdout.write("Game abandoned.\n")
                return 0
            position = position.play(move)
            stdout.write(f"\n{name} plays {move}\n")
        else:
            if solves(position, solve_at):
                analysis = exact_analysis(position, solve(position))
                how = "solved"
            else:
                analysis = best_moves(position, depth, engine)
                how = f"depth {depth}"
            move = analysis.moves[0]
            position = position.play(move)
            stdout.write(
                f"\n{name} plays {move}  ({name}: {analysis.describe()}; "
                f"{how}, {analysis.seconds:.2f} s)\n"
            )
        stdout.write(position.render() + "\n")
        stdout.flush()
    stdout.write(f"Game over. {final_score_text(position)}\n")
    stdout.flush()
    return 0


def _run_play(args: argparse.Namespace) -> int:
    arguments.apply_level(args)
    position = arguments.position(args.position) if args.position else Position.start()
    return play_game(
        position, args.depth, _HUMANS[args.human], sys.stdin, sys.stdout, args.solve_at, args.engine
    )
