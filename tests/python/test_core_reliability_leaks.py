"""The resident size stays flat over many calls, failing ones included."""

import json
import os
import subprocess
import sys

import pytest

RSS_SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "rss.py")


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's quarantine holds freed memory",
)
def test_resident_size_is_flat_over_100000_calls():
    run = subprocess.run(
        [sys.executable, RSS_SCRIPT, "100000"], capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    samples = dict(report["samples"])
    # Every error path was taken, 5000 times each.
    assert report["raised"] == {"TypeError": 5000, "ValueError": 5000, "LookupError": 5000}
    warm, end = samples[10000], samples[100000]
    print(f"\nRSS after 10^4 calls (warm-up): {warm} KiB; after 10^5 calls: {end} KiB")
    # A leak of 48 bytes a call would add 4 MiB over the last 90000 calls.
    assert end - warm < 4096
