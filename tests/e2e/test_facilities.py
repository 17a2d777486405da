"""The scoped facilities through the real bridge: one admitted and one refused call each."""
import os
import subprocess
import time

import pytest

from conftest import App, Home, wait_for, x11
from fixtures import Recorder


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    h = Home(tmp_path_factory.mktemp("facilities"))
    (h.home / ".gitconfig").write_text("[user]\n\tname = E2E Tester\n")
    opener = h.root / "opener.sh"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{h.root / 'opened.txt'}'\n")
    opener.chmod(0o700)
    return h


@pytest.fixture(scope="module")
def app(home):
    a = App(home, env=home.env(TAVORI_TEST_OPENER=str(home.root / "opener.sh")))
    yield a
    a.close()


def test_fs_inside_documents_and_not_outside(app, home):
    got = app.invoke("plugin:fs|write_text_file",
                     {"path": "Notes/lines.txt", "data": "一行\n", "options": {"baseDir": "Document"}})
    assert got[0] == "error"  # no such folder yet (the page makes only Tavtools/Data/txt)
    assert app.invoke("plugin:fs|mkdir", {"path": str(home.documents / "Notes")}) == ["ok", None]
    assert app.invoke("plugin:fs|write_text_file",
                      {"path": "Notes/lines.txt", "data": "一行\n", "options": {"baseDir": "Document"}}) == ["ok", None]
    assert (home.documents / "Notes" / "lines.txt").read_text() == "一行\n"
    assert app.invoke("plugin:fs|read_file", {"path": str(home.documents / "Notes" / "lines.txt")}) == \
        ["ok", list("一行\n".encode())]
    assert app.invoke("plugin:fs|read_text_file", {"path": "/etc/passwd"}) == ["error", "forbidden path: /etc/passwd"]
    escape = str(home.documents / ".." / ".." / "outside.txt")
    assert app.invoke("plugin:fs|write_text_file", {"path": escape, "data": "x"}) == ["error", f"forbidden path: {escape}"]
    assert not (home.root / "outside.txt").exists()


def test_path_and_app(app, home):
    assert app.invoke("plugin:path|resolve_directory", {"directory": "Document"}) == ["ok", str(home.documents)]
    assert app.invoke("plugin:path|join", {"paths": ["/a", "b", "../c"]}) == ["ok", "/a/c"]
    assert app.invoke("plugin:app|version") == ["ok", "1.2.3"]
    assert app.invoke("plugin:app|name") == ["ok", "Tavori"]
    assert app.invoke("plugin:app|identifier") == ["ok", "com.quelt.tavtools"]
    assert app.invoke("plugin:app|host_version")[0] == "ok"
    for cmd in ["plugin:app|app_hide", "plugin:app|default_window_icon", "plugin:path|home_dir"]:
        assert app.invoke(cmd) == ["error", f"{cmd} not allowed"]


def test_http_scope_is_checked_before_any_request(app):
    local = Recorder()
    try:
        for url in [local.url + "/x", "http://www.quelt.com/", "https://private.quelt.com/", "https://quelt.com/"]:
            got = app.invoke("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": url}})
            assert got == ["error", f"url not allowed on the configured scope: {url}"], got
        assert local.paths == []
        # Admitted (the host is outside this machine's reach): started, then cancelled and freed.
        kind, rid = app.invoke("plugin:http|fetch", {"clientConfig": {"url": "https://api.ipify.org/?format=json"}})
        assert kind == "ok" and isinstance(rid, int)
        assert app.invoke("plugin:http|fetch_cancel", {"rid": rid}) == ["ok", None]
        assert app.invoke("plugin:http|fetch_send", {"rid": rid})[0] == "error"
        assert app.invoke("plugin:resources|close", {"rid": rid}) == ["error", f"resource id {rid} is invalid"]
    finally:
        local.close()


def test_shell_execute_and_open(app, home):
    got = app.invoke("plugin:shell|execute", {"program": "run-git-config", "args": ["config", "user.name"]})
    assert got == ["ok", {"code": 0, "signal": None, "stdout": "E2E Tester\n", "stderr": ""}], got
    kind, err = app.invoke("plugin:shell|execute", {"program": "run-git-config", "args": ["config", "user name"]})
    assert kind == "error" and "arguments not allowed" in err
    kind, err = app.invoke("plugin:shell|execute", {"program": "exec-explorer", "args": [""]})
    assert kind == "error"
    kind, err = app.invoke("plugin:shell|execute", {"program": "sh", "args": ["-c", "id"]})
    assert kind == "error" and "program not allowed" in err
    assert app.invoke("plugin:shell|open", {"path": "https://www.quelt.com/help"}) == ["ok", None]
    got = app.invoke("plugin:shell|open", {"path": "file:///etc/passwd"})
    assert got == ["error", "only http, https, mailto and tel links can be opened: file:///etc/passwd"]
    opened = home.root / "opened.txt"
    wait_for(lambda: opened.exists() and "help" in opened.read_text(), what="the opener")
    time.sleep(0.3)
    assert opened.read_text() == "https://www.quelt.com/help\n"


def test_dialog_is_native_and_answers(app):
    app.js("""window.__dlg = null;
              window.__TAVORI__.invoke("plugin:dialog|ask", {message: "Go on?", title: "e2e-ask"})
                .then(v => window.__dlg = ["ok", v], e => window.__dlg = ["error", e]);""")
    wait_for(lambda: x11("xdotool", "search", "--onlyvisible", "--name", "^e2e-ask$").split(), what="the dialog")
    # It is modal to the window: the page's window stays behind it until it is answered.
    def answer():
        for i in x11("xdotool", "search", "--onlyvisible", "--name", "^e2e-ask$").split():
            subprocess.run(["xdotool", "windowfocus", "--sync", i], timeout=20, capture_output=True)
            subprocess.run(["xdotool", "key", "Escape"], timeout=20, capture_output=True)
        return app.js("return window.__dlg")
    got = wait_for(answer, step=0.5, what="the answer")
    assert got == ["ok", False]
    got = app.invoke("plugin:dialog|message", {"title": "no text"})
    assert got == ["error", "invalid args `message` for command `message`: expected a string"]
    assert app.invoke("plugin:dialog|nope") == ["error", "plugin:dialog|nope not allowed"]


def test_log_is_granted_and_reaches_the_log(app, home):
    assert app.invoke("plugin:log|log", {"level": 3, "message": "facilities e2e"}) == ["ok", None]
    wait_for(lambda: home.log_file.exists() and "facilities e2e" in home.log_file.read_text(), what="the log line")


def test_a_foreign_frame_reaches_no_facility(app, home):
    (home.documents / "secret.txt").write_text("s")
    got = app.driver.execute_async_script("""
        const [path, done] = arguments;
        window.addEventListener("message", e => done(e.data), {once: true});
        const f = document.createElement("iframe");
        f.sandbox = "allow-scripts";
        f.srcdoc = `<script>
          let p;
          try { p = window.webkit.messageHandlers.bridge.postMessage(
                  {key: "guess", cmd: "plugin:fs|read_text_file", args: {path: ${JSON.stringify(path)}}}); }
          catch (e) { p = Promise.resolve("no handler"); }
          p.then(r => parent.postMessage(typeof window.__TAVORI__ + " " + JSON.stringify(r), "*"),
                 e => parent.postMessage("rejected", "*"));
        <\\/script>`;
        document.body.appendChild(f);""", str(home.documents / "secret.txt"))
    assert got.startswith("undefined ") and '"s"' not in got, got
    # The application's own page reads the same file.
    assert app.invoke("plugin:fs|read_text_file", {"path": str(home.documents / "secret.txt")}) == ["ok", "s"]
