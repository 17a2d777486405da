"""get_live_html through the bridge against a local stand-in of the live site."""
import http.server
import threading
import time

import pytest

from conftest import App, Home, needs

ROOM = r'{\"id_str\":\"7380112233\",\"status\":2,\"title\":\"深夜\",\"owner\":{\"nickname\":\"小明\"}}'
UNIQUE_ID = "7381234567890123456"
PAGE = ("<!DOCTYPE html><html><head><title>直播间</title></head><body>"
        r'<script>self.__pace_f.push([1,"{\"state\":{\"roomStore\":{\"roomInfo\":{\"room\":'
        + ROOM + r',\"toolbar_data\":{\"entrance\":[]}},\"user_unique_id\":\"' + UNIQUE_ID
        + r'\"}}}"])</script></body></html>')


class LiveSite:
    """Answers /room/<n>; /slow/<n> waits until `release` is set (two lookups in flight)."""

    def __init__(self):
        self.cookies = []
        self.arrived = threading.Semaphore(0)
        self.release = threading.Event()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.cookies.append(self.headers.get("Cookie"))
                if self.path.startswith("/slow/"):
                    site.arrived.release()
                    site.release.wait(20)
                body = PAGE.encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Set-Cookie", f"ttwid=tt{self.path.rsplit('/', 1)[-1]}; Path=/")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def site():
    s = LiveSite()
    yield s
    s.close()


LOOKUP = """
    const [url, done] = arguments;
    window.__TAVORI__.invoke("get_live_html", {url}).then(
      v => done(["ok", Object.keys(v), v]), e => done(["error", e]));"""


@needs("live")
def test_lookup_resolves_with_the_record_and_sends_the_stored_cookie(app, site):
    kind, rid = app.invoke("plugin:store|load", {"path": "settings.json"})
    app.invoke("plugin:store|set", {"rid": rid, "key": "liveCookie", "value": "sessionid=s1"})
    kind, keys, value = app.driver.execute_async_script(LOOKUP, f"{site.url}/room/1")
    assert kind == "ok"
    assert keys == ["room_info", "ttwid", "unique_id"]
    assert value["ttwid"] == "tt1" and value["unique_id"] == UNIQUE_ID
    assert value["room_info"].startswith('{"id_str":"7380112233"')
    assert site.cookies == ["sessionid=s1"]
    # The page's change of the setting is seen by the next lookup.
    app.invoke("plugin:store|delete", {"rid": rid, "key": "liveCookie"})
    assert app.driver.execute_async_script(LOOKUP, f"{site.url}/room/2")[0] == "ok"
    assert site.cookies == ["sessionid=s1", None]


@needs("live")
def test_two_lookups_in_flight_each_get_their_answer(app, site):
    app.driver.execute_script("""
        window.__lookups = {};
        for (const n of [1, 2])
          window.__TAVORI__.invoke("get_live_html", {url: arguments[0] + "/slow/" + n})
            .then(v => window.__lookups[n] = v.ttwid, e => window.__lookups[n] = "error " + e);""", site.url)
    # Both requests reach the site while neither has been answered: nothing holds one back.
    assert site.arrived.acquire(timeout=15) and site.arrived.acquire(timeout=15)
    assert app.invoke("greet_you", {"name": "meanwhile"})[0] == "ok"  # the window is not blocked
    site.release.set()
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and len(app.js("return window.__lookups")) < 2:
        time.sleep(0.05)
    assert app.js("return window.__lookups") == {"1": "tt1", "2": "tt2"}
