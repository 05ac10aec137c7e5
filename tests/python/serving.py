"""A running `flankmind serve` and a headless Chromium, for the server's tests."""

import http.client
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path
from urllib.parse import urlencode, urlsplit

import pytest


class Server:
    """`flankmind serve --port 0` in a child process; the address is read from its first line."""

    def __init__(self, *args, command=None, env=None, cwd=None):
        command = command or [sys.executable, "-m", "flankmind"]
        self.proc = subprocess.Popen(
            [*command, "serve", "--port", "0", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
            cwd=cwd,
        )
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            first = self.lines.get(timeout=60)
        except queue.Empty:
            self.kill()
            raise AssertionError("flankmind serve printed no address within a minute") from None
        assert first is not None, f"flankmind serve exited: {self.proc.stderr.read()}"
        self.banner = first
        self.url = next(word for word in first.split() if word.startswith("http://"))
        parts = urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def request(self, path, timeout=60, method="GET"):
        """(status, content type, body: parsed JSON for JSON answers, else bytes)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path)
            response = conn.getresponse()
            body = response.read()
            kind = response.getheader("Content-Type", "")
        finally:
            conn.close()
        if kind == "application/json":
            return response.status, kind, json.loads(body)
        return response.status, kind, body

    def api(self, endpoint, timeout=60, **params):
        return self.request(f"/api/{endpoint}?{urlencode(params)}", timeout=timeout)

    def ok(self, endpoint, **params):
        status, _, body = self.api(endpoint, **params)
        assert status == 200, body
        return body

    def interrupt(self, timeout=30):
        """Ctrl-C; returns (exit status, rest of stdout, stderr)."""
        self.proc.send_signal(signal.SIGINT)
        code = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=timeout)
        rest = []
        while (line := self.lines.get()) is not None:
            rest.append(line)
        return code, rest, self.proc.stderr.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def children(pid):
    """Process ids whose parent is `pid` (Linux /proc)."""
    out = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry.name))
    return out


# --- the browser ----------------------------------------------------------


def _find(variable, names):
    if os.environ.get(variable):
        return os.environ[variable]
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def start_browser(profile, width=1040, height=900):
    """Headless Chromium under chromedriver, both bound to this machine.

    Chromium comes from FLANKMIND_CHROMIUM or PATH, chromedriver from
    FLANKMIND_CHROMEDRIVER or PATH; without them the test is skipped.
    """
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common import utils

    chromium = _find("FLANKMIND_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])
    driver = _find("FLANKMIND_CHROMEDRIVER", ["chromedriver"])
    if chromium is None or driver is None:
        pytest.skip(
            "no chromium and chromedriver (set FLANKMIND_CHROMIUM and FLANKMIND_CHROMEDRIVER)"
        )

    class LocalService(Service):
        # Selenium names "localhost"; only 127.0.0.1 is to be used.
        @property
        def service_url(self):
            return f"http://127.0.0.1:{self.port}"

        def is_connectable(self):
            return utils.is_connectable(self.port, "127.0.0.1")

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in [
        "--headless=new",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        f"--user-data-dir={profile}",
        f"--window-size={width},{height}",
    ]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The sanitizer run preloads its runtime into Python; Chromium must not get it.
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    }
    service = LocalService(executable_path=driver, env=env)
    return webdriver.Chrome(service=service, options=options)
