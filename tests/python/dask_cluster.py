"""A real Dask cluster on 127.0.0.1 for the tests: `dask scheduler` and
`dask worker` processes, started on free ports and stopped afterwards."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

START_TIMEOUT = 60.0


def _environment() -> dict[str, str]:
    env = dict(os.environ)
    # The workers import flankmind from the same build as the tests.
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["DASK_DISTRIBUTED__WORKER__DAEMON"] = "False"
    env["DASK_DISTRIBUTED__ADMIN__TICK__LIMIT"] = "60s"
    return env


def _start(command: list[str], log: Path) -> subprocess.Popen[bytes]:
    with log.open("wb") as out:
        return subprocess.Popen(
            command,
            stdout=out,
            stderr=subprocess.STDOUT,
            env=_environment(),
            start_new_session=True,
        )


def _stop(process: subprocess.Popen[bytes]) -> None:
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
    process.wait()


@dataclass
class Cluster:
    address: str
    folder: Path
    scheduler: subprocess.Popen[bytes]
    workers: list[subprocess.Popen[bytes]] = field(default_factory=list)

    def kill_worker(self, index: int) -> None:
        """Kill a worker outright, as a machine that dies would."""
        worker = self.workers[index]
        assert worker.poll() is None, "the worker ended before it was killed"
        os.killpg(worker.pid, signal.SIGKILL)
        worker.wait()

    def tasks_on(self, index: int) -> int:
        """How many tasks the scheduler has running or queued on a worker."""
        from distributed import Client

        with Client(self.address, timeout=START_TIMEOUT) as client:
            names = {a: w["name"] for a, w in client.scheduler_info()["workers"].items()}
            return sum(
                len(keys)
                for address, keys in client.processing().items()
                if names.get(address) == f"worker-{index}"
            )

    def logs(self) -> str:
        return "\n".join(
            f"--- {p.name}\n{p.read_text(errors='replace')}"
            for p in sorted(self.folder.glob("*.log"))
        )


def _command(name: str) -> list[str]:
    return [sys.executable, "-m", "distributed.cli.dask_" + name]


def _wait_for_workers(address: str, count: int, cluster: Cluster) -> None:
    from distributed import Client

    with Client(address, timeout=START_TIMEOUT) as client:
        try:
            client.wait_for_workers(count, timeout=START_TIMEOUT)
        except TimeoutError:
            raise AssertionError("the Dask workers did not start:\n" + cluster.logs()) from None


@contextmanager
def dask_cluster(folder: Path, workers: int = 2) -> Iterator[Cluster]:
    """A scheduler and `workers` single-threaded workers without nannies
    (a killed worker stays dead), all on 127.0.0.1."""
    folder.mkdir(parents=True, exist_ok=True)
    info = folder / "scheduler.json"
    info.unlink(missing_ok=True)
    scheduler = _start(
        _command("scheduler")
        + [
            "--host",
            "127.0.0.1",
            "--port",
            "0",
            "--no-dashboard",
            "--no-show",
            "--scheduler-file",
            str(info),
        ],
        folder / "scheduler.log",
    )
    cluster = Cluster("", folder, scheduler)
    try:
        give_up = time.monotonic() + START_TIMEOUT
        while not info.is_file() or not info.read_text().strip():
            if scheduler.poll() is not None or time.monotonic() > give_up:
                raise AssertionError("the Dask scheduler did not start:\n" + cluster.logs())
            time.sleep(0.05)
        cluster.address = json.loads(info.read_text())["address"]
        assert cluster.address.startswith("tcp://127.0.0.1:"), cluster.address
        for n in range(workers):
            cluster.workers.append(
                _start(
                    _command("worker")
                    + [
                        cluster.address,
                        "--host",
                        "127.0.0.1",
                        "--no-nanny",
                        "--nthreads",
                        "1",
                        "--no-dashboard",
                        "--memory-limit",
                        "0",
                        "--name",
                        f"worker-{n}",
                        "--death-timeout",
                        "60",
                        "--local-directory",
                        str(folder / f"worker-{n}"),
                    ],
                    folder / f"worker-{n}.log",
                )
            )
        _wait_for_workers(cluster.address, workers, cluster)
        yield cluster
    finally:
        for process in [*cluster.workers, scheduler]:
            _stop(process)
