"""`flankmind best` and `flankmind analyze`: the best moves of a position, or
one line per finished depth."""

from __future__ import annotations

import argparse
import json
import time

from ..engine.limits import MAX_DEPTH
from ..engine.search import Analysis, best_moves, iter_think, solves, think
from ..rules.position import Position, side_name
from . import arguments
from .arguments import DEFAULT_DEPTH, Commands
from .play import final_score_text


def _add_limits(command: argparse.ArgumentParser, depth_help: str) -> None:
    command.add_argument("--depth", type=arguments.depth, help=depth_help)
    command.add_argument(
        "--time",
        type=arguments.seconds,
        metavar="S",
        help="deepen one ply at a time and stop when S seconds are up "
        "(the depth running then is dropped)",
    )
    command.add_argument("--json", action="store_true", help="machine-readable output")
    arguments.add_solve_at(command, by_depth=True)
    arguments.add_engine(command)
    arguments.add_threads(command)


def add_parser(commands: Commands) -> None:
    best = commands.add_parser("best", help="best moves and value of a position")
    arguments.add_position(best)
    _add_limits(
        best,
        f"search depth in plies (default {DEFAULT_DEPTH}; "
        f"with --time the deepest depth, default {MAX_DEPTH})",
    )
    best.set_defaults(run=_run_best)

    analyze = commands.add_parser("analyze", help="one line per finished depth")
    arguments.add_position(analyze)
    _add_limits(
        analyze, f"deepest depth to search (default {DEFAULT_DEPTH}; with --time {MAX_DEPTH})"
    )
    analyze.set_defaults(run=_run_analyze)


def _analysis_json(
    position: Position, analysis: Analysis, seconds: float | None = None
) -> dict[str, object]:
    out: dict[str, object] = {
        "position": position.to_string(),
        "side": side_name(position.side).lower(),
        "depth": analysis.depth,
        "moves": list(analysis.moves),
        "pv": list(analysis.pv),
        "must_pass": position.must_pass(),
        "exact": analysis.exact,
    }
    if analysis.exact:
        out["score"] = analysis.score
    out.update(
        {
            "discs": analysis.discs,
            "value": analysis.value,
            "raw_value": analysis.raw_value,
            "seconds": round(analysis.seconds if seconds is None else seconds, 6),
        }
    )
    return out


def _no_move_note(position: Position) -> str:
    if position.is_game_over():
        return "game over: " + final_score_text(position)
    return f"{side_name(position.side)} has no legal move and must pass"


def _how(position: Position, analysis: Analysis, seconds: float) -> str:
    if position.is_game_over():
        return "game over"
    kind = "solved" if analysis.exact else f"depth {analysis.depth}"
    return f"{kind}, {seconds:.3f} s"


def _print_best(
    position: Position, analysis: Analysis, seconds: float, as_json: bool, interrupted: bool = False
) -> None:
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
    # A forced pass has a line too, as analyze and --json show it.
    if len(analysis.pv) > 1:
        print("best line: " + " ".join(analysis.pv))
    note = " (interrupted; deepest finished depth)" if interrupted else ""
    print(
        f"value for {side_name(position.side)}: {analysis.describe()} "
        f"({_how(position, analysis, seconds)}){note}"
    )


def _solve_at(args: argparse.Namespace) -> int:
    # A solve searches every empty square: a depth bounds it too, but not
    # the depth of a --level, whose solve horizon is its own.
    solve_at: int = args.solve_at
    if args.depth is None or args.level is not None:
        return solve_at
    depth: int = args.depth
    return min(solve_at, depth)


def _run_best(args: argparse.Namespace) -> int:
    arguments.apply_level(args)
    arguments.check_threads(args)
    position = arguments.position(args.position)
    solve_at = _solve_at(args)
    if args.time is None and not solves(position, solve_at):
        analysis = best_moves(position, args.depth or DEFAULT_DEPTH, args.engine, args.threads)
        _print_best(position, analysis, analysis.seconds, args.json)
        return 0
    deepest: Analysis | None = None
    started = time.perf_counter()

    def keep(analysis: Analysis) -> None:
        nonlocal deepest
        deepest = analysis

    try:
        deepest_depth = args.depth or (DEFAULT_DEPTH if args.time is None else MAX_DEPTH)
        analysis = think(
            position,
            deepest_depth,
            time_limit=args.time,
            on_depth=keep,
            solve_at=solve_at,
            engine=args.engine,
            threads=args.threads,
        )
    except KeyboardInterrupt:
        if deepest is not None:
            seconds = time.perf_counter() - started
            _print_best(position, deepest, seconds, args.json, interrupted=True)
        return 130
    _print_best(position, analysis, analysis.seconds, args.json)
    return 0


def _run_analyze(args: argparse.Namespace) -> int:
    arguments.apply_level(args)
    arguments.check_threads(args)
    position = arguments.position(args.position)
    deepest = args.depth or (MAX_DEPTH if args.time is not None else DEFAULT_DEPTH)
    if not args.json:
        print(position.render(), flush=True)
    started = time.perf_counter()
    # Each line's time is the thinking time so far, every depth included.
    for analysis in iter_think(
        position, deepest, args.time, _solve_at(args), args.engine, args.threads
    ):
        seconds = time.perf_counter() - started
        if args.json:
            line = json.dumps(_analysis_json(position, analysis, seconds))
        else:
            moves = " ".join(analysis.moves) or "(none)"
            stage = (
                "game over"
                if position.is_game_over()
                else "solved  "
                if analysis.exact
                else f"depth {analysis.depth:2d}"
            )
            line = f"{stage}  time {seconds:8.3f} s  moves {moves}  value {analysis.describe()}"
            if len(analysis.pv) > 1:
                line += "  line " + " ".join(analysis.pv)
        print(line, flush=True)
    if not args.json and not position.has_moves():
        print(_no_move_note(position), flush=True)
    return 0
