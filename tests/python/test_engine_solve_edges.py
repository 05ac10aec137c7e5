"""The solver module at its edges: exit with a solve in flight, threads that
cannot be started, memory that runs out, a lock wait under Ctrl-C, a solve
cancelled from another thread, arguments out of range."""

import os
import resource
import signal
import subprocess
import sys
import time

import pytest

from flankmind import Position, _endgame, solve
from flankmind.engine.solve import masks

# A 30-empties position after eight plies from the start: far out of reach.
LONG = str(
    Position.start()
    .play("f5")
    .play("d6")
    .play("c3")
    .play("d3")
    .play("c4")
    .play("f4")
    .play("c5")
    .play("b3")
)
# Twenty empties: a threaded solve of a few tenths of a second.
MEDIUM = "X----O--XX--OOX-XXX-OOOXXXXOXOX-XXOXOXO-XXXXXOXX-OOOOOXO---OOOO- O"

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def run_child(code, *args, timeout=60, preexec_fn=None):
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=preexec_fn,
    )


EXIT_IN_FLIGHT = """
import sys, threading, time
from flankmind.engine.solve import masks
from flankmind import Position
own, opp = masks(Position.parse(sys.argv[1]))
threads = int(sys.argv[2])
if sys.argv[3] == "solve":
    from flankmind import _endgame
    work = lambda: _endgame.solve(own, opp, False, threads)
else:
    from flankmind import _engine
    from flankmind.engine import pattern
    engine = _engine.Engine(pattern.weights(), 16)
    work = lambda: engine.think(own, opp, 60, 0.0, 0, False)
# Two daemon threads: one runs, the other waits for the engine's lock.
for _ in range(2):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
print("leaving", flush=True)
"""


# The exit races the daemon threads' next look at the interpreter (every few
# milliseconds), so a fault shows in some runs only: several runs each.
@pytest.mark.parametrize("work,threads", [("solve", 1), ("solve", 8), ("think", 1)])
def test_exit_with_work_in_flight_is_clean(work, threads):
    for _ in range(10):
        out = run_child(EXIT_IN_FLIGHT, LONG, str(threads), work)
        assert (out.returncode, out.stdout) == (0, "leaving\n"), out.stderr


# Registered before the solver's module is imported, so the hook runs after
# the module's own exit hook: the exiting thread itself must still be served.
SOLVE_AT_EXIT = """
import atexit, sys
def at_exit():
    from flankmind import solve
    print("solved", solve(sys.argv[1], threads=2).score, flush=True)
atexit.register(at_exit)
from flankmind import solve
solve(sys.argv[1], threads=1)
"""


def test_an_exit_hook_can_still_solve():
    out = run_child(SOLVE_AT_EXIT, MEDIUM)
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"solved {solve(MEDIUM).score}\n"


LIMITED = """
import sys
from flankmind import _endgame
from flankmind.engine.solve import masks
from flankmind import Position
own, opp = masks(Position.parse(sys.argv[1]))
try:
    score, best, moves, nodes = _endgame.solve(own, opp, sys.argv[3] == "all", int(sys.argv[2]),
                                               hash_mb=int(sys.argv[4]))
    print("solved", score)
except (MemoryError, RuntimeError) as e:
    print(type(e).__name__, str(e).splitlines()[0] if str(e) else "")
"""


def solved_or_raised(out, score):
    """A result or a clean Python exception; never an abort or a crash."""
    assert out.returncode == 0, (out.returncode, out.stdout, out.stderr)
    word = out.stdout.split()[0]
    assert word in ("solved", "MemoryError", "RuntimeError"), out.stdout
    if word == "solved":
        assert out.stdout.split()[1] == str(score)
    return word


@pytest.mark.skipif(
    UNDER_ASAN, reason="AddressSanitizer reserves more address space than any limit"
)
def test_memory_limits_on_a_threaded_solve_end_in_a_result_or_memory_error():
    score = solve(MEDIUM, threads=1).score
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # a rough floor, in kB
    outcomes = set()
    for megabytes in (64, 128, 192, 256, 384, 512, 768, 1024, 2048):
        for threads, table in ((4, 16), (16, 256), (8, 1024)):

            def limit(mb=megabytes):
                resource.setrlimit(resource.RLIMIT_AS, (mb << 20, mb << 20))

            out = run_child(LIMITED, MEDIUM, str(threads), "best", str(table), preexec_fn=limit)
            outcomes.add(solved_or_raised(out, score))
    # The sweep reaches both ends: some limits are too low, some are enough.
    assert "solved" in outcomes and "MemoryError" in outcomes, (outcomes, base)


def as_nobody_with_process_limit(count):
    def limit():
        # Root is not held to RLIMIT_NPROC: the child runs as nobody.
        resource.setrlimit(resource.RLIMIT_NPROC, (count, count))
        if os.getuid() == 0:
            os.setgid(65534)
            os.setuid(65534)

    return limit


def test_process_limits_on_a_threaded_solve_end_in_a_result_or_runtime_error():
    score = solve(MEDIUM, threads=1).score
    outcomes = set()
    for count in (*range(1, 9), 12, 17, 64):
        for mode in ("best", "all"):
            out = run_child(
                LIMITED, MEDIUM, "16", mode, "8", preexec_fn=as_nobody_with_process_limit(count)
            )
            # A checkout in a private folder (mktemp -d): nobody cannot reach it.
            unreadable = ("Permission denied", "can't open file", "No module named 'flankmind'")
            if any(sign in out.stderr for sign in unreadable):
                pytest.skip("nobody cannot read the build folder")
            outcomes.add(solved_or_raised(out, score))
    assert "RuntimeError" in outcomes and "solved" in outcomes, outcomes


LOCK_WAIT = """
import signal, sys, threading, time
from flankmind import _endgame
from flankmind.engine.solve import masks
from flankmind import Position
signal.signal(signal.SIGINT, signal.default_int_handler)
own, opp = masks(Position.parse(sys.argv[1]))
cancel = threading.Event()
errors = []
def hold():
    try:
        _endgame.solve(own, opp, False, 1, cancel=cancel)
    except _endgame.Cancelled as e:
        errors.append(e)
holder = threading.Thread(target=hold)
holder.start()
time.sleep(0.3)
print("waiting", flush=True)
try:
    _endgame.solve(own, opp, False, 1)
except KeyboardInterrupt:
    print("interrupted", flush=True)
sent = time.monotonic()
cancel.set()
holder.join()
print("cancelled", len(errors), round(time.monotonic() - sent, 3), flush=True)
"""


@pytest.mark.slow
def test_ctrl_c_ends_a_wait_for_the_solver_and_cancel_ends_a_solve_on_another_thread():
    with subprocess.Popen(
        [sys.executable, "-c", LOCK_WAIT, LONG], stdout=subprocess.PIPE, text=True
    ) as proc:
        try:
            assert proc.stdout.readline() == "waiting\n"
            time.sleep(0.7)  # the main thread now waits for the other's solve
            sent = time.monotonic()
            os.kill(proc.pid, signal.SIGINT)
            line = proc.stdout.readline()
            took = time.monotonic() - sent
            last = proc.stdout.readline().split()
        finally:
            proc.kill()
    assert line == "interrupted\n"
    assert took < 0.5
    assert last[:2] == ["cancelled", "1"] and float(last[2]) < 0.5


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"threads": 2**31}, "threads must be from 1 to 256, got 2147483648"),
        ({"threads": 0}, "threads must be from 1 to 256, got 0"),
        ({"threads": 257}, "threads must be from 1 to 256, got 257"),
        ({"threads": 4, "hash_mb": 0}, "hash_mb must be from 1 to"),
        ({"threads": 4, "hash_mb": 10**30}, "hash_mb must be from 1 to"),
    ],
)
def test_out_of_range_arguments_are_one_line_value_errors(kwargs, message):
    own, opp = masks(Position.parse(MEDIUM))
    with pytest.raises(ValueError) as info:
        _endgame.solve(own, opp, False, **kwargs)
    assert str(info.value).startswith(message) and "\n" not in str(info.value)


def test_a_small_table_still_solves_exactly():
    own, opp = masks(Position.parse(MEDIUM))
    big = _endgame.solve(own, opp, True, 4, hash_mb=64)
    small = _endgame.solve(own, opp, True, 4, hash_mb=1)
    assert (small[0], small[1], small[2]) == (big[0], big[1], big[2])


def test_a_cancel_object_that_fails_ends_the_solve_with_its_error():
    class Broken:
        def is_set(self):
            raise LookupError("no event here")

    own, opp = masks(Position.parse(LONG))
    started = time.monotonic()
    with pytest.raises(LookupError, match="no event here"):
        _endgame.solve(own, opp, False, 2, cancel=Broken())
    assert time.monotonic() - started < 5


MEMORY = """
import resource, sys
from flankmind import Position, _endgame
from flankmind.engine.solve import masks
own, opp = masks(Position.parse(sys.argv[1]))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
_endgame.solve(own, opp, False, 16, hash_mb=int(sys.argv[2]))
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer keeps freed memory and shadows it")
@pytest.mark.parametrize("megabytes", [4, 128])
def test_memory_stays_within_the_table_and_a_little_more(megabytes):
    # Twenty-two empties on 16 threads: a second or so, enough to fill a
    # small table.
    position = "---X-XO-----XXXXO-OOOOOO-OOXXX-XOOXXXXX--O-XXOX--XOOO-XX-X--XXX- X"
    out = run_child(MEMORY, position, str(megabytes), timeout=200)
    assert out.returncode == 0, out.stderr
    grown = int(out.stdout)
    assert grown <= megabytes + 24, grown
