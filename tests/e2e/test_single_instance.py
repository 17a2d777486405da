"""A second start hands over to the running instance and ends with status 0."""
import os
import resource
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BIN, Home, tavori_windows, wait_for, x11


def wm_state(window):
    return x11("xprop", "-id", window, "WM_STATE")


def proc_status(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(field)


class FirstInstance:
    """The program started directly under openbox, its window mapped."""

    def __init__(self, home):
        self.home = home
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        self.proc = subprocess.Popen([BIN], env=home.env(), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.window = wait_for(lambda: tavori_windows()[:1], what="the first window")[0]
        wait_for(lambda: "Normal" in wm_state(self.window), what="the window mapped")

    def minimise(self):
        subprocess.run(["xdotool", "windowminimize", "--sync", self.window], check=True, timeout=20)
        wait_for(lambda: "Iconic" in wm_state(self.window), what="the window minimised")

    def second_start(self, env):
        started = time.monotonic()
        second = subprocess.run([BIN, "--ignored-argument"], env=env, capture_output=True, timeout=30)
        assert second.returncode == 0, second.stderr
        assert time.monotonic() - started < 15
        assert b"\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8" not in second.stderr  # never started a service
        wait_for(lambda: "Normal" in wm_state(self.window), what="the window restored")
        wait_for(lambda: x11("xdotool", "getactivewindow").strip() == str(int(self.window)),
                 what="the focus")
        assert tavori_windows() == [self.window]
        assert self.proc.poll() is None

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.wm.terminate()
        self.wm.wait(10)


@pytest.fixture
def first(tmp_path):
    f = FirstInstance(Home(tmp_path))
    yield f
    f.close()


def test_second_start_restores_and_focuses_the_window(first):
    first.minimise()
    first.second_start(first.home.env())
    # Without a display of its own the second start hands over all the same.
    first.minimise()
    env = first.home.env()
    del env["DISPLAY"]
    first.second_start(env)


def test_silent_connections_neither_start_threads_nor_block_a_second_start(first):
    pid = first.proc.pid
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = max(soft, min(hard, 8192))
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    count = min(3000, limit - 200)
    path = str(first.home.runtime / "com.quelt.tavtools" / "socket")
    time.sleep(1)  # the window's start-up threads have come and gone
    threads, fds = proc_status(pid, "Threads"), len(os.listdir(f"/proc/{pid}/fd"))
    flood = []
    try:
        deadline = time.monotonic() + 60
        while len(flood) < count and time.monotonic() < deadline:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(path)
                flood.append(s)
            except BlockingIOError:  # the queue of the listening socket is full for now
                s.close()
                time.sleep(0.001)
        assert len(flood) == count
        time.sleep(1)
        assert proc_status(pid, "Threads") <= threads + 20
        assert len(os.listdir(f"/proc/{pid}/fd")) <= fds + 40
        first.minimise()
        first.second_start(first.home.env())  # while the silent ones are still open
    finally:
        for s in flood:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
