"""`flankmind play`: a game in the terminal, against the engine or the
engine against itself, with undo, hints and the record."""

from __future__ import annotations

import argparse
import sys
import time
from dataclasses import dataclass
from typing import TextIO

from ..engine.limits import MAX_DEPTH
from ..engine.pattern import DEFAULT_ENGINE
from ..engine.search import Analysis, best_moves, exact_analysis, solves, think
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
    play.add_argument(
        "--time",
        type=arguments.seconds,
        metavar="S",
        help="the engine thinks S seconds a move instead of searching a fixed depth",
    )
    arguments.add_solve_at(play)
    arguments.add_engine(play)
    arguments.add_threads(play)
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


PLAY_HELP = """\
Type a square (d3) to play it, or one of:
  undo    take back your last move and the engine's reply
  hint    the engine's choice for you
  record  the moves so far
  help    this list
  quit    stop the game"""


@dataclass
class _Game:
    """A game in the terminal: where it started and every position since."""

    start: Position
    positions: list[Position]
    moves: list[str]

    @property
    def position(self) -> Position:
        return self.positions[-1]

    def push(self, move: str, position: Position) -> None:
        self.moves.append(move)
        self.positions.append(position)

    def record(self) -> str:
        moves = " ".join(m if m != "pass" else "--" for m in self.moves) or "(no moves)"
        if self.start == Position.start():
            return moves
        return f"{self.start.to_string()} {moves}"

    def undo(self, human: int) -> bool:
        """Back to the human's previous turn; False when there is none."""
        for back in range(len(self.moves), 0, -1):
            earlier = self.positions[back - 1]
            if earlier.side == human and not earlier.must_pass():
                del self.moves[back - 1 :]
                del self.positions[back:]
                return True
        return False


class _Engine:
    """The engine's move in a game: solved near the end, else searched to
    `depth` plies or for `seconds`."""

    def __init__(
        self, depth: int, seconds: float | None, solve_at: int, engine: str, threads: int
    ) -> None:
        self.depth, self.seconds, self.solve_at, self.engine = depth, seconds, solve_at, engine
        self.threads = threads

    def choose(self, position: Position) -> tuple[Analysis, str, float]:
        started = time.perf_counter()
        if self.seconds is not None:
            analysis = think(
                position,
                MAX_DEPTH,
                time_limit=self.seconds,
                solve_at=self.solve_at,
                engine=self.engine,
                threads=self.threads,
            )
            how = "solved" if analysis.exact else f"depth {analysis.depth}"
        elif solves(position, self.solve_at):
            analysis, how = exact_analysis(position, solve(position)), "solved"
        else:
            analysis = best_moves(position, self.depth, self.engine, self.threads)
            how = f"depth {self.depth}"
        return analysis, how, time.perf_counter() - started


def _read_move(
    game: _Game, human: int, engine: _Engine, stdin: TextIO, stdout: TextIO
) -> str | None:
    """Prompt until the human gives a legal move (or "undo"); None on end of
    input or quit."""
    position = game.position
    name = side_name(position.side)
    legal = " ".join(square_name(s) for s in position.legal_moves())
    while True:
        stdout.write(f"{name} to move ({legal}; help for more): ")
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
        if text in ("help", "?", "h"):
            stdout.write(PLAY_HELP + "\n")
            continue
        if text == "record":
            stdout.write(game.record() + "\n")
            continue
        if text == "hint":
            analysis, how, seconds = engine.choose(position)
            stdout.write(
                f"hint: {analysis.best} ({name}: {analysis.describe()}; {how}, {seconds:.2f} s)\n"
            )
            continue
        if text == "undo":
            if game.undo(human):
                return "undo"
            stdout.write("nothing to undo\n")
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
    seconds: float | None = None,
    threads: int = 1,
) -> int:
    game = _Game(position, [position], [])
    player = _Engine(depth, seconds, solve_at, engine, threads)
    stdout.write(position.render() + "\n")
    while not game.position.is_game_over():
        position = game.position
        name = side_name(position.side)
        if position.must_pass():
            stdout.write(f"{name} has no legal move and passes.\n")
            game.push("pass", position.pass_turn())
            continue
        if position.side == human:
            move = _read_move(game, human, player, stdin, stdout)
            if move is None:
                stdout.write(f"Record: {game.record()}\nGame abandoned.\n")
                return 0
            if move == "undo":
                stdout.write(f"\nBack to {name}'s move.\n")
            else:
                game.push(move, position.play(move))
                stdout.write(f"\n{name} plays {move}\n")
        else:
            analysis, how, spent = player.choose(position)
            move = analysis.moves[0]
            game.push(move, position.play(move))
            stdout.write(
                f"\n{name} plays {move}  ({name}: {analysis.describe()}; {how}, {spent:.2f} s)\n"
            )
        stdout.write(game.position.render() + "\n")
        stdout.flush()
    stdout.write(f"Record: {game.record()}\n")
    stdout.write(f"Game over. {final_score_text(game.position)}\n")
    stdout.flush()
    return 0


def _run_play(args: argparse.Namespace) -> int:
    arguments.apply_level(args)
    arguments.check_threads(args)
    position = arguments.position(args.position) if args.position else Position.start()
    if sys.stdin is None and args.human != "none":
        arguments.fail("standard input is closed (--human none plays without you)")
    return play_game(
        position,
        args.depth,
        _HUMANS[args.human],
        sys.stdin,
        sys.stdout,
        args.solve_at,
        args.engine,
        args.time,
        args.threads,
    )
