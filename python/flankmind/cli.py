"""The `flankmind` command line: best, analyze, play and nboard."""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from collections.abc import Sequence
from typing import NoReturn, TextIO, cast

from . import __version__, nboard, serve, solve_cli
from .arguments import int_in_range
from .endgame import solve
from .engine import (MAX_DEPTH, SOLVE_AT, Analysis, best_moves, check_time_limit,
                     exact_analysis, iter_think, solves, think)
from .position import BLACK, WHITE, Position, side_name, square_name

DEFAULT_DEPTH = 8
PLAY_DEPTH = 6

_HUMANS = {"black": BLACK, "white": WHITE, "none": None}

SCALE_HELP = """\
Values are in discs, from the side to move's point of view, and say their
kind. "exact" is a proven final margin, empty squares counted for the
winner ("exact: win by 6", "exact: draw"): a finished game, or a position
with at most --solve-at empty squares, which the endgame solver settles.
"heuristic" is the engine's score put on the disc scale: about score/15
near 0, squeezed into +-60 further out, order kept. "blocked line" is a heuristic line on which a side
had no move in the engine's search (it plays no passes): a guess, not a
result. --json gives "exact", "score" (exact only), "discs" and the
engine's own "value"/"raw_value"."""


class _Parser(argparse.ArgumentParser):
    """One-line errors; the usage only under --help."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"flankmind: error: {message}\n")


def _fail(message: str) -> NoReturn:
    sys.stderr.write(f"flankmind: error: {message}\n")
    raise SystemExit(2)


_depth = int_in_range("depth", 1, MAX_DEPTH)
_solve_at = int_in_range("solve-at", 0, MAX_DEPTH)


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"time must be a number of seconds, got {text!r}") from None
    try:
        limit = check_time_limit(value)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    assert limit is not None
    return limit


def _add_solve_at(command: argparse.ArgumentParser) -> None:
    command.add_argument("--solve-at", type=_solve_at, default=SOLVE_AT, metavar="N",
                         help="solve positions with at most N empty squares exactly "
                              f"(default {SOLVE_AT}, about a second; 0 turns it off)")


def _position(words: Sequence[str]) -> Position:
    text = " ".join(word.strip() for word in words)
    if text.strip().lower() == "start":
        return Position.start()
    try:
        return Position.parse(text)
    except ValueError as error:
        _fail(str(error))


POSITION_HELP = ('the 64 squares a1..h8 (X or * black, O white, - or . empty) and the side '
                 'to move, as one word, two, or eight rows and the side; or "start"')


def _add_position(command: argparse.ArgumentParser) -> None:
    command.add_argument("position", nargs="+", metavar="POSITION", help=POSITION_HELP)


def _add_limits(command: argparse.ArgumentParser, depth_help: str) -> None:
    command.add_argument("--depth", type=_depth, help=depth_help)
    command.add_argument("--time", type=_seconds, metavar="S",
                         help="deepen one ply at a time and stop when S seconds are up "
                              "(the depth running then is dropped)")
    command.add_argument("--json", action="store_true", help="machine-readable output")
    _add_solve_at(command)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="flankmind", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Reversi engine: search positions, play games, speak NBoard.",
        epilog=SCALE_HELP)
    parser.add_argument("--version", action="version", version=f"flankmind {__version__}")
    # Each subcommand's parser is a _Parser too (one-line errors); typed as
    # plain parsers for the add-ons that take the subcommand list.
    commands = cast("argparse._SubParsersAction[argparse.ArgumentParser]",
                    parser.add_subparsers(dest="command", required=True, metavar="COMMAND"))

    best = commands.add_parser("best", help="best moves and value of a position")
    _add_position(best)
    _add_limits(best, f"search depth in plies (default {DEFAULT_DEPTH}; "
                      f"with --time the deepest depth, default {MAX_DEPTH})")
    best.set_defaults(run=_run_best)

    analyze = commands.add_parser("analyze", help="one line per finished depth")
    _add_position(analyze)
    _add_limits(analyze, f"deepest depth to search (default {DEFAULT_DEPTH}; "
                         f"with --time {MAX_DEPTH})")
    analyze.set_defaults(run=_run_analyze)

    play = commands.add_parser("play", help="play a game in the terminal")
    play.add_argument("--depth", type=_depth, default=PLAY_DEPTH,
                      help=f"engine search depth (default {PLAY_DEPTH})")
    play.add_argument("--human", choices=sorted(_HUMANS), default="black",
                      help="the side you play (default black); none lets the engine play both")
    play.add_argument("--position", nargs="+", metavar="POSITION",
                      help="start from this position instead of the usual one")
    _add_solve_at(play)
    play.set_defaults(run=_run_play)

    nb = commands.add_parser("nboard", help="speak the NBoard protocol on stdin/stdout")
    nb.add_argument("--depth", type=_depth, default=DEFAULT_DEPTH,
                    help=f"search depth until the GUI sets one (default {DEFAULT_DEPTH})")
    _add_solve_at(nb)
    nb.set_defaults(run=_run_nboard)

    solve_cli.add_parser(commands, POSITION_HELP)
    serve.add_parser(commands)
    return parser


_OPTION = re.compile(r"--?[a-z][a-z-]*(=.*)?")
_BOARD_WORD = re.compile(r"[-XxOo*.\s]{8,}")


def _protect_positions(argv: Sequence[str]) -> list[str]:
    # Board strings and rows usually start with '-', which argparse takes
    # for an option; a leading space makes them plain arguments, and
    # parsing ignores whitespace anyway.
    return [" " + arg if (arg != "--" and not _OPTION.fullmatch(arg)
                          and (len(arg) >= 20 or _BOARD_WORD.fullmatch(arg)))
            else arg
            for arg in argv]


def main(argv: Sequence[str] | None = None) -> int:
    words = sys.argv[1:] if argv is None else argv
    args = build_parser().parse_args(_protect_positions(words))
    try:
        code = int(args.run(args))
        sys.stdout.flush()
        return code
    except BrokenPipeError:
        # The reader went away (e.g. `| head`). Point stdout at /dev/null so
        # the flush at exit cannot fail again, as Python's signal docs advise.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130


# --- best / analyze -------------------------------------------------------


def _analysis_json(position: Position, analysis: Analysis) -> dict[str, object]:
    out: dict[str, object] = {
        "position": position.to_string(),
        "side": side_name(position.side).lower(),
        "depth": analysis.depth,
        "moves": list(analysis.moves),
        "exact": analysis.exact,
    }
    if analysis.exact:
        out["score"] = analysis.score
    out.update({
        "discs": analysis.discs,
        "value": analysis.value,
        "raw_value": analysis.raw_value,
        "seconds": round(analysis.seconds, 6),
    })
    return out


def _no_move_note(position: Position) -> str:
    if position.is_game_over():
        return "game over: " + _final_score(position)
    return f"{side_name(position.side)} has no legal move and must pass"


def _how(position: Position, analysis: Analysis, seconds: float) -> str:
    if position.is_game_over():
        return "game over"
    kind = "solved" if analysis.exact else f"depth {analysis.depth}"
    return f"{kind}, {seconds:.3f} s"


def _print_best(position: Position, analysis: Analysis, seconds: float, as_json: bool,
                interrupted: bool = False) -> None:
    if as_json:
        out = _analysis_json(position, analysis)
        out["seconds"] = round(seconds, 6)
        if interrupted:
            out["interrupted"] = True
        print(json.dumps(out))
        return
    print(position.render())
    if analysis.moves:
        print("best moves: " + " ".join(analysis.moves))
    else:
        print(_no_move_note(position))
    note = " (interrupted; deepest finished depth)" if interrupted else ""
    print(f"value for {side_name(position.side)}: {analysis.describe()} "
          f"({_how(position, analysis, seconds)}){note}")


def _run_best(args: argparse.Namespace) -> int:
    position = _position(args.position)
    if args.time is None and not solves(position, args.solve_at):
        analysis = best_moves(position, args.depth or DEFAULT_DEPTH)
        _print_best(position, analysis, analysis.seconds, args.json)
        return 0
    deepest: Analysis | None = None

    def keep(analysis: Analysis) -> None:
        nonlocal deepest
        deepest = analysis

    try:
        deepest_depth = args.depth or (DEFAULT_DEPTH if args.time is None else MAX_DEPTH)
        analysis = think(position, deepest_depth, time_limit=args.time, on_depth=keep,
                         solve_at=args.solve_at)
    except KeyboardInterrupt:
        if deepest is not None:
            _print_best(position, deepest, deepest.seconds, args.json, interrupted=True)
        return 130
    _print_best(position, analysis, analysis.seconds, args.json)
    return 0


def _run_analyze(args: argparse.Namespace) -> int:
    position = _position(args.position)
    deepest = args.depth or (MAX_DEPTH if args.time is not None else DEFAULT_DEPTH)
    if not args.json:
        print(position.render(), flush=True)
    for analysis in iter_think(position, deepest, args.time, args.solve_at):
        if args.json:
            line = json.dumps(_analysis_json(position, analysis))
        else:
            moves = " ".join(analysis.moves) or "(none)"
            stage = ("game over" if position.is_game_over() else
                     "solved  " if analysis.exact else f"depth {analysis.depth:2d}")
            line = (f"{stage}  time {analysis.seconds:8.3f} s  "
                    f"moves {moves}  value {analysis.describe()}")
        print(line, flush=True)
    if not args.json and not position.has_moves():
        print(_no_move_note(position), flush=True)
    return 0


# --- play -----------------------------------------------------------------


def _final_score(position: Position) -> str:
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


def play_game(position: Position, depth: int, human: int | None,
              stdin: TextIO, stdout: TextIO, solve_at: int = 0) -> int:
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
                analysis = best_moves(position, depth)
                how = f"depth {depth}"
            move = analysis.moves[0]
            position = position.play(move)
            stdout.write(f"\n{name} plays {move}  ({name}: {analysis.describe()}; "
                         f"{how}, {analysis.seconds:.2f} s)\n")
        stdout.write(position.render() + "\n")
        stdout.flush()
    stdout.write(f"Game over. {_final_score(position)}\n")
    stdout.flush()
    return 0


def _run_play(args: argparse.Namespace) -> int:
    position = _position(args.position) if args.position else Position.start()
    return play_game(position, args.depth, _HUMANS[args.human], sys.stdin, sys.stdout,
                     args.solve_at)


def _run_nboard(args: argparse.Namespace) -> int:
    return nboard.serve(sys.stdin, sys.stdout, depth=args.depth, solve_at=args.solve_at)
