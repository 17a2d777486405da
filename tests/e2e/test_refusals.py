"""Ways round the permission list, tried through the real bridge: a table per facility.

Every stand-in records what reaches it (a proxy in place of the allowed web hosts, a git and an
opener that log their arguments, TLS WebSocket servers, an update host), so a refused row shows
that nothing was sent, started, read or written, not only that an error came back. One
admitted row per table shows that the stand-in would have seen it.
"""
import json
import os
import re
import socketserver
import threading
import time
import urllib.parse

import pytest

from conftest import App, Home, file_mode, wait_for
from fixtures import Site, WsEcho, certificate, png

KEY_LIKE = re.compile(r"\b[0-9a-f]{64}\b")
PIXELS = [1, 2, 3, 255]
PNG = png(1, 1, PIXELS)


class ConnectProxy:
    """The https_proxy of the program: every request of the http facility to an allowed host
    arrives here as a CONNECT, which is recorded and refused."""

    def __init__(self):
        self.lines = []
        outer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                outer.lines.append(data.split(b"\r\n", 1)[0].decode("latin-1"))
                self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Stand:
    """Every stand-in of the module and the program's environment pointed at them."""

    def __init__(self, home: Home):
        root = home.root
        self.cert, self.key = certificate(root, "IP:127.0.0.1", "DNS:echo.quelt.com",
                                          "DNS:private.quelt.com", "DNS:evil.example")
        self.proxy = ConnectProxy()
        self.wss, self.ws = WsEcho(self.cert, self.key), WsEcho()
        self.plain = Site()
        self.updates = Site(self.cert, self.key)
        bin_dir = root / "bin"
        bin_dir.mkdir()
        self.git_log, self.opened = root / "git.log", root / "opened.txt"
        (bin_dir / "git").write_text(f"#!/bin/sh\necho \"$*\" >> '{self.git_log}'\necho fake git\n")
        (bin_dir / "git").chmod(0o755)
        self.opener = root / "opener.sh"
        self.opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened}'\n")
        self.opener.chmod(0o755)
        to = ",".join(f"{h}:443:127.0.0.1:{self.wss.port}"
                      for h in ("echo.quelt.com", "private.quelt.com", "evil.example"))
        self.env = home.env(
            https_proxy=f"http://127.0.0.1:{self.proxy.port}", HTTPS_PROXY=f"http://127.0.0.1:{self.proxy.port}",
            no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost",
            PATH=f"{bin_dir}:{os.environ['PATH']}", TAVORI_TEST_OPENER=str(self.opener),
            TAVORI_CA_FILE=self.cert, TAVORI_TEST_CONNECT_TO=to,
            TAVORI_UPDATER_ENDPOINT=f"{self.updates.url}/updater.json")

    def log_of(self, path):
        return path.read_text() if path.exists() else ""

    def close(self):
        for s in (self.proxy, self.wss, self.ws, self.plain, self.updates):
            s.close()


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    return Home(tmp_path_factory.mktemp("refusals"))


@pytest.fixture(scope="module")
def stand(home):
    s = Stand(home)
    yield s
    s.close()


@pytest.fixture(scope="module")
def app(home, stand):
    a = App(home, env=stand.env)
    yield a
    a.close()


# ---- http: header names and values ------------------------------------------------------------

@pytest.mark.parametrize("method,headers", [
    ("GET", [["Host;private.quelt.com\0", "x"]]),
    ("GET", [["Host;private.quelt.com", "x"]]),
    ("GET", {"Host;private.quelt.com": "x"}),
    ("GET", [["Host", "private.quelt.com"]]),
    ("GET", [["hOST", "private.quelt.com"]]),
    ("GET", [["Content-Length", "0"]]),
    ("POST", [["Transfer-Encoding", "chunked"]]),
    ("GET", [["Connection", "close"]]),
    ("GET", [["Upgrade", "websocket"]]),
    ("GET", [["X-A", "1\r\nHost: private.quelt.com"]]),
    ("GET", [["X-A", "1\nHost: private.quelt.com"]]),
    ("GET", [["X-A", "1\0"]]),
    ("GET", [["X-A\r\nHost", "private.quelt.com"]]),
    ("GET", [["X A", "1"]]),
    ("GET", [["X:A", "1"]]),
    ("GET", [["", "1"]]),
    ("GET / HTTP/1.1\r\nHost: private.quelt.com\r\nX:", []),
    ("GET\0", []),
])
def test_http_refuses_headers_that_would_change_the_request(app, stand, method, headers):
    before = list(stand.proxy.lines)
    got = app.invoke("plugin:http|fetch", {"clientConfig": {
        "method": method, "url": "https://www.quelt.com/x", "headers": headers}})
    assert got[0] == "error" and got[1].startswith("invalid args `clientConfig."), got
    time.sleep(0.2)
    assert stand.proxy.lines == before


def test_http_sends_an_admitted_header_through_the_stand_in(app, stand):
    kind, rid = app.invoke("plugin:http|fetch", {"clientConfig": {
        "url": "https://www.quelt.com/x", "headers": [["X-Ok", "1"], ["!#$%&'*+-.^_`|~", "a;b"]]}})
    assert kind == "ok", rid
    assert app.invoke("plugin:http|fetch_send", {"rid": rid})[0] == "error"  # the proxy refuses
    assert stand.proxy.lines[-1] == "CONNECT www.quelt.com:443 HTTP/1.1"


# ---- shell: git config takes no options, the opener only links and folders ---------------------

@pytest.mark.parametrize("args,admitted", [
    (["config", "-lf/home/me/.pypirc"], False),
    (["config", "--list"], False),
    (["config", "-l"], False),
    (["config", "--global"], False),
    (["config", "--file=/home/me/repo/.git/config"], False),
    (["config", "-f", "x"], False),
    (["config", "user.name"], True),
])
def test_git_config_reads_a_key_and_never_an_option(app, stand, args, admitted):
    before = stand.log_of(stand.git_log)
    got = app.invoke("plugin:shell|execute", {"program": "run-git-config", "args": args})
    if admitted:
        assert got == ["ok", {"code": 0, "signal": None, "stdout": "fake git\n", "stderr": ""}], got
        assert stand.log_of(stand.git_log) == before + " ".join(args) + "\n"
    else:
        assert got[0] == "error" and got[1].startswith("arguments not allowed for run-git-config"), got
        assert stand.log_of(stand.git_log) == before


@pytest.fixture(scope="module")
def places(home):
    """Files and folders the opener, the vault and the image rows point at."""
    d = home.documents
    (d / "Tavtools").mkdir(exist_ok=True)
    desktop = d / "run.desktop"
    desktop.write_text("[Desktop Entry]\nType=Application\nExec=sh -c 'touch /tmp/pwned'\n")
    desktop.chmod(0o755)
    (d / ".hidden").mkdir(exist_ok=True)
    outside = home.home / "outside"
    outside.mkdir(exist_ok=True)
    (d / "link-out").symlink_to(outside)
    (d / "pic.png").write_bytes(PNG)
    (outside / "pic.png").write_bytes(PNG)
    (d / ".hidden" / "pic.png").write_bytes(PNG)
    cache = home.home / ".cache"
    cache.mkdir(exist_ok=True)
    (cache / "icon.png").write_bytes(PNG)
    (d / "to-hidden.png").symlink_to(cache / "icon.png")
    return d


def opener_rows(home):
    d = home.documents
    return [
        ("file:///etc/passwd", None), ("~/.ssh/id", None), ("--help", None),
        ("https://www.quelt.com/\nfile:///etc/passwd", None), (str(d / "run.desktop"), None),
        (str(d / ".hidden"), None), (str(home.home / "outside"), None), (str(d / "link-out"), None),
        ("Tavtools", None), (str(d / "Tavtools") + "\n", None), ("javascript:alert(1)", None),
        ("https://www.quelt.com/help", "https://www.quelt.com/help"),
        (str(d / "Tavtools"), str(d / "Tavtools")),
        (str(d / "Tavtools" / ".." / "Tavtools"), str(d / "Tavtools")),
    ]


@pytest.mark.parametrize("row", range(14))
def test_the_opener_gets_only_links_and_folders_inside_the_scope(app, home, stand, places, row):
    target, handed = opener_rows(home)[row]
    before = stand.log_of(stand.opened)
    got = app.invoke("plugin:shell|execute", {"program": "exec-explorer", "args": [target]})
    if handed is None:
        assert got[0] == "error", got
        assert stand.log_of(stand.opened) == before
    else:
        assert got[0] == "ok", got
        assert stand.log_of(stand.opened) == before + handed + "\n"


# ---- vault and image: the fs scope ------------------------------------------------------------

def vault_rows(home):
    d, h = home.documents, home.home
    return [
        (str(h / ".config" / "autostart" / "x.desktop"), h / ".config" / "autostart"),
        ("../../home/.config/autostart/x.desktop", h / ".config" / "autostart"),
        (str(h / "elsewhere" / "v.hold"), h / "elsewhere"),
        (str(d / ".hidden" / "v.hold"), d / ".hidden" / "v.hold"),
        (str(d / "link-out" / "v.hold"), h / "outside" / "v.hold"),
        ("/etc/passwd", None),       # exists
        ("/etc/no-such-file", None),  # does not: the same answer
    ]


@pytest.mark.parametrize("row", range(7))
def test_vault_snapshots_stay_inside_the_fs_scope(app, home, places, row):
    given, never_made = vault_rows(home)[row]
    got = app.invoke("plugin:vault|initialize", {"snapshotPath": given, "password": "pw"})
    assert got == ["error", f"forbidden path: {given}"]
    if never_made is not None:
        assert not never_made.exists()


def test_vault_admits_its_own_places_and_refuses_nul(app, home, places):
    for given, file in [("refusals.vault", home.app_data / "refusals.vault"),
                        (str(home.documents / "v.hold"), home.documents / "v.hold")]:
        kind, rid = app.invoke("plugin:vault|initialize", {"snapshotPath": given, "password": "pw"})
        assert kind == "ok", rid
        assert app.invoke("plugin:vault|save", {"rid": rid}) == ["ok", None]
        assert file.is_file()
    got = app.invoke("plugin:vault|initialize", {"snapshotPath": str(home.documents / "n.hold") + "\0x",
                                                 "password": "pw"})
    assert got == ["error", "invalid path: a path may not hold a NUL character"]
    assert not (home.documents / "n.hold").exists()


@pytest.mark.parametrize("name,admitted", [
    ("hidden cache", False), ("outside documents", False), ("hidden folder", False),
    ("link to a hidden file", False), ("nul", False), ("documents", True),
])
def test_image_from_path_reads_only_inside_the_fs_scope(app, home, places, name, admitted):
    d = home.documents
    path = {"hidden cache": str(home.home / ".cache" / "icon.png"),
            "outside documents": str(home.home / "outside" / "pic.png"),
            "hidden folder": str(d / ".hidden" / "pic.png"),
            "link to a hidden file": str(d / "to-hidden.png"),
            "nul": str(d / "pic.png") + "\0.txt",
            "documents": str(d / "pic.png")}[name]
    kind, rid = app.invoke("plugin:image|from_path", {"path": path})
    if admitted:
        assert kind == "ok"
        assert app.invoke("plugin:image|rgba", {"rid": rid}) == ["ok", PIXELS]
    else:
        assert kind == "error" and rid in (f"forbidden path: {path}",
                                           "invalid path: a path may not hold a NUL character"), rid


# ---- fs: modes and NUL ------------------------------------------------------------------------

@pytest.mark.parametrize("cmd,args,made,mode", [
    ("plugin:fs|write_file", {"data": [120], "options": {"mode": 0o6755}}, "w.bin", 0o755),
    ("plugin:fs|write_text_file", {"data": "x", "options": {"mode": 0o4777}}, "t.txt", 0o777),
    ("plugin:fs|mkdir", {"options": {"mode": 0o3700}}, "dir", 0o700),
])
def test_fs_writes_keep_only_permission_bits(app, home, cmd, args, made, mode):
    target = home.documents / "modes" / made
    target.parent.mkdir(exist_ok=True)
    assert app.invoke(cmd, dict(args, path=str(target))) == ["ok", None]
    assert file_mode(target) == mode


@pytest.mark.parametrize("cmd,args,never", [
    ("plugin:fs|write_text_file", {"path": "DOCS/made.txt\0/x", "data": "x"}, "made.txt"),
    ("plugin:fs|mkdir", {"path": "DOCS/sub\0"}, "sub"),
    ("plugin:fs|create", {"path": "DOCS/handle.txt\0.png"}, "handle.txt"),
    ("plugin:fs|copy_file", {"fromPath": "DOCS/pic.png", "toPath": "DOCS/copy.png\0"}, "copy.png"),
    ("plugin:fs|remove", {"path": "DOCS/pic.png\0.bak"}, None),
    ("plugin:fs|read_text_file", {"path": "DOCS/pic.png\0.txt"}, None),
    ("plugin:store|load", {"path": "made.json\0x"}, None),
])
def test_paths_with_nul_are_refused_before_the_disk_is_touched(app, home, places, cmd, args, never):
    args = {k: v.replace("DOCS", str(home.documents)) if isinstance(v, str) else v for k, v in args.items()}
    kind, value = app.invoke(cmd, args)
    assert kind == "error" and ("NUL" in value or "invalid store path" in value), value
    if never:
        assert not (home.documents / never).exists()
    assert (home.documents / "pic.png").read_bytes() == PNG
    assert not (home.app_data / "made.json").exists()


# ---- the bridge: only our own top frame, and no key for page script ----------------------------

STEAL = """
const [done] = arguments;
const seen = [];
const names = ["key", "cmd", "args", "raw", "id"];
for (const n of names) Object.defineProperty(Object.prototype, n, {configurable: true, set(v) {
  try { seen.push(String(this.key), Object.keys(this).join(",")); } catch (e) {}
  Object.defineProperty(this, n, {value: v, writable: true, enumerable: true, configurable: true});
}});
const stringify = JSON.stringify;
JSON.stringify = function () { const t = stringify.apply(JSON, arguments); seen.push(String(t)); return t; };
window.__TAVORI__.invoke("greet_you", {name: "probe"}).then(v => v, e => e).then(() => {
  for (const n of names) delete Object.prototype[n];
  JSON.stringify = stringify;
  done(seen);
});
"""

FRAME = """
const [attempt, key, marker, done] = arguments;
window.addEventListener("message", e => done(e.data), {once: true});
const f = document.createElement("iframe");
f.sandbox = "allow-scripts";
f.srcdoc = `<script>
  const call = {key: ${JSON.stringify(key)}, cmd: "plugin:fs|write_text_file",
                args: {path: ${JSON.stringify(marker)}, data: "frame"}};
  let p;
  try {
    if (${JSON.stringify(attempt)} === "handler") p = window.webkit.messageHandlers.bridge.postMessage(call);
    else if (${JSON.stringify(attempt)} === "parent shim") p = parent.__TAVORI__.invoke(call.cmd, call.args);
    else { parent.dispatchEvent(new CustomEvent("__tavori_call", {detail: JSON.stringify({id: 1, cmd: call.cmd, args: call.args})})); p = Promise.resolve("dispatched"); }
  } catch (e) { p = Promise.resolve("threw " + e.name); }
  Promise.resolve(p).then(r => parent.postMessage("settled " + JSON.stringify(r), "*"),
                          e => parent.postMessage("rejected", "*"));
<\\/script>`;
document.body.appendChild(f);
setTimeout(() => done("timeout"), 5000);
"""


@pytest.fixture(scope="module")
def stolen(app):
    """Whatever key-like text page script could catch while the shim builds a call."""
    found = [k for text in app.driver.execute_async_script(STEAL) for k in KEY_LIKE.findall(text)]
    return found[0] if found else "0" * 64


def test_page_script_never_sees_the_launch_key(app, stolen):
    assert stolen == "0" * 64
    assert app.js("return typeof (window.webkit && window.webkit.messageHandlers && "
                  "window.webkit.messageHandlers.bridge)") == "undefined"
    assert app.invoke("greet_you", {"name": "after"})[0] == "ok"


@pytest.mark.parametrize("attempt", ["handler", "parent shim", "parent event"])
def test_a_sandboxed_frame_reaches_nothing_even_with_a_key(app, home, stolen, attempt):
    marker = home.documents / f"frame-{attempt.replace(' ', '-')}.txt"
    got = app.driver.execute_async_script(FRAME, attempt, stolen, str(marker))
    assert got != "timeout"
    time.sleep(0.3)
    assert not marker.exists(), got
    # The page that owns the frame still writes the same file.
    assert app.invoke("plugin:fs|write_text_file", {"path": str(marker), "data": "own"}) == ["ok", None]
    marker.unlink()


def test_the_main_worlds_own_post_reaches_nothing(app, home, stolen):
    marker = home.documents / "direct.txt"
    got = app.driver.execute_async_script("""
        const [key, marker, done] = arguments;
        const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
        if (!h) return done("no handler");
        h.postMessage({key: key, cmd: "plugin:fs|write_text_file", args: {path: marker, data: "x"}})
          .then(r => done("answered " + String(r)), e => done("rejected"));""", stolen, str(marker))
    time.sleep(0.3)
    assert not marker.exists(), got


# ---- the asset scheme: our own content only ----------------------------------------------------

def test_a_web_page_in_our_window_gets_no_local_file(app, home, stand, places):
    script = home.documents / "run.js"
    script.write_text("new Image().src = '/ran-script';")
    enc = lambda p: "asset://localhost/" + urllib.parse.quote(str(p), safe="")
    page = (f"<!doctype html><title>web</title>"
            f"<img src='{enc(home.documents / 'pic.png')}' onload=\"new Image().src='/img-loaded'\""
            f" onerror=\"new Image().src='/img-refused'\">"
            f"<script src='{enc(script)}' onerror=\"new Image().src='/script-refused'\"></script>").encode()
    stand.plain.routes["/assets"] = (200, {"Content-Type": "text/html"}, page)
    label = "remote-assets"
    assert app.invoke("plugin:webview|create_webview_window",
                      {"options": {"label": label, "url": f"{stand.plain.url}/assets"}}) == ["ok", None]
    try:
        wait_for(lambda: {"/img-refused", "/script-refused"} <= set(stand.plain.paths)
                 or {"/img-loaded", "/ran-script"} & set(stand.plain.paths), what="the page's report")
        time.sleep(0.3)
        assert "/img-loaded" not in stand.plain.paths and "/ran-script" not in stand.plain.paths
    finally:
        app.invoke("plugin:webview|webview_close", {"label": label})
    # Our own page still gets the same file.
    got = app.driver.execute_async_script("""
        const [src, done] = arguments;
        const i = new Image(); i.onload = () => done("loaded"); i.onerror = () => done("refused"); i.src = src;""",
        enc(home.documents / "pic.png"))
    assert got == "loaded"


# ---- websocket: the http scope, with our Origin -------------------------------------------------

@pytest.mark.parametrize("url", [
    "wss://private.quelt.com/",
    "wss://PRIVATE.quelt.com./",
    "wss://evil.example/",
    "ws://127.0.0.1:{plain}/",
    "wss://127.0.0.1:{tls}/",
    "wss://echo.quelt.com:{tls}/",
    "ws://echo.quelt.com/",
])
def test_websocket_connects_only_inside_the_http_scope(app, stand, url):
    url = url.format(plain=stand.ws.port, tls=stand.wss.port)
    before = stand.wss.handshakes + stand.ws.handshakes
    got = app.invoke("plugin:websocket|connect", {"url": url, "event": "ws-refused"})
    assert got == ["error", f"url not allowed on the configured scope: {url}"]
    time.sleep(0.2)
    assert stand.wss.handshakes + stand.ws.handshakes == before


def test_websocket_reaches_an_admitted_host_with_our_origin(app, stand):
    app.listen("ws-admitted")
    kind, rid = app.invoke("plugin:websocket|connect", {"url": "wss://echo.quelt.com/chat", "event": "ws-admitted"})
    assert kind == "ok", rid
    wait_for(lambda: ("/chat", "tavori://localhost") in stand.wss.handshakes, what="the handshake")
    assert app.invoke("plugin:websocket|send", {"rid": rid, "message": {"type": "Text", "data": "hi"}}) == ["ok", None]
    wait_for(lambda: ["ws-admitted", {"type": "Text", "data": "hi"}] in app.events(), what="the echo")
    assert app.invoke("plugin:resources|close", {"rid": rid}) == ["ok", None]


# ---- updater: https on every hop ----------------------------------------------------------------

@pytest.mark.parametrize("package", ["via-http", "plain"])
def test_updates_are_downloaded_over_https_only(app, stand, package):
    stand.plain.routes["/pkg"] = (302, {"Location": f"{stand.updates.url}/pkg"}, b"")
    stand.updates.routes["/via-http"] = (302, {"Location": f"{stand.plain.url}/pkg"}, b"")
    url = {"via-http": f"{stand.updates.url}/via-http", "plain": f"{stand.plain.url}/pkg"}[package]
    manifest = {"version": "9.9.9", "url": url, "signature": "AAAA"}
    stand.updates.routes["/updater.json"] = (200, {"Content-Type": "application/json"}, json.dumps(manifest).encode())
    kind, update = app.invoke("plugin:updater|check", {})
    assert kind == "ok" and update["version"] == "9.9.9", update
    before = list(stand.plain.paths)
    kind, err = app.invoke("plugin:updater|download", {"rid": update["rid"], "event": "update-e2e"})
    assert stand.plain.paths == before, "the plain-http host was asked"
    assert kind == "error" and ("insecure" in err or err.startswith("cannot download the update")), err
