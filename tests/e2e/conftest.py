"""The real program under Xvfb, driven through WebKitGTK's WebDriver and X11 tools.

Every test gets its own HOME and XDG folders. The program binds 127.0.0.1:28801, so the
CTest entries that run these files hold the resource lock port28801.
"""
import json
import os
import socket
import stat
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options

BIN = os.environ.get("TAVORI_BIN", str(Path(__file__).resolve().parents[2] / "build" / "tavori"))
DRIVER = "/usr/bin/WebKitWebDriver"
PARTS = set(filter(None, os.environ.get("TAVORI_PARTS", "").split(",")))

RemoteConnection.set_timeout(120)  # session start on a loaded two-core machine


def needs(part):
    return pytest.mark.skipif(part not in PARTS, reason=f"the {part} part is not in this build")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=15.0, step=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


class Home:
    """A private tree of user folders."""

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.data = root / "data"
        self.runtime = root / "run"
        self.config = root / "config"
        self.cache = root / "cache"
        for d in (self.home, self.data, self.config, self.cache):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime.mkdir(mode=0o700, exist_ok=True)
        self.documents = self.home / "Documents"
        self.documents.mkdir(exist_ok=True)

    @property
    def app_data(self):
        return self.data / "com.quelt.tavtools"

    @property
    def log_file(self):
        return self.app_data / "logs" / "Tavori.log"

    def env(self, **extra):
        env = dict(os.environ)
        for k in list(env):
            if k.startswith("XDG_"):
                del env[k]
        env.update(HOME=str(self.home), XDG_DATA_HOME=str(self.data), XDG_RUNTIME_DIR=str(self.runtime),
                   XDG_CONFIG_HOME=str(self.config), XDG_CACHE_HOME=str(self.cache))
        env.update(extra)
        return env


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path)


def running_program(pid):
    """True while pid is a live (not zombie) run of our program."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return False
    return state != "Z" and os.path.samefile(exe, BIN)


class App:
    """The program started by WebKitWebDriver, with one session attached to its window."""

    def __init__(self, home: Home, args=("--automation",), env=None, binary=BIN):
        self.home = home
        self.port = free_port()
        self.stdout_path = home.root / "stdout.txt"
        self.stderr_path = home.root / "stderr.txt"
        self.driver_proc = subprocess.Popen(
            [DRIVER, f"--port={self.port}"], env=env or home.env(),
            stdout=open(self.stdout_path, "wb"), stderr=open(self.stderr_path, "wb"))
        wait_for(self._driver_ready, what="WebKitWebDriver")
        opts = Options()
        opts.binary_location = binary  # a wrapper must exec the program itself
        for a in args:
            opts.add_argument(a)
        opts.set_capability("browserName", "Tavori")
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port}", options=opts)
        self.driver.set_script_timeout(30)
        wait_for(lambda: self.driver.execute_script("return !!window.__TAVORI__"), what="the bridge")
        self.pids = self._program_pids()

    def _driver_ready(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status", timeout=1) as r:
                return json.load(r)["value"]["ready"]
        except OSError:
            return False

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def invoke(self, cmd, args=None, raw=None):
        """Calls window.__TAVORI__.invoke; gives ("ok", value) or ("error", value)."""
        return self.driver.execute_async_script(
            """
            const [cmd, args, raw, done] = arguments;
            const payload = raw === null ? args : new Uint8Array(raw);
            window.__TAVORI__.invoke(cmd, payload).then(
              v => done(["ok", v]),
              e => done(["error", e instanceof Error ? "Error: " + e.message : e]));
            """, cmd, args if args is not None else {}, raw)

    def listen(self, *events):
        """Records the events in window.__events as [name, payload]."""
        self.driver.execute_async_script(
            """
            const [events, done] = arguments;
            window.__events = window.__events || [];
            Promise.all(events.map(e => window.__TAVORI__.listen(e, ev => window.__events.push([ev.event, ev.payload]))))
              .then(() => done(true), e => done(String(e)));
            """, list(events))

    def events(self):
        return self.js("return window.__events || []")

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def _program_pids(self):
        out = subprocess.run(["pgrep", "-P", str(self.driver_proc.pid)], capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]

    def close(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        # The next test's program must find port 28801 and the window free: wait for the end.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(map(running_program, self.pids)):
            time.sleep(0.05)
        for p in filter(running_program, self.pids):
            os.kill(p, 9)
        self.driver_proc.terminate()
        try:
            self.driver_proc.wait(10)
        except subprocess.TimeoutExpired:
            self.driver_proc.kill()


@pytest.fixture
def app(home):
    a = App(home)
    yield a
    a.close()


def x11(*cmd):
    return subprocess.run(list(cmd), capture_output=True, text=True, timeout=20).stdout


def tavori_windows():
    return [w for w in x11("xdotool", "search", "--onlyvisible", "--name", "^Tavori$").split()]


def file_mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)
