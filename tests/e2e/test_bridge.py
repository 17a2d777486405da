"""The window, the command table and the host's facilities, seen from the page."""
import json
import re
import time
from pathlib import Path

import pytest

from conftest import BIN, App, Home, file_mode, tavori_windows, wait_for, x11
from fixtures import Recorder


# One program for the whole file: the tests use their own events, keys and names.
@pytest.fixture(scope="module")
def shared_home(tmp_path_factory):
    return Home(tmp_path_factory.mktemp("bridge"))


@pytest.fixture(scope="module")
def app(shared_home):
    a = App(shared_home)
    yield a
    a.close()


@pytest.fixture
def home(shared_home):
    return shared_home


def test_window_opens_once_centred_with_fixed_size(app):
    windows = wait_for(tavori_windows, what="the window")
    assert len(windows) == 1
    info = x11("xwininfo", "-id", windows[0])
    assert re.search(r"Width: 1024\b", info) and re.search(r"Height: 696\b", info)
    x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    screen = re.search(r"dimensions:\s+(\d+)x(\d+)", x11("xdpyinfo"))
    assert abs(x + 512 - int(screen.group(1)) // 2) <= 1 and abs(y + 348 - int(screen.group(2)) // 2) <= 1
    hints = x11("xprop", "-id", windows[0], "WM_NORMAL_HINTS")
    assert "minimum size: 1024 by 696" in hints and "maximum size: 1024 by 696" in hints
    assert app.js("return document.title") == "Tavori"
    assert app.js("return location.href").startswith("tavori://localhost/index.html")


@pytest.mark.parametrize("name", ["张三", "", "a \"quoted\" name"])
def test_greet_you_answers_with_its_greeting(app, name):
    kind, value = app.invoke("greet_you", {"name": name})
    assert kind == "ok"
    assert value.startswith(f"Hello, {name}! You've been greeted from ") and value.endswith("!")
    wait_for(lambda: f"调用了greet_you {name}\n" in app.stdout(), what="the console line")


def test_names_outside_the_table_are_unknown(app):
    before = len(app.stdout())
    for cmd in ["Greet_you", "greet_you ", " greet_you", "get_live_htm", "GET_LIVE_HTML", "nope"]:
        kind, value = app.invoke(cmd, {"name": "x", "url": "x"})
        assert kind == "error" and isinstance(value, str)
        assert f"command {cmd} not found" == value
    time.sleep(0.3)
    assert "调用了" not in app.stdout()[before:]


def test_argument_errors_name_the_command_and_key_and_run_nothing(app):
    before = len(app.stdout())
    cases = [
        ("greet_you", {}, None, "name"),
        ("greet_you", {"name": 5}, None, "name"),
        ("greet_you", {"name": None}, None, "name"),
        ("greet_you", None, [104, 105], "name"),
        ("get_live_html", {}, None, "url"),
        ("get_live_html", {"url": 1}, None, "url"),
        ("get_live_html", {"url": ["http://x"]}, None, "url"),
        ("get_live_html", None, [1], "url"),
    ]
    for cmd, args, raw, key in cases:
        kind, value = app.invoke(cmd, args, raw=raw)
        assert kind == "error", (cmd, args, raw)
        assert isinstance(value, str) and f"`{cmd}`" in value and f"`{key}`" in value, value
    time.sleep(0.3)
    assert "调用了" not in app.stdout()[before:]


def test_get_live_html_failure_is_the_commands_error_text(app):
    closed = Recorder()
    url = f"{closed.url}/123"
    closed.close()  # nothing listens there now
    kind, value = app.invoke("get_live_html", {"url": url})
    assert (kind, value) == ("error", "This failed!")
    wait_for(lambda: f"调用了get_live_html {url}\n" in app.stdout(), what="the console line")


def test_store_written_through_private_and_whole(app, home):
    kind, rid = app.invoke("plugin:store|load", {"path": "settings.json"})
    assert kind == "ok"
    qcloud = {"secretId": "id-1", "secretKey": "key-1"}
    assert app.invoke("plugin:store|set", {"rid": rid, "key": "qcloud", "value": qcloud}) == ["ok", None]
    assert app.invoke("plugin:store|set", {"rid": rid, "key": "liveCookie", "value": "a=b"}) == ["ok", None]
    path = home.app_data / "settings.json"
    # Answered as done means on disk: no separate save step.
    assert json.loads(path.read_text()) == {"qcloud": qcloud, "liveCookie": "a=b"}
    assert file_mode(path) == 0o600
    assert app.invoke("plugin:store|get", {"rid": rid, "key": "qcloud"}) == ["ok", [qcloud, True]]
    assert app.invoke("plugin:store|get", {"rid": rid, "key": "none"}) == ["ok", [None, False]]
    assert app.invoke("plugin:store|keys", {"rid": rid}) == ["ok", ["qcloud", "liveCookie"]]
    assert app.invoke("plugin:store|delete", {"rid": rid, "key": "liveCookie"}) == ["ok", True]
    assert json.loads(path.read_text()) == {"qcloud": qcloud}
    assert app.invoke("plugin:store|get_store", {"path": "other.json"}) == ["ok", None]
    assert [p.name for p in home.app_data.iterdir() if "tmp" in p.name] == []
    for bad in ["../escape.json", "/tmp/abs.json", "a/../../b.json", ""]:
        kind, value = app.invoke("plugin:store|load", {"path": bad})
        assert kind == "error" and "invalid store path" in value
    assert not (home.root / "data" / "escape.json").exists()


def test_log_records_reach_file_and_page_never_stdout(app, home):
    app.listen("log://log")
    for level, name in [(1, "TRACE"), (2, "DEBUG"), (3, "INFO"), (4, "WARN"), (5, "ERROR")]:
        assert app.invoke("plugin:log|log", {"level": level, "message": f"page says {name}"}) == ["ok", None]
    line = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[webview\]\[(TRACE|DEBUG|INFO|WARN|ERROR)\] page says \1$")
    page_says = lambda: [e for e in app.events() if e[0] == "log://log" and "page says" in e[1]["message"]]
    events = wait_for(lambda: page_says() if len(page_says()) >= 5 else None, what="five log events")
    assert [e[1]["level"] for e in events] == [1, 2, 3, 4, 5]
    assert all(line.match(e[1]["message"]) for e in events), events
    lines = [l for l in home.log_file.read_text().splitlines() if "page says" in l]
    assert len(lines) == 5 and all(line.match(l) for l in lines), lines
    assert "page says" not in app.stdout()


def test_events_between_page_and_host(app):
    app.listen("ping")
    assert app.invoke("plugin:event|emit", {"event": "ping", "payload": {"n": 1}}) == ["ok", None]
    assert app.invoke("plugin:event|emit_to", {"target": "main", "event": "ping", "payload": [2]}) == ["ok", None]
    assert app.invoke("plugin:event|emit_to", {"target": "other", "event": "ping", "payload": 3}) == ["ok", None]
    pings = lambda: [e for e in app.events() if e[0] == "ping"]
    wait_for(lambda: len(pings()) >= 2, what="two events")
    time.sleep(0.3)
    assert pings() == [["ping", {"n": 1}], ["ping", [2]]]
    # After unlisten the page gets nothing more.
    got = app.driver.execute_async_script("""
        const done = arguments[0]; const seen = [];
        window.__TAVORI__.listen("pong", e => seen.push(e.payload)).then(async un => {
          await window.__TAVORI__.invoke("plugin:event|emit", {event: "pong", payload: 1});
          await new Promise(r => setTimeout(r, 200));
          await un();
          await window.__TAVORI__.invoke("plugin:event|emit", {event: "pong", payload: 2});
          await new Promise(r => setTimeout(r, 200));
          done(seen);
        });""")
    assert got == [1]


def test_facility_commands_outside_the_list_are_refused(app):
    for cmd in ["plugin:fs|watch", "plugin:shell|spawn", "plugin:window|set_theme", "plugin:nope|x",
                "plugin:store|nope", "plugin:store"]:
        kind, value = app.invoke(cmd, {})
        assert kind == "error" and value == f"{cmd} not allowed", (cmd, value)


def test_only_our_own_top_frame_reaches_the_bridge(app, home):
    remote = Recorder()
    try:
        # The page's own script finds no message handler to post to: nothing runs.
        got = app.driver.execute_async_script("""
            const done = arguments[0];
            try {
              window.webkit.messageHandlers.bridge.postMessage({cmd: "greet_you", args: {name: "no-key"}})
                .then(r => done(r === undefined ? "undefined" : JSON.stringify(r)), e => done("rejected " + e));
            } catch (e) { done("no handler"); }""")
        assert got == "no handler"
        # A cross-origin (sandboxed) frame: no shim, and its messages are refused.
        got = app.driver.execute_async_script("""
            const done = arguments[0];
            window.addEventListener("message", e => done(e.data), {once: true});
            const f = document.createElement("iframe");
            f.sandbox = "allow-scripts";
            f.srcdoc = `<script>
              const has = typeof window.__TAVORI__;
              let p;
              try { p = window.webkit.messageHandlers.bridge.postMessage({key: "guess", cmd: "greet_you", args: {name: "frame"}}); }
              catch (e) { p = Promise.resolve("no handler"); }
              p.then(r => parent.postMessage(has + " " + String(r), "*"), e => parent.postMessage(has + " rejected", "*"));
            <\\/script>`;
            document.body.appendChild(f);""")
        assert got.startswith("undefined ") and "Hello" not in got, got
        # Remote frames and navigations away from our content never load.
        app.js(f"const f = document.createElement('iframe'); f.src = '{remote.url}/frame'; document.body.appendChild(f);")
        app.js(f"window.open('{remote.url}/popup')")
        app.js(f"location.href = '{remote.url}/top'")
        time.sleep(1.5)
        assert remote.paths == []
        assert app.js("return location.href").startswith("tavori://localhost/index.html")
        assert app.invoke("greet_you", {"name": "still"})[0] == "ok"
        out = app.stdout()
        assert "no-key" not in out and "frame" not in out and "remote-page" not in out
        # The host's own records of the refusals reach the log file, never standard output.
        refused = [l for l in home.log_file.read_text().splitlines() if "[host][WARN] refused to load" in l]
        assert any(l.endswith(f"{remote.url}/top") for l in refused), refused
        assert "refused to load" not in out
    finally:
        remote.close()


def test_automation_stays_off_without_the_flag(tmp_path):
    started = time.monotonic()
    with pytest.raises(Exception):
        App(Home(tmp_path), args=())
    assert time.monotonic() - started < 60


def test_asset_scheme_serves_local_files_within_its_scope(app, home):
    doc = home.documents / "笔记 1.txt"
    doc.write_text("local words")
    hidden = home.home / ".secret" / "key.txt"
    hidden.parent.mkdir(exist_ok=True)
    hidden.write_text("secret")
    link = home.documents / "link.txt"
    link.symlink_to(hidden)

    def fetch(path):
        return app.driver.execute_async_script("""
            const [path, done] = arguments;
            fetch("asset://localhost/" + encodeURIComponent(path))
              .then(async r => done([r.status, await r.text()]), e => done([0, String(e)]));""", str(path))

    assert fetch(doc) == [200, "local words"]
    assert fetch(hidden)[0] == 403  # "**" does not reach into hidden folders
    assert fetch(link)[0] == 403    # nor does a link that points there
    assert fetch(home.documents / "missing.txt")[0] == 404


def test_answers_of_our_schemes_tell_the_page_their_content_type(app, home):
    dist = Path(BIN).parent / "dist"
    entry = "/" + str(next(dist.glob("static/entry/*.js")).relative_to(dist))
    font = "/" + str(next(dist.glob("static/ttf/*.ttf")).relative_to(dist))
    doc = home.documents / "words.txt"
    doc.write_text("local words")
    got = app.driver.execute_async_script("""
        const [urls, done] = arguments;
        Promise.all(urls.map(u => fetch(u).then(r => [r.status, r.headers.get("content-type")])))
          .then(done, e => done(String(e)));""",
        ["/index.html", entry, font, "/favicon.ico", "asset://localhost/" + str(doc).replace("/", "%2F")])
    assert got == [[200, "text/html"], [200, "text/javascript"], [200, "application/font-sfnt"],
                   [200, "image/vnd.microsoft.icon"], [200, "text/plain"]], got


def test_identity_queries_answer_from_the_configuration(app):
    assert app.invoke("plugin:app|name") == ["ok", "Tavori"]
    assert app.invoke("plugin:app|version") == ["ok", "1.2.3"]
    assert app.invoke("plugin:app|identifier") == ["ok", "com.quelt.tavtools"]
    kind, version = app.invoke("plugin:app|host_version")
    assert kind == "ok" and version.startswith("webkit2gtk ")
