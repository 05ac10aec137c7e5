"""How fast `flankmind serve` answers the rules while a search runs.

Starts the server, keeps one search busy (the start position to depth 30,
which never finishes in time), times /api/moves requests meanwhile, then
times the cancel and the next search on the replaced worker.

    ./dev run -- python3.14 scripts/serve_latency.py [--requests N]
"""

import argparse
import http.client
import json
import statistics
import subprocess
import sys
import threading
import time
from urllib.parse import urlsplit


def get(host: str, port: int, path: str) -> tuple[int, dict]:
    conn = http.client.HTTPConnection(host, port, timeout=60)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, json.loads(response.read())
    finally:
        conn.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=200)
    args = parser.parse_args()
    server = subprocess.Popen(
        [sys.executable, "-m", "flankmind", "serve", "--port", "0"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert server.stdout is not None
        url = next(w for w in server.stdout.readline().split() if w.startswith("http://"))
        parts = urlsplit(url)
        host, port = parts.hostname or "127.0.0.1", parts.port or 80
        search = threading.Thread(
            target=get, args=(host, port, "/api/best?position=start&depth=30&job=long")
        )
        search.start()
        time.sleep(0.3)
        times = []
        for _ in range(args.requests):
            started = time.perf_counter()
            status, _ = get(host, port, "/api/moves?position=start")
            times.append(time.perf_counter() - started)
            assert status == 200
        print(
            f"/api/moves during a search: median {statistics.median(times) * 1e3:.2f} ms, "
            f"max {max(times) * 1e3:.2f} ms over {len(times)} requests"
        )
        started = time.perf_counter()
        get(host, port, "/api/cancel?job=long")
        search.join()
        print(f"cancel until the search's answer: {(time.perf_counter() - started) * 1e3:.1f} ms")
        started = time.perf_counter()
        get(host, port, "/api/best?position=start&depth=1")
        print(f"next search: {(time.perf_counter() - started) * 1e3:.1f} ms")
    finally:
        server.terminate()
        server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
