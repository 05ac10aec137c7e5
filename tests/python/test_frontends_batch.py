"""`solve FILE` on many cores and on Dask: the same lines as one at a time,
in input order; the progress bar on terminals only; --resume and Ctrl-C
leave whole lines and lose or repeat nothing; a real Dask cluster that
loses a worker mid-run still gives every position once."""

import json
import os
import pty
import select
import signal
import subprocess
import sys
import time

import pytest
from dask_cluster import dask_cluster
from test_engine_batch import seeded_positions

from flankmind.engine.solve import solve

SMALL = [p.to_string() for p in seeded_positions(12, 24, seed=11)]
# Slow enough (a tenth of a second or so each) to stop a run in the middle.
SLOW = [p.to_string() for p in seeded_positions(18, 40, seed=12)]


def command(*args):
    return [sys.executable, "-m", "flankmind", *args]


def flankmind(*args, timeout=240):
    return subprocess.run(command(*args), capture_output=True, text=True, timeout=timeout)


def rows_of(text):
    return [json.loads(line) for line in text.splitlines()]


def scores(rows):
    return [(r["position"], r["score"], r["best"]) for r in rows]


def write_positions(path, positions, extra=""):
    path.write_text("% test set\n" + extra + "".join(f"{p}\n" for p in positions))
    return path


def test_workers_give_the_lines_of_one_at_a_time(tmp_path):
    path = write_positions(tmp_path / "set.obf", SMALL, extra="not a position\n")
    reference = [(p, solve(p).score, list(solve(p).best)) for p in SMALL]
    for args in (["--jobs", "1"], ["--jobs", "3"], ["--jobs", "3", "--obf"], []):
        out = flankmind("solve", str(path), *(args if "--obf" in args else args + ["--json"]))
        assert out.returncode == 2, out.stderr
        assert out.stderr.startswith(f"flankmind solve: {path}:2: position string"), out.stderr
        if "--obf" in args:
            assert [line.split(";")[0] for line in out.stdout.splitlines()] == SMALL
        else:
            assert scores(rows_of(out.stdout)) == reference
    text = flankmind("solve", str(path), "--jobs", "2")
    assert text.stdout.count("exact score:") == len(SMALL)


def test_one_position_still_solves_in_place():
    out = flankmind("solve", SMALL[0], "--json", "--jobs", "2")
    assert out.returncode == 0 and scores(rows_of(out.stdout)) == [
        (SMALL[0], solve(SMALL[0]).score, list(solve(SMALL[0]).best))
    ]


def _read_all(fd, process):
    chunks = []
    while True:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        elif process.poll() is not None:
            break
    return b"".join(chunks).decode("utf-8", "replace")


@pytest.mark.parametrize("json_form, shown", [(False, True), (True, False)])
def test_progress_bar_on_a_terminal(tmp_path, json_form, shown):
    path = write_positions(tmp_path / "set.obf", SMALL)
    master, slave = pty.openpty()
    args = ["solve", str(path), "--jobs", "2"] + (["--json"] if json_form else ["--obf"])
    process = subprocess.Popen(command(*args), stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    terminal = _read_all(master, process)
    os.close(master)
    with process.stdout:
        stdout = process.stdout.read().decode()
    assert process.wait(timeout=120) == 0
    assert len(stdout.splitlines()) == len(SMALL) and "\r" not in stdout
    if shown:
        assert f"{len(SMALL)}/{len(SMALL)} positions" in terminal
        assert "\r" in terminal and "/s" in terminal
        assert terminal.endswith("\r\x1b[K")  # wiped at the end
    else:
        assert terminal == ""


def test_no_progress_bar_in_a_pipe(tmp_path):
    path = write_positions(tmp_path / "set.obf", SMALL)
    out = flankmind("solve", str(path), "--jobs", "2", "--obf")
    assert out.returncode == 0 and out.stderr == ""


def _interrupt_after(args, out_path, lines, group_check=True):
    """Run until `out_path` has `lines` lines, then Ctrl-C it as a terminal
    would (the whole process group); return the exit status."""
    process = subprocess.Popen(
        command(*args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    give_up = time.monotonic() + 120
    while time.monotonic() < give_up and process.poll() is None:
        if out_path.exists() and out_path.read_text().count("\n") >= lines:
            break
        time.sleep(0.02)
    assert process.poll() is None, "the run ended before it could be interrupted"
    os.killpg(process.pid, signal.SIGINT)
    _, err = process.communicate(timeout=60)
    if group_check:
        # No worker outlives the run (the last may take a moment to go).
        give_up = time.monotonic() + 10
        with pytest.raises(ProcessLookupError):
            while time.monotonic() < give_up:
                os.killpg(process.pid, 0)
                time.sleep(0.05)
            subprocess.run(["ps", "-o", "pid,pgid,args", "-g", str(process.pid)], check=False)
    return process.returncode, err


def test_ctrl_c_then_resume_loses_and_repeats_nothing(tmp_path):
    path = write_positions(tmp_path / "slow.obf", SLOW)
    out = tmp_path / "out.jsonl"
    whole = flankmind("solve", str(path), "--json", "--jobs", "4")
    assert whole.returncode == 0, whole.stderr
    reference = scores(rows_of(whole.stdout))

    status, err = _interrupt_after(
        ["solve", str(path), "--json", "--jobs", "2", "--resume", str(out)], out, 3
    )
    assert status == 130 and "interrupted" in err and f"--resume {out}" in err
    text = out.read_text()
    assert text.endswith("\n")
    kept = rows_of(text)
    assert 3 <= len(kept) < len(SLOW) and scores(kept) == reference[: len(kept)]
    assert f"interrupted: {len(kept)} of {len(SLOW)} positions done" in err

    # A line cut short (the machine went down) is dropped and done again.
    out.write_text(text + text.splitlines()[0][:25])
    again = flankmind("solve", str(path), "--json", "--jobs", "3", "--resume", str(out))
    assert again.returncode == 0, again.stderr
    assert again.stdout == ""
    assert scores(rows_of(out.read_text())) == reference


def test_ctrl_c_on_a_local_dask_cluster(tmp_path):
    path = write_positions(tmp_path / "slow.obf", SLOW)
    out = tmp_path / "out.jsonl"
    args = ["solve", str(path), "--json", "--cluster", "local:2", "--resume", str(out)]
    # Its worker processes go on their own time, so no check of the group.
    status, err = _interrupt_after(args, out, 2, group_check=False)
    assert status == 130 and "Traceback" not in err, err
    kept = rows_of(out.read_text())
    assert 2 <= len(kept) < len(SLOW)
    assert scores(kept) == [(p, solve(p).score, list(solve(p).best)) for p in SLOW[: len(kept)]]


@pytest.mark.parametrize(
    "written, why",
    [
        ('{"position": "' + SMALL[1] + '", "score": 0}\n', "line 1 does not belong"),
        ("garbage\n", "line 1 does not belong"),
    ],
)
def test_resume_refuses_another_runs_file(tmp_path, written, why):
    path = write_positions(tmp_path / "set.obf", SMALL)
    out = tmp_path / "out.jsonl"
    out.write_text(written)
    done = flankmind("solve", str(path), "--json", "--resume", str(out))
    assert done.returncode == 2 and why in done.stderr
    assert out.read_text() == written


@pytest.mark.parametrize(
    "written, resumed, why",
    [
        (["--json"], ["--json", "--all"], "no --all scores"),
        (["--json", "--all"], ["--json"], "every move's score, without --all"),
        (["--json"], ["--json", "--line"], "no --line"),
        (["--obf"], ["--obf", "--all"], "moves, with --all"),
        (["--obf", "--all"], ["--obf"], "moves of different scores, without --all"),
    ],
)
def test_resume_refuses_lines_of_other_options(tmp_path, written, resumed, why):
    path = write_positions(tmp_path / "set.obf", SMALL[:4])
    whole = flankmind("solve", str(path), *written, "--jobs", "2")
    assert whole.returncode == 0, whole.stderr
    out = tmp_path / "out"
    out.write_text(whole.stdout)
    done = flankmind("solve", str(path), *resumed, "--jobs", "2", "--resume", str(out))
    assert done.returncode == 2 and "line 1 does not belong" in done.stderr
    assert why in done.stderr
    assert out.read_text() == whole.stdout
    same = flankmind("solve", str(path), *written, "--jobs", "2", "--resume", str(out))
    assert same.returncode == 0 and out.read_text() == whole.stdout


def test_resume_needs_a_line_form(tmp_path):
    path = write_positions(tmp_path / "set.obf", SMALL)
    done = flankmind("solve", str(path), "--resume", str(tmp_path / "out"))
    assert done.returncode == 2 and "--resume needs" in done.stderr


def test_dask_cluster_losing_a_worker_gives_every_position_once(tmp_path):
    path = write_positions(tmp_path / "slow.obf", SLOW)
    local = flankmind("solve", str(path), "--json", "--jobs", "4")
    assert local.returncode == 0, local.stderr
    out = tmp_path / "out.jsonl"
    with dask_cluster(tmp_path / "dask", workers=2) as cluster:
        run = subprocess.Popen(
            command(
                "solve", str(path), "--json", "--cluster", cluster.address, "--resume", str(out)
            ),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        give_up = time.monotonic() + 120
        while run.poll() is None and time.monotonic() < give_up:
            if out.exists() and out.read_text().count("\n") >= 4:
                break
            time.sleep(0.02)
        # It dies holding work, which the scheduler must give the other;
        # between two tasks it may hold none for a moment.
        holding = 0
        while run.poll() is None and time.monotonic() < give_up:
            holding = cluster.tasks_on(0)
            if holding:
                break
            time.sleep(0.02)
        assert run.poll() is None, "the run ended before a worker could be killed"
        assert holding >= 1
        cluster.kill_worker(0)
        _, err = run.communicate(timeout=240)
        assert run.returncode == 0, err + cluster.logs()
        assert "Remove worker" in cluster.logs() and cluster.workers[1].poll() is None
    rows = rows_of(out.read_text())
    assert scores(rows) == scores(rows_of(local.stdout))


def test_local_dask_cluster_matches_local_workers(tmp_path):
    path = write_positions(tmp_path / "set.obf", SMALL)
    local = flankmind("solve", str(path), "--json", "--all", "--jobs", "2")
    cluster = flankmind("solve", str(path), "--json", "--all", "--cluster", "local:2")
    assert local.returncode == cluster.returncode == 0, cluster.stderr
    strip = [
        {k: v for k, v in r.items() if k not in ("nodes", "seconds")} for r in rows_of(local.stdout)
    ]
    assert strip == [
        {k: v for k, v in r.items() if k not in ("nodes", "seconds")}
        for r in rows_of(cluster.stdout)
    ]


@pytest.mark.parametrize("value", ["tcp://host", "local:0", "http://x:1", "local:"])
def test_cluster_address_is_checked(value):
    done = flankmind("solve", "start", "--cluster", value)
    assert done.returncode == 2 and "cluster must be tcp://HOST:PORT" in done.stderr
