"""The `flankmind` command line: best, analyze, play and nboard."""

from __future__ import annotations

import argparse
import json
import re
import sys
from collections.abc import Sequence
from typing import TextIO

from . import nboard, solve_cli
from .engine import Analysis, best_moves, describe_value, iter_think, think
from .position import BLACK, WHITE, Position, side_name, square_name

DEFAULT_DEPTH = 8
PLAY_DEPTH = 6

_HUMANS = {"black": BLACK, "white": WHITE, "none": None}


def _depth(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"depth must be an integer, got {text!r}") from None
    if not 1 <= value <= 60:
        raise argparse.ArgumentTypeError(f"depth must be between 1 and 60, got {value}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"time must be a number of seconds, got {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"time must be positive, got {text}")
    return value


def _position(parser: argparse.ArgumentParser, words: Sequence[str]) -> Position:
    text = " ".join(word.strip() for word in words)
    if text.strip().lower() == "start":
        return Position.start()
    try:
        return Position.parse(text)
    except ValueError as error:
        parser.error(str(error))


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="flankmind", description="Reversi engine: search positions, play games, speak NBoard.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    position_help = ('the 64 squares a1..h8 (X or * black, O white, - or . empty) '
                     'and the side to move, e.g. "---...--- X"; or "start"')

    best = commands.add_parser("best", help="best moves and value of a position")
    best.add_argument("position", nargs="+", metavar="POSITION", help=position_help)
    limit = best.add_mutually_exclusive_group()
    limit.add_argument("--depth", type=_depth, help=f"search depth in plies (default {DEFAULT_DEPTH})")
    limit.add_argument("--time", type=_seconds, metavar="S",
                       help="deepen until the next depth would overrun S seconds")
    best.add_argument("--json", action="store_true", help="print one JSON object")
    best.set_defaults(run=_run_best, parser=best)

    analyze = commands.add_parser("analyze", help="one line per finished depth")
    analyze.add_argument("position", nargs="+", metavar="POSITION", help=position_help)
    analyze.add_argument("--depth", type=_depth, required=True, help="deepest depth to search")
    analyze.add_argument("--json", action="store_true", help="print one JSON object per line")
    analyze.set_defaults(run=_run_analyze, parser=analyze)

    play = commands.add_parser("play", help="play a game in the terminal")
    play.add_argument("--depth", type=_depth, default=PLAY_DEPTH,
                      help=f"engine search depth (default {PLAY_DEPTH})")
    play.add_argument("--human", choices=sorted(_HUMANS), default="black",
                      help="the side you play (default black); none lets the engine play both")
    play.add_argument("--position", nargs="+", metavar="POSITION",
                      help="start from this position instead of the usual one")
    play.set_defaults(run=_run_play, parser=play)

    nb = commands.add_parser("nboard", help="speak the NBoard protocol on stdin/stdout")
    nb.add_argument("--depth", type=_depth, default=DEFAULT_DEPTH,
                    help=f"search depth until the GUI sets one (default {DEFAULT_DEPTH})")
    nb.set_defaults(run=_run_nboard, parser=nb)

    solve_cli.add_parser(commands, position_help)
    return parser


_OPTION = re.compile(r"--?[a-z][a-z-]*(=.*)?")


def _protect_positions(argv: Sequence[str]) -> list[str]:
    # Board strings usually start with '-', which argparse takes for an
    # option; a leading space makes it a plain argument, and parsing
    # ignores whitespace anyway.
    return [" " + arg if len(arg) >= 20 and not _OPTION.fullmatch(arg) else arg
            for arg in argv]


def main(argv: Sequence[str] | None = None) -> int:
    words = sys.argv[1:] if argv is None else argv
    args = build_parser().parse_args(_protect_positions(words))
    try:
        return int(args.run(args))
    except BrokenPipeError:
        # The reader went away (e.g. `| head`); nothing left to tell anyone.
        sys.stderr.close()
        return 1
    except KeyboardInterrupt:
        return 130


# --- best / analyze -------------------------------------------------------


def _analysis_json(position: Position, analysis: Analysis) -> dict[str, object]:
    return {
        "position": position.to_string(),
        "side": side_name(position.side).lower(),
        "depth": analysis.depth,
        "moves": list(analysis.moves),
        "value": analysis.value,
        "raw_value": analysis.raw_value,
        "seconds": round(analysis.seconds, 6),
    }


def _no_move_note(position: Position) -> str:
    if position.is_game_over():
        return "game over: " + _final_score(position)
    return f"{side_name(position.side)} has no legal move and must pass"


def _run_best(args: argparse.Namespace) -> int:
    position = _position(args.parser, args.position)
    if args.time is not None:
        analysis = think(position, 60, time_limit=args.time)
    else:
        analysis = best_moves(position, args.depth or DEFAULT_DEPTH)
    if args.json:
        print(json.dumps(_analysis_json(position, analysis)))
        return 0
    print(position.render())
    if analysis.moves:
        print("best moves: " + " ".join(analysis.moves))
    else:
        print(_no_move_note(position))
    print(f"value: {describe_value(analysis.value)} for {side_name(position.side)} "
          f"(depth {analysis.depth}, {analysis.seconds:.3f} s)")
    return 0


def _run_analyze(args: argparse.Namespace) -> int:
    position = _position(args.parser, args.position)
    if not args.json:
        print(position.render(), flush=True)
    for analysis in iter_think(position, args.depth):
        if args.json:
            line = json.dumps(_analysis_json(position, analysis))
        else:
            moves = " ".join(analysis.moves) or "(none)"
            line = (f"depth {analysis.depth:2d}  value {describe_value(analysis.value):>10}  "
                    f"time {analysis.seconds:8.3f} s  moves {moves}")
        print(line, flush=True)
    if not args.json and not position.has_moves():
        print(_no_move_note(position), flush=True)
    return 0


# --- play -----------------------------------------------------------------


def _final_score(position: Position) -> str:
    black, white = position.score()
    if black == white:
        result = "a draw"
    else:
        winner = "Black" if black > white else "White"
        result = f"{winner} wins by {abs(black - white)}"
    return f"Black {black}, White {white}: {result}"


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


def play_game(position: Position, depth: int, human: int | None,
              stdin: TextIO, stdout: TextIO) -> int:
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
            analysis = best_moves(position, depth)
            move = analysis.moves[0]
            position = position.play(move)
            stdout.write(f"\n{name} plays {move}  (value {describe_value(analysis.value)} "
                         f"for {name}, depth {depth}, {analysis.seconds:.2f} s)\n")
        stdout.write(position.render() + "\n")
        stdout.flush()
    stdout.write(f"Game over. {_final_score(position)}\n")
    stdout.flush()
    return 0


def _run_play(args: argparse.Namespace) -> int:
    position = _position(args.parser, args.position) if args.position else Position.start()
    return play_game(position, args.depth, _HUMANS[args.human], sys.stdin, sys.stdout)


def _run_nboard(args: argparse.Namespace) -> int:
    return nboard.serve(sys.stdin, sys.stdout, depth=args.depth)
