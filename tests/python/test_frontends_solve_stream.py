"""`solve FILE` reads its input as the workers take positions: the first
answer comes while the input is still being written, a bounded number of
positions is read ahead of the answers however long the input, the
progress bar counts a file in a first pass and shows no total for a pipe,
and --resume still skips what OUT holds."""

import contextlib
import errno
import io
import json
import os
import pty
import re
import select
import subprocess
import sys
import threading
import time

import pytest
from test_engine_batch import seeded_positions
from test_frontends_batch import _read_all, command, rows_of, scores

from flankmind.engine import batch as engine_batch
from flankmind.engine.solve import solve
from flankmind.frontends import cli
from flankmind.frontends.lines import resume
from flankmind.rules.obf import count_lines, parse_lines

FAST = [p.to_string() for p in seeded_positions(8, 40, seed=21)]
REFERENCE = [(p, solve(p).score, list(solve(p).best)) for p in FAST]
# Long enough to wait for a first answer, not so long the test drags.
ANSWER_WAIT = 90.0


class Lines:
    """Standard input whose lines are made only when read, counting them."""

    def __init__(self, positions, repeat):
        self.positions = positions
        self.repeat = repeat
        self.read = 0

    def fileno(self):
        raise io.UnsupportedOperation("fileno")

    def __iter__(self):
        for number in range(self.repeat * len(self.positions)):
            self.read = number + 1
            yield (self.positions[number % len(self.positions)] + "\n").encode()


class Here:
    """A backend that solves its jobs in this process, oldest first."""

    slots = 2

    def __init__(self):
        self.running = []

    def submit(self, index, job):
        self.running.append((index, job))

    def next_done(self):
        index, job = self.running.pop(0)
        return index, engine_batch.perform(job)

    def close(self):
        pass


class Ahead:
    """Standard output that notes how far the input was read at each answer."""

    def __init__(self, source):
        self.source = source
        self.lines = []
        self.ahead = []

    def write(self, text):
        self.lines += text.splitlines()
        self.ahead.append(self.source.read - len(self.lines))

    def flush(self):
        pass


@pytest.mark.parametrize("kept", [0, 7])
def test_positions_are_read_only_a_window_ahead_of_the_answers(tmp_path, monkeypatch, capsys, kept):
    repeat = 60  # 2400 positions
    source = Lines(FAST, repeat)
    out = Ahead(source)
    monkeypatch.setattr(sys, "stdin", type("Stdin", (), {"buffer": source})())
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(engine_batch, "backend", lambda jobs, cluster: Here())
    args = ["solve", "-", "--obf", "--jobs", "2"]
    if kept:
        resumed = tmp_path / "out.obf"
        resumed.write_text("".join(f"{p};\n" for p in (FAST * 2)[:kept]))
        args += ["--resume", str(resumed)]
    assert cli.main(args) == 0
    lines = resumed.read_text().splitlines() if kept else out.lines
    assert [line.split(";")[0] for line in lines] == FAST * repeat
    assert source.read == len(FAST) * repeat
    if kept:
        return
    # The runner's window is 64 jobs; reading everything first gives 2399.
    assert len(out.ahead) == len(lines) and max(out.ahead) <= 70, max(out.ahead)
    assert capsys.readouterr().err == ""


def _open_fifo_for_writing(path, process):
    give_up = time.monotonic() + 60
    while True:
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO or process.poll() is not None:
                raise
            if time.monotonic() > give_up:
                raise AssertionError("the run never opened the fifo") from None
            time.sleep(0.02)


def _first_answer(stream, process, wait):
    """What the run wrote up to its first whole line (b"" if none came)."""
    got = b""
    give_up = time.monotonic() + wait
    while b"\n" not in got and time.monotonic() < give_up and process.poll() is None:
        ready, _, _ = select.select([stream], [], [], 0.1)
        if ready:
            got += os.read(stream.fileno(), 65536)
    return got if b"\n" in got else b""


@pytest.mark.parametrize(
    "how, where",
    [
        ("stdin", ["--jobs", "2"]),
        ("fifo", ["--jobs", "1"]),
        ("stdin", ["--cluster", "local:1"]),
    ],
)
def test_first_answer_comes_while_the_input_is_still_written(tmp_path, how, where):
    head, rest = FAST[:3], FAST[3:]
    name = "-"
    if how == "fifo":
        name = str(tmp_path / "positions")
        os.mkfifo(name)
    process = subprocess.Popen(
        command("solve", name, "--json", *where),
        stdin=subprocess.PIPE if how == "stdin" else subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        if how == "stdin":
            feed = process.stdin
        else:
            fd = _open_fifo_for_writing(name, process)
            os.set_blocking(fd, True)
            feed = os.fdopen(fd, "wb")
        feed.write("".join(f"{p}\n" for p in head).encode())
        feed.flush()
        first = _first_answer(process.stdout, process, ANSWER_WAIT)
        # Only now is the rest of the input written.
        feed.write("".join(f"{p}\n" for p in rest).encode())
        feed.close()
        assert first, "no answer before the input was complete"
        stdout, stderr = process.communicate(timeout=120)
    finally:
        with contextlib.suppress(ProcessLookupError):
            process.kill()
        process.wait()
    assert process.returncode == 0, stderr.decode()
    rows = rows_of(first.decode() + stdout.decode())
    assert scores(rows) == REFERENCE


def _terminal_of(args, stdin_text):
    master, slave = pty.openpty()
    process = subprocess.Popen(
        command(*args), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=slave
    )
    os.close(slave)
    writer = threading.Thread(
        target=lambda: (process.stdin.write(stdin_text.encode()), process.stdin.close())
    )
    writer.start()
    terminal = _read_all(master, process)
    os.close(master)
    writer.join()
    with process.stdout:
        stdout = process.stdout.read().decode()
    return process.wait(timeout=120), terminal, stdout


def test_progress_bar_counts_a_file_and_shows_no_total_for_a_pipe(tmp_path):
    path = tmp_path / "set.obf"
    # A comment, a blank line and a bad line are not positions to count.
    path.write_text("% set\n\n" + FAST[0] + "\nnot a position\n" + "".join(f"{p}\n" for p in FAST))
    status, terminal, stdout = _terminal_of(["solve", str(path), "--obf", "--jobs", "2"], "")
    assert status == 2 and len(stdout.splitlines()) == len(FAST) + 1
    count = len(FAST) + 1
    assert f"{count}/{count} positions" in terminal and "left" in terminal

    text = "".join(f"{p}\n" for p in FAST)
    status, terminal, stdout = _terminal_of(["solve", "-", "--obf", "--jobs", "2"], text)
    assert status == 0 and len(stdout.splitlines()) == len(FAST)
    assert terminal.endswith("\r\x1b[K")  # wiped at the end
    drawn = [part.removesuffix("\x1b[K") for part in terminal.split("\r")[1:-1]]
    assert drawn and all(re.fullmatch(r"\d+ positions(  [\d.]+/s)?", part) for part in drawn)


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"% comment\n# another\n\n   \n" + FAST[0].encode() + b"\n",
        b"\xef\xbb\xbf" + FAST[0].encode() + b"\r\n" + FAST[1].encode(),
        b"\xef\xbb\xbf% a comment after the mark\n\xc2\xa0\n\xe2\x80\x83 \n",
        b"bad \xff byte\n\xff\n" + FAST[0].encode() + b"; G8:+2;\nX\n",
    ],
)
def test_counting_finds_the_lines_parsing_makes(data):
    assert count_lines(io.BytesIO(data)) == len(list(parse_lines(io.BytesIO(data))))


def test_kept_lines_are_read_again_from_the_file_only_up_to_what_was_kept(tmp_path):
    path = tmp_path / "out.jsonl"
    path.write_bytes(b'{"a": 1}\n{"b": 2}\n{"c": 3')
    kept, stream = resume(path)
    with stream:
        stream.write('{"c": 3}\n')
    assert len(kept) == 2 and list(kept) == ['{"a": 1}', '{"b": 2}']
    assert path.read_bytes() == b'{"a": 1}\n{"b": 2}\n{"c": 3}\n'
    kept, stream = resume(tmp_path / "new")
    stream.close()
    assert len(kept) == 0 and not kept and list(kept) == []


def test_resume_of_a_longer_output_than_the_input_is_refused(tmp_path):
    path = tmp_path / "set.obf"
    path.write_text("".join(f"{p}\n" for p in FAST[:2]))
    out = tmp_path / "out.jsonl"
    whole = subprocess.run(
        command("solve", str(path), "--json", "--jobs", "1"), capture_output=True, text=True
    )
    out.write_text(whole.stdout + json.dumps({"position": FAST[2]}) + "\n")
    again = subprocess.run(
        command("solve", str(path), "--json", "--jobs", "1", "--resume", str(out)),
        capture_output=True,
        text=True,
    )
    assert again.returncode == 2 and "line 3 does not belong" in again.stderr
    assert "expected None" in again.stderr


def test_standard_input_from_a_file_is_counted_then_read_from_its_start(tmp_path):
    path = tmp_path / "set.obf"
    path.write_text("\ufeff% marked\n" + "".join(f"{p}\n" for p in FAST[:6]))
    with path.open("rb") as stdin:
        out = subprocess.run(
            command("solve", "-", "--json", "--jobs", "2"), stdin=stdin, capture_output=True
        )
    assert out.returncode == 0, out.stderr
    assert scores(rows_of(out.stdout.decode())) == REFERENCE[:6]
