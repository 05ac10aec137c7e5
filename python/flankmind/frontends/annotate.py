"""`flankmind annotate`: every move of every game against the best move.

Games come from move lists, GGF records or WTHOR databases. Each move gets
the value of the move played, the best move and its value, and the loss in
discs: exact (the endgame solver) where the position has at most --solve-at
empty squares, the engine's values on the disc scale otherwise. Each game
ends with the total loss per player and its worst moves.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from ..engine.batch import Job, MoveJob, MoveReview, Result
from ..engine.limits import MAX_DEPTH
from ..engine.search import solves
from ..rules.position import BLACK, Position
from ..rules.records import PASS, GameRecord, read_file
from . import batch
from .arguments import Commands, add_engine, add_solve_at, apply_level, depth, seconds
from .lines import LineWriter

DEFAULT_DEPTH = 8
WORST = 3
"""Worst moves listed per game."""

CSV_FIELDS = (
    "source",
    "game",
    "number",
    "side",
    "move",
    "value",
    "best",
    "best_value",
    "loss",
    "exact",
    "depth",
    "position",
)

DESCRIPTION = """\
Annotate games: for every move, the value of the move played, the best move
and its value, and the loss in discs (best minus played, for the player who
moved). Losses are exact (perfect play to the end) where the position has
at most --solve-at empty squares, and the engine's values otherwise (in
discs; the core engine's on the disc scale), marked "exact" or
"heuristic". Each game ends with the loss per player and its worst moves.

GAMES are files: WTHOR databases (.wtb), GGF records ("(;GM[Othello]...;)",
one or more), or move lists, one game a line from the start position
("f5d6c3..." or "f5 d6 c3", passes as PA or --, or left out). A game that
cannot be read is reported with its file, number and reason, and the
others are annotated; the exit status is then 2.

--json writes one object a line: {"type": "move", "source", "game",
"number" (1 for the first disc placed), "side" ("black" or "white"),
"position" (before the move), "move", "value", "best", "best_value",
"loss", "exact", "depth" (plies searched, or the empty squares when
exact)} for each move, then {"type": "game", "source", "game", "black",
"white", "moves", "discs" {"black", "white"} (at the end), "loss"
{"black", "white"}, "exact_loss" {"black", "white"} (the exact part),
"worst" [{"number", "side", "move", "best", "loss", "exact"}, ...]} after
each game. --csv writes a header and one row per move with the move keys."""


def add_parser(commands: Commands) -> None:
    cmd = commands.add_parser(
        "annotate",
        help="the loss of every move of games (move lists, GGF, WTHOR)",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    cmd.add_argument("games", nargs="+", metavar="GAMES", help="files of games")
    cmd.add_argument(
        "--depth",
        type=depth,
        default=DEFAULT_DEPTH,
        help=f"search depth per move outside the solve horizon "
        f"(default {DEFAULT_DEPTH}; with --time, the deepest)",
    )
    cmd.add_argument(
        "--time",
        type=seconds,
        metavar="SECONDS",
        help="deepen each move's search for this long instead of a fixed depth",
    )
    add_solve_at(cmd)
    add_engine(cmd)
    form = cmd.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="one JSON object per move and game")
    form.add_argument("--csv", action="store_true", help="CSV, one row per move")
    batch.add_options(cmd, "moves")
    cmd.set_defaults(run=run, parser=cmd)


@dataclass(frozen=True)
class Ply:
    """A move to annotate and where it stands."""

    game: int
    number: int
    side: int
    position: Position
    move: str


@dataclass
class Game:
    record: GameRecord
    plies: list[int] = field(default_factory=list)


def _value(review_value: float, exact: bool) -> float | int:
    # Rounded once, here, so a resumed run sums the same numbers.
    return int(review_value) if exact else round(review_value, 2)


def move_row(game: GameRecord, ply: Ply, review: MoveReview) -> dict[str, Any]:
    best_value, value = _value(review.best_value, review.exact), _value(review.value, review.exact)
    loss = best_value - value
    return {
        "type": "move",
        "source": game.source,
        "game": game.number,
        "number": ply.number,
        "side": _side(ply.side),
        "position": ply.position.to_string(),
        "move": ply.move,
        "value": value,
        "best": review.best,
        "best_value": best_value,
        "loss": round(loss, 2) if not review.exact else loss,
        "exact": review.exact,
        "depth": review.depth,
    }


def _side(side: int) -> str:
    return "black" if side == BLACK else "white"


def game_row(game: GameRecord, rows: list[dict[str, Any]]) -> dict[str, Any]:
    loss = {"black": 0.0, "white": 0.0}
    exact = {"black": 0, "white": 0}
    for row in rows:
        loss[row["side"]] += row["loss"]
        if row["exact"]:
            exact[row["side"]] += row["loss"]
    worst = sorted((r for r in rows if r["loss"] > 0), key=lambda r: (-r["loss"], r["number"]))
    black, white = game.final().score()
    return {
        "type": "game",
        "source": game.source,
        "game": game.number,
        "black": game.black,
        "white": game.white,
        "moves": len(rows),
        "discs": {"black": black, "white": white},
        "loss": {k: round(v, 2) for k, v in loss.items()},
        "exact_loss": exact,
        "worst": [
            {k: r[k] for k in ("number", "side", "move", "best", "loss", "exact")}
            for r in worst[:WORST]
        ],
    }


def _number(value: float | int) -> str:
    return f"{value:+d}" if isinstance(value, int) else f"{value:+.2f}"


def move_text(row: dict[str, Any]) -> str:
    kind = "exact" if row["exact"] else f"heuristic, depth {row['depth']}"
    text = f"{row['number']:3d}. {row['side'].capitalize():5} {row['move']} {_number(row['value'])}"
    if row["loss"] > 0:
        text += f"  best {row['best']} {_number(row['best_value'])}  loss {row['loss']:g}"
    else:
        text += "  the best"
    return f"{text}  ({kind})"


def game_text(row: dict[str, Any]) -> str:
    loss, exact = row["loss"], row["exact_loss"]
    parts = [
        f"{side.capitalize()} {loss[side]:g} (exact {exact[side]:g})" for side in ("black", "white")
    ]
    lines = ["loss: " + ", ".join(parts)]
    if row["worst"]:
        lines.append(
            "worst: "
            + ", ".join(
                f"{w['number']}. {w['side'].capitalize()} {w['move']} (-{w['loss']:g}"
                f"{', exact' if w['exact'] else ''}; best {w['best']})"
                for w in row["worst"]
            )
        )
    return "\n".join(lines)


def game_heading(game: GameRecord) -> str:
    black, white = game.final().score()
    names = f" ({game.black or '?'} - {game.white or '?'})" if game.black or game.white else ""
    return f"{game.label}{names}: Black {black} - White {white}"


def csv_line(values: Sequence[object]) -> str:
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerow(values)
    return buffer.getvalue()


def _read(paths: Sequence[str]) -> tuple[list[GameRecord], int]:
    games: list[GameRecord] = []
    status = 0
    for path in paths:
        for record in read_file(path.strip()):
            if isinstance(record, GameRecord):
                games.append(record)
            else:
                sys.stderr.write(f"flankmind annotate: {record}\n")
                status = 2
    return games, status


def _plan(games: list[GameRecord]) -> tuple[list[Game], list[Ply]]:
    planned: list[Game] = []
    plies: list[Ply] = []
    for index, record in enumerate(games):
        game = Game(record)
        number = 0
        for position, move in record.plies():
            if move == PASS:
                continue
            number += 1
            game.plies.append(len(plies))
            plies.append(Ply(index, number, position.side, position, move))
        planned.append(game)
    return planned, plies


def _from_line(text: str, form_csv: bool) -> dict[str, Any]:
    if form_csv:
        (values,) = csv.reader([text])
        row: dict[str, Any] = dict(zip(CSV_FIELDS, values))
        row["exact"] = row["exact"] == "true"
        for key in ("value", "best_value", "loss"):
            row[key] = int(row[key]) if row["exact"] else float(row[key])
        row["game"], row["number"], row["depth"] = (
            int(row["game"]),
            int(row["number"]),
            int(row["depth"]),
        )
        row["type"] = "move"
        return row
    row = json.loads(text)
    if not isinstance(row, dict):
        raise ValueError("not a JSON object")
    return row


def _key(row: dict[str, Any]) -> tuple[object, ...]:
    return row.get("type"), row.get("source"), row.get("game"), row.get("number")


def run(args: argparse.Namespace) -> int:
    apply_level(args)
    if args.time is not None and args.depth == DEFAULT_DEPTH:
        args.depth = MAX_DEPTH
    records, status = _read(args.games)
    games, plies = _plan(records)
    jobs: list[Job] = [
        MoveJob(p.position.to_string(), p.move, args.depth, args.time, args.solve_at, args.engine)
        for p in plies
    ]
    # The output, item by item: each game's moves, then the game; items
    # that make a line in the chosen form are `lines`.
    items: list[tuple[str, int]] = []
    for index, game in enumerate(games):
        items += [("move", i) for i in game.plies] + [("game", index)]
    out = batch.open_output(args, args.json or args.csv, "annotate")
    rows: dict[int, dict[str, Any]] = {}
    cursor = _resume(out, items, plies, records, rows, args)
    if args.csv and not out.done:
        out.writer.write(csv_line(CSV_FIELDS))
    first = sum(1 for kind, _ in items[:cursor] if kind == "move")

    def games_due(at: int) -> int:
        while at < len(items) and items[at][0] == "game":
            _write_game(games[items[at][1]], rows, out.writer, args)
            at += 1
        return at

    state = [games_due(cursor)]

    def write(index: int, review: Result) -> None:
        assert isinstance(review, MoveReview) and items[state[0]] == ("move", index)
        ply = plies[index]
        row = move_row(records[ply.game], ply, review)
        rows[index] = row
        if args.json:
            out.writer.write(json.dumps(row) + "\n")
        elif args.csv:
            out.writer.write(csv_line([_csv_value(row[k]) for k in CSV_FIELDS]))
        else:
            heading = game_heading(records[ply.game]) + "\n" if ply.number == 1 else ""
            out.writer.write(heading + move_text(row) + "\n")
        state[0] = games_due(state[0] + 1)

    try:
        code = batch.run(
            ((i, jobs[i]) for i in range(first, len(jobs))),
            batch.progress(len(jobs), first, "moves", args.json),
            write,
            args,
        )
    finally:
        out.close()
    return code or status


def _resume(
    out: batch.Output,
    items: list[tuple[str, int]],
    plies: list[Ply],
    records: list[GameRecord],
    rows: dict[int, dict[str, Any]],
    args: argparse.Namespace,
) -> int:
    """Check the lines an earlier run wrote against the items they stand
    for, keep their rows, and return the first item still to do."""
    form_csv: bool = args.csv
    written = list(out.done)
    if form_csv and written:
        if written[0] != csv_line(CSV_FIELDS).rstrip("\n"):
            batch.mismatch(out, 1, "not this CSV header")
        written = written[1:]
    cursor = 0
    for number, text in enumerate(written, start=2 if form_csv else 1):
        while cursor < len(items) and form_csv and items[cursor][0] == "game":
            cursor += 1
        if cursor == len(items):
            batch.mismatch(out, number, "more lines than this run writes")
        kind, index = items[cursor]
        if kind == "move":
            ply = plies[index]
            want: tuple[object, ...] = (
                "move",
                records[ply.game].source,
                records[ply.game].number,
                ply.number,
            )
        else:
            want = ("game", records[index].source, records[index].number, None)
        try:
            row = _from_line(text, form_csv)
        except (ValueError, KeyError) as error:
            batch.mismatch(out, number, str(error))
        if _key(row) != want:
            batch.mismatch(
                out, number, f"expected {want[0]} {want[3] or ''} of {want[1]}: game {want[2]}"
            )
        if kind == "move":
            if why := _other_options(row, plies[index].position, args):
                batch.mismatch(out, number, why)
            rows[index] = row
        cursor += 1
    return cursor


def _other_options(row: dict[str, Any], position: Position, args: argparse.Namespace) -> str:
    """Why a kept move row cannot be this run's (another --solve-at,
    --depth or --engine), or "" when it may be."""
    exact = solves(position, args.solve_at)
    if row.get("exact") is not exact:
        written, within = ("heuristic", "within") if exact else ("exact", "beyond")
        return (
            f"{written} at {position.empties()} empty squares, {within} --solve-at {args.solve_at}"
        )
    if exact:
        return ""
    if args.time is None:
        # The pattern engine stops at the last empty square, the core one searches on.
        depth = min(args.depth, position.empties()) if args.engine == "pattern" else args.depth
        if row.get("depth") != depth:
            return f"depth {row.get('depth')}, where this run searches {depth}"
    if args.engine == "pattern" and any(
        not isinstance(row.get(key), (int, float)) or row[key] != int(row[key])
        for key in ("value", "best_value")
    ):
        return "the core engine's values"
    return ""


def _csv_value(value: object) -> object:
    if isinstance(value, bool):
        return "true" if value else "false"
    return value


def _write_game(
    game: Game, rows: dict[int, dict[str, Any]], writer: LineWriter, args: argparse.Namespace
) -> None:
    summary = game_row(game.record, [rows[i] for i in game.plies])
    if args.json:
        writer.write(json.dumps(summary) + "\n")
    elif not args.csv:
        heading = game_heading(game.record) + "\n" if not game.plies else ""
        writer.write(heading + game_text(summary) + "\n\n")
