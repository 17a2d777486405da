"""The local service beside the window: started on its own thread, reading APPLICATION."""
import json
import re
import socket
import subprocess
import time
import urllib.request

from conftest import App, Home, needs, wait_for

FAILURE = "服务器启动失败: "


@needs("server")
def test_port_taken_leaves_window_and_commands_working(tmp_path):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 28801))
    holder.listen()
    app = None
    try:
        app = App(Home(tmp_path))
        wait_for(lambda: app.stderr().count(FAILURE) >= 2, what="the failure line twice")
        lines = [l for l in app.stderr().splitlines() if l.startswith(FAILURE)]
        assert len(lines) == 2 and lines[0] == lines[1] and len(lines[0]) > len(FAILURE), lines
        assert app.invoke("greet_you", {"name": "port"})[0] == "ok"
        assert app.invoke("get_live_html", {"url": "http://127.0.0.1:9/"}) == ["error", "This failed!"]
        assert app.js("return document.title") == "Tavori"
    finally:
        if app:
            app.close()
        holder.close()


@needs("server")
def test_service_answers_beside_the_window(app):
    with urllib.request.urlopen("http://127.0.0.1:28801/api", timeout=5) as r:
        body = json.load(r)
    assert body["code"] == 0 and isinstance(body["timestamp"], int)
    assert app.invoke("greet_you", {"name": "svc"})[0] == "ok"
    assert FAILURE not in app.stderr()
    # Only the program holds the listener: its web processes inherited no descriptor of it.
    holders = subprocess.run(["ss", "-ltnpH", "sport = :28801"], capture_output=True, text=True).stdout
    assert re.findall(r'\("([^"]+)"', holders) == ["tavori"], holders


def speech_code():
    with urllib.request.urlopen("http://127.0.0.1:28801/generateAudio?text=hi", timeout=30) as r:
        return json.load(r)["code"]


@needs("server")
def test_page_settings_reach_the_next_speech_request(tmp_path):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    cloud = f"127.0.0.1:{closed.getsockname()[1]}"
    closed.close()  # the cloud stand-in refuses connections: generation fails
    home = Home(tmp_path)
    app = App(home, env=home.env(TAVORI_TTS_HOST=cloud))
    try:
        seen = []

        def listening():
            try:
                seen.append(speech_code())
                return seen[-1] == 1007
            except OSError as e:
                seen.append(repr(e))
                return False
        try:
            wait_for(listening, timeout=30, what="the service, without credentials")
        except AssertionError:
            raise AssertionError(f"answers {seen[-3:]}; stderr {app.stderr()!r}")
        kind, rid = app.invoke("plugin:store|load", {"path": "settings.json"})
        app.invoke("plugin:store|set", {"rid": rid, "key": "qcloud", "value": {"secretId": 1}})
        assert speech_code() == 1008  # seen at once: not texts
        app.invoke("plugin:store|set", {"rid": rid, "key": "qcloud",
                                        "value": {"secretId": "id", "secretKey": "key"}})
        assert speech_code() == 1006  # credentials taken; the unreachable cloud fails the clip
        app.invoke("plugin:store|delete", {"rid": rid, "key": "qcloud"})
        assert speech_code() == 1007
    finally:
        app.close()
