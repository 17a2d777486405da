"""The real program when its settings cannot be read and when local connections flood its
port: it stays up, the page gets error answers, the service answers 1001 and /api."""
import json
import os
import resource
import selectors
import socket
import threading
import urllib.request

import pytest

from conftest import BIN, App, Home, needs, wait_for

SHIM = os.path.join(os.path.dirname(BIN), "libtavori_test_eio_shim.so")


def wrapper(home, name, command):
    """A script that WebKitWebDriver starts as the browser: it execs the program under
    `command` (a prefix such as prlimit), so the program is still the process it sees."""
    path = home.root / name
    path.write_text(f'#!/bin/sh\nexec {command} {BIN} "$@"\n')
    path.chmod(0o755)
    return str(path)


def speech_reply():
    with urllib.request.urlopen("http://127.0.0.1:28801/generateAudio?text=x", timeout=30) as r:
        return json.load(r)


def api_answers():
    try:
        with urllib.request.urlopen("http://127.0.0.1:28801/api", timeout=10) as r:
            return json.load(r)["message"] == "Api"
    except OSError:
        return False


def nested(depth):
    return "[" * depth + "]" * depth


def check_unreadable(app, reason):
    """The page's store load fails with the reason; the service answers 1001; all stays up."""
    kind, message = app.invoke("plugin:store|load", {"path": "settings.json"})
    assert kind == "error" and reason in message, (kind, message)
    wait_for(api_answers, timeout=30, what="the service")
    reply = speech_reply()
    assert reply["code"] == 1001 and reason in reply["message"], reply
    assert app.invoke("greet_you", {"name": "still here"})[0] == "ok"


@needs("server")
def test_settings_that_cannot_be_read(tmp_path):
    home = Home(tmp_path)
    store = home.app_data / "settings.json"
    store.mkdir(parents=True)  # a folder in its place from the start
    app = App(home)
    try:
        check_unreadable(app, "Is a directory (os error 21)")
        store.rmdir()
        store.symlink_to("settings.json")  # a link to itself
        check_unreadable(app, "Too many levels of symbolic links (os error 40)")
        store.unlink()
        store.write_text('{"qcloud":' + nested(1_000_000) + "}")
        check_unreadable(app, "is not a JSON object")
        # Repaired, the same store is read and written as usual.
        store.write_text('{"qcloud":{"secretId":"id"}}')
        kind, rid = app.invoke("plugin:store|load", {"path": "settings.json"})
        assert kind == "ok"
        assert speech_reply()["code"] == 1008
    finally:
        app.close()


@needs("server")
def test_settings_denied_or_failing_disk(tmp_path):
    home = Home(tmp_path)
    store = home.app_data / "settings.json"
    store.parent.mkdir(parents=True)
    store.write_text('{"qcloud":{"secretId":"id","secretKey":"key"}}')
    store.chmod(0)
    # Without the capabilities that let root past file modes, and with every read of the
    # settings file failing as on a broken disk.
    binary = wrapper(home, "tavori-unprivileged",
                     "setpriv --bounding-set=-dac_override,-dac_read_search --")
    app = App(home, env=home.env(LD_PRELOAD=SHIM, TAVORI_EIO_PATH=str(store)), binary=binary)
    try:
        check_unreadable(app, "Permission denied (os error 13)")
        store.chmod(0o600)
        check_unreadable(app, "Input/output error (os error 5)")
        # A store that could not be read is never written over.
        assert store.read_text() == '{"qcloud":{"secretId":"id","secretKey":"key"}}'
    finally:
        app.close()


class Flood:
    """Keeps `count` idle connections open to the service's port, from before the program
    starts: refused connections are tried again, closed ones opened again."""

    def __init__(self, count):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.count = count
        self.stop = threading.Event()
        self.open_now = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        sel = selectors.DefaultSelector()
        live = set()
        while not self.stop.is_set():
            while len(live) < self.count:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", 28801))
                sel.register(s, selectors.EVENT_READ)
                live.add(s)
            for key, _ in sel.select(0.01):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:  # refused (not listening yet) or closed by the service
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    live.discard(key.fileobj)
            self.open_now = len(live)
        for s in live:
            s.close()

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)


@needs("server")
def test_window_starts_and_api_answers_under_a_connection_flood(tmp_path):
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 4000:
        pytest.skip("this test needs 4,000 descriptors for its own connections")
    home = Home(tmp_path)
    flood = Flood(2000)
    app = None
    try:
        # The usual limit of 1,024 descriptors, which the program cannot raise.
        binary = wrapper(home, "tavori-limited", "prlimit --nofile=1024:1024 --")
        app = App(home, binary=binary)
        assert app.js("return document.title") == "Tavori"
        for _ in range(5):
            assert api_answers(), "no answer to /api under the flood"
        assert app.invoke("greet_you", {"name": "flood"})[0] == "ok"
        assert flood.open_now > 1000
    finally:
        flood.close()
        if app:
            app.close()
