"""Shared fixtures: the local service as a real process on an ephemeral loopback port."""
import os
import re
import subprocess
import tempfile
import threading
import time

import pytest

BUILD = os.environ.get("TAVORI_BUILD", os.path.join(os.path.dirname(__file__), "../../build"))

# What a sanitizer build (scripts/test-hardening) writes on standard error when it finds a fault.
SANITIZER_REPORT = re.compile(
    r"ERROR: (Address|Leak|Memory)Sanitizer|WARNING: ThreadSanitizer|ERROR: ThreadSanitizer|"
    r"runtime error: |ERROR: libFuzzer")


def sanitized(binary):
    """True for a sanitizer build, whose own interceptors an LD_PRELOAD shim cannot replace."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def assert_no_fault(proc, err_lines):
    """Fails on a sanitizer report or a death by signal; a plain exit status is the test's business."""
    reports = [l for l in err_lines if SANITIZER_REPORT.search(l)]
    assert not reports, "sanitizer report:\n" + "\n".join(err_lines[-60:])
    assert proc.returncode is None or proc.returncode >= 0 or proc.returncode == -9, \
        f"service died by signal {-proc.returncode}"


class Service:
    """A running tavori_test_service with its console lines collected as they come."""

    def __init__(self, env_extra=None, port=0, prefix=()):
        self.home = tempfile.TemporaryDirectory()
        env = dict(os.environ)
        env.update({
            "HOME": self.home.name,
            "XDG_DATA_HOME": os.path.join(self.home.name, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home.name, "config"),
        })
        env.update(env_extra or {})
        self.env = env
        self.proc = subprocess.Popen([*prefix, os.path.join(BUILD, "tavori_test_service"), str(port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.out, self.err = [], []
        self.cond = threading.Condition()
        self.pumps = [threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
                      for stream, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.pumps:
            t.start()
        line = self.wait_line(r"^listening (\d+)$", timeout=10)
        self.port = int(re.match(r"^listening (\d+)$", line).group(1)) if line else None

    def _pump(self, stream, sink):
        for raw in stream:
            with self.cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pattern, timeout=5, stream="out", count=1):
        """Waits until `count` lines of the stream match; returns the last match."""
        sink = self.out if stream == "out" else self.err
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                hits = [l for l in sink if rx.search(l)]
                if len(hits) >= count:
                    return hits[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def lines(self, pattern, stream="out"):
        rx = re.compile(pattern)
        with self.cond:
            return [l for l in (self.out if stream == "out" else self.err) if rx.search(l)]

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    def stop(self):
        exited = self.proc.poll()
        self.proc.kill()
        self.proc.wait()
        for t in self.pumps:
            t.join(timeout=5)
        self.home.cleanup()
        if exited is not None:
            self.proc.returncode = exited
        with self.cond:
            assert_no_fault(self.proc, list(self.err))


@pytest.fixture
def service():
    s = Service({"TAVORI_WS_CHECK_MS": "1000", "TAVORI_WS_IDLE_MS": "20000"})
    assert s.port, "service did not start"
    yield s
    s.stop()


@pytest.fixture
def make_service():
    started = []

    def make(env_extra=None, port=0, prefix=()):
        s = Service(env_extra, port, prefix)
        started.append(s)
        return s

    yield make
    for s in started:
        s.stop()
