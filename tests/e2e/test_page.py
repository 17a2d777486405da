"""The page application in real use: the real window, the real service, stand-ins for the cloud
and the live site, the pointer on the tray. Screenshots go to SCREENSHOT_DIR when it is set."""
import asyncio
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import websockets
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import App, Home, needs, running_program, tavori_windows, wait_for, x11

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration" / "speech"))
from cloud_standin import CloudStandIn, make_wav  # noqa: E402

SHOTS = os.environ.get("SCREENSHOT_DIR")
# Under Xvfb WebKit's DMA-BUF renderer never reaches the screen: the X window stays blank
# (the page itself runs). Its fallback renderer shows what the user would see.
os.environ.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
LINES = ("Tavtools", "Data", "txt")
GBK_TEXT = "欢迎来到直播间\n大家好\n"


# The picture of an X window as the screen shows it (WebDriver's own screenshots can lag
# behind the page).
XSHOT = """
import sys, gi
gi.require_version("Gdk", "3.0"); gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11
w = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(sys.argv[2]))
x, y = w.get_origin()[1:]
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, x, y, w.get_width(), w.get_height()).savev(sys.argv[1], "png", [], [])
"""


def xshot(name, xid):
    if SHOTS:
        Path(SHOTS).mkdir(parents=True, exist_ok=True)
        subprocess.run(["/usr/bin/python3", "-c", XSHOT, str(Path(SHOTS) / f"window-{name}.png"), str(int(xid))],
                       check=True, timeout=20)


def shot(app, name, at=None):
    """Saves the main window's picture, scrolled to show the element `at` (a CSS selector)."""
    if at:
        app.js("document.querySelector(arguments[0])?.scrollIntoView({block: 'center'})", at)
    time.sleep(0.5)
    main = [w for w in tavori_windows() if "Width: 1024" in x11("xwininfo", "-id", w)]
    if main:
        xshot(name, main[0])


def find(app, css):
    return app.driver.find_element(By.CSS_SELECTOR, css)


def click(app, css):
    wait_for(lambda: app.js("return !!document.querySelector(arguments[0])", css), what=css)
    find(app, css).click()


def click_text(app, css, text):
    """Clicks the first element matching css whose text contains `text`."""
    def target():
        return app.js("""
            return [...document.querySelectorAll(arguments[0])].find(e => e.textContent.includes(arguments[1])) || null
        """, css, text)
    wait_for(target, what=f"{css} with {text}").click()


def text(app, css):
    return app.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : ''", css)


def wait_text(app, css, needle, timeout=30):
    return wait_for(lambda: needle in text(app, css) and text(app, css), timeout=timeout,
                    what=f"{needle!r} in {css} (now {text(app, css)!r})")


def tab(app, name):
    click(app, f'nav [data-tab="{name}"]')


def settings(home):
    path = home.app_data / "settings.json"
    return json.loads(path.read_text()) if path.exists() else {}


@pytest.fixture
def cloud(tmp_path):
    folder = tmp_path / "cloud"
    folder.mkdir()
    standin = CloudStandIn(str(folder))
    yield standin
    standin.close()


@needs("server")
def test_a_wrong_key_shows_the_clouds_error_after_one_request(tmp_path, cloud):
    home = Home(tmp_path / "h")
    app = App(home, env=home.env(TAVORI_TTS_HOST=cloud.host, TAVORI_CA_FILE=cloud.ca_file))
    try:
        wait_text(app, "main", "腾讯云密钥")
        find(app, 'input[autocomplete="off"]').send_keys("AKIDstandin")
        key = find(app, 'input[type="password"]')
        key.send_keys("wrong-secret")
        key.send_keys(Keys.ENTER)  # Enter saves
        wait_for(lambda: settings(home).get("qcloud") == {"secretId": "AKIDstandin", "secretKey": "wrong-secret"},
                 what="the keys on disk")
        assert "wrong-secret" not in app.js("return document.documentElement.outerHTML")
        find(app, 'textarea[placeholder="输入要朗读的文字"]').send_keys("欢迎来到直播间")
        click_text(app, "button", "生成并播放")
        status = wait_text(app, ".speech-status", "错误码 1005")
        assert "腾讯云拒绝了请求：signature mismatch" in status, status
        assert "检查 SecretId 和 SecretKey" in status, status
        shot(app, "speech-wrong-key")
        time.sleep(1.5)  # a second request would have come by now
        assert len(cloud.calls) == 1, cloud.calls

        # The right key: the clip comes back once and plays from that same answer.
        key = find(app, 'input[type="password"]')
        key.send_keys("standin-secret")
        key.send_keys(Keys.ENTER)
        wait_for(lambda: settings(home)["qcloud"]["secretKey"] == "standin-secret", what="the new key")
        click_text(app, "button", "生成并播放")
        status = wait_for(lambda: (lambda t: t if any(w in t for w in ("播放", "无法播放")) else None)(
            text(app, ".speech-status")), what="the clip", timeout=30)
        assert "错误码" not in status, status
        print("after the right key:", status)
        time.sleep(1)
        assert len(cloud.calls) == 2 and cloud.problems == ["signature mismatch"], cloud.problems

        # Random play: the service picks and renders the line; the page shows the one spoken.
        folder = home.documents.joinpath(*LINES)
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "开场.txt").write_text("[你好|大家好]，欢迎\n", encoding="utf-8")
        click_text(app, "button", "刷新")
        click_text(app, ".lines li button", "随机播放")
        status = wait_text(app, ".speech-status", "（来自「开场.txt」）：")
        assert len(cloud.calls) == 3
        spoken = json.loads(cloud.calls[-1]["raw"])["Text"]
        assert spoken in ("你好，欢迎", "大家好，欢迎") and status.endswith(spoken), status
    finally:
        app.close()


class ServicePlayer:
    """Holds 127.0.0.1:28801 in the program's place and records what the page sends."""

    def __init__(self):
        self.requests = []
        player = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                player.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
                if self.path.startswith("/api"):
                    body, kind = b'{"code":0,"message":"ok","timestamp":1}', "application/json"
                else:
                    body, kind = make_wav(), "audio/wav; charset=utf-8"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                if self.headers.get("Origin") == "tavori://localhost":
                    self.send_header("Access-Control-Allow-Origin", "tavori://localhost")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 28801), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_what_the_page_sends_with_its_fetch(tmp_path):
    player = ServicePlayer()
    app = None
    try:
        app = App(Home(tmp_path))
        wait_for(lambda: any(p.startswith("/api") for p, _ in player.requests), what="the start-up probe")
        find(app, 'textarea[placeholder="输入要朗读的文字"]').send_keys("你好")
        click_text(app, "button", "生成并播放")
        wait_for(lambda: any(p.startswith("/generateAudio") for p, _ in player.requests), what="the speech request")
        time.sleep(1)
        speech = [(p, h) for p, h in player.requests if p.startswith("/generateAudio")]
        assert len(speech) == 1, speech
        path, headers = speech[0]
        print("WebKit's speech request:", path, json.dumps(headers, ensure_ascii=False))
        # The service tells our own page from others by exactly this Origin.
        assert headers["origin"] == "tavori://localhost", headers
        assert headers["host"] == "127.0.0.1:28801"
        assert "text=%E4%BD%A0%E5%A5%BD" in path
        assert "错误码" not in text(app, ".speech-status")
        assert not app.js("return !!document.querySelector('.service-down')")
    finally:
        if app:
            app.close()
        player.close()


def test_a_taken_port_is_named_in_a_banner(tmp_path):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 28801))
    holder.listen()  # never answers, like a program that holds the port for something else
    app = None
    try:
        app = App(Home(tmp_path))
        banner = wait_text(app, ".service-down", "本地服务没有运行", timeout=20)
        assert "端口 28801" in banner and "重新启动 Tavori" in banner, banner
        shot(app, "service-down")
    finally:
        if app:
            app.close()
        holder.close()


async def relay_send(text):
    async with websockets.connect("ws://127.0.0.1:28801/ws") as ws:
        assert await ws.recv() == "pong"
        await ws.send(text)
        assert await ws.recv() == text  # the echo: the relay has passed it on


@needs("server")
def test_the_danmaku_overlay_stays_connected_past_the_idle_limit(app):
    app.driver.get("tavori://localhost/index.html#/barrage")
    wait_for(lambda: app.js("return document.querySelector('.barrage')?.dataset.link") == "open",
             what="the overlay's connection")
    states = set()
    sent = []
    started = time.monotonic()
    for at in (0, 45, 90):  # the relay drops a client silent for 36 s
        while time.monotonic() - started < at:
            states.add(app.js("return document.querySelector('.barrage').dataset.link"))
            time.sleep(1)
        sent.append(f"第{len(sent) + 1}条弹幕")
        asyncio.run(relay_send(json.dumps({"nickname": "观众", "content": sent[-1]}, ensure_ascii=False)))
    wait_for(lambda: app.js("return document.querySelectorAll('.list li').length") == 3, what="three comments")
    assert [t.split("：", 1)[1] for t in app.js("return [...document.querySelectorAll('.list li')].map(l => l.textContent)")] == sent
    assert states == {"open"}, states
    out = app.stdout()
    assert "超时断开" not in out, out[-2000:]
    assert out.count("WebSocket 连接已建立") == 1 + len(sent), out[-2000:]  # the overlay's one, and ours
    assert out.count("收到文本消息: ping") >= 5
    shot(app, "barrage")


def trayer():
    return subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                             "--width", "100", "--height", "24"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def menu_window():
    """Geometry (x, y, w, h) of the open popup menu: a mapped override-redirect window."""
    for m in re.finditer(r"^\s+(0x[0-9a-f]+) .*?\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$",
                         x11("xwininfo", "-root", "-children"), re.M):
        w, h = int(m.group(2)), int(m.group(3))
        if 60 < w < 400 and 30 < h < 200:
            info = x11("xwininfo", "-id", m.group(1))
            if "Map State: IsViewable" in info and "Override Redirect State: yes" in info:
                return int(m.group(4)), int(m.group(5)), w, h
    return None


def main_window_shown():
    """The main window is mapped (the tray icon's window carries the same name)."""
    return [w for w in tavori_windows() if "Width: 1024" in x11("xwininfo", "-id", w)]


def test_the_tray_brings_a_hidden_window_back_and_its_menu_quits(tmp_path):
    from test_tray import icon_geometry, xdo
    tray = trayer()
    app = None
    try:
        app = App(Home(tmp_path))
        wait_for(lambda: app.js("return document.documentElement.dataset.trayMenu") == "set", what="the page's menu")
        assert app.invoke("plugin:window|hide", {"label": "main"}) == ["ok", None]
        wait_for(lambda: not main_window_shown(), what="the window hidden")
        x, y, w, h = icon_geometry(1)
        xdo("mousemove", str(x + w // 2), str(y + h // 2))
        xdo("click", "1")
        wait_for(main_window_shown, what="the window back")
        assert app.invoke("plugin:window|is_visible", {"label": "main"}) == ["ok", True]

        # The right button opens the page's menu; 退出 ends the program.
        xdo("click", "3")
        mx, my, mw, mh = wait_for(menu_window, what="the tray menu")
        xdo("mousemove", str(mx + mw // 2), str(my + mh - 12))  # the last item: 退出
        xdo("click", "1")
        wait_for(lambda: not any(map(running_program, app.pids)), what="the program to end")
    finally:
        if app:
            app.close()
        tray.terminate()
        tray.wait(10)


def test_closing_the_main_window_ends_the_program_with_its_overlays(app):
    tab(app, "overlays")
    click(app, '[data-overlay="time"] button')
    wait_for(lambda: x11("xdotool", "search", "--onlyvisible", "--name", "^时间挂件$").split(), what="the overlay")
    # Opening it again brings the same window forward instead of failing.
    click(app, '[data-overlay="time"] button')
    time.sleep(0.5)
    assert len(x11("xdotool", "search", "--onlyvisible", "--name", "^时间挂件$").split()) == 1
    assert "无法打开" not in text(app, "main")
    shot(app, "overlays")
    # As the title bar's close button does; after the script has answered.
    app.js("setTimeout(() => window.__TAVORI__.invoke('plugin:window|close', {label: 'main'}), 100)")
    wait_for(lambda: not any(map(running_program, app.pids)), what="the program to end")
    assert not x11("xdotool", "search", "--onlyvisible", "--name", "^时间挂件$").split()


def test_a_gbk_lines_file_is_never_rewritten(tmp_path):
    home = Home(tmp_path)
    folder = home.documents.joinpath(*LINES)
    folder.mkdir(parents=True)
    gbk = folder / "旧台词.txt"
    gbk.write_bytes(GBK_TEXT.encode("gbk"))
    before = (gbk.read_bytes(), gbk.stat().st_ino, gbk.stat().st_mtime_ns)
    app = App(home)
    try:
        click_text(app, ".lines li a", "旧台词.txt")
        notice = wait_text(app, ".notice-inline", "不是 UTF-8 编码")

        assert "只读" in notice, notice
        box = find(app, ".editor textarea")
        assert box.get_attribute("readonly") is not None
        assert box.get_property("value") == GBK_TEXT
        box.send_keys("edited")
        assert not app.js("return [...document.querySelectorAll('button')].some(b => b.textContent.startsWith('保存「'))")
        click_text(app, ".lines li button", "随机播放")
        wait_text(app, ".speech-status", "不是 UTF-8 编码")
        shot(app, "lines-gbk", ".editor")
        time.sleep(1)
        assert (gbk.read_bytes(), gbk.stat().st_ino, gbk.stat().st_mtime_ns) == before
        # Converting is the user's explicit choice, and it writes the text it showed.
        click_text(app, "button", "转换为 UTF-8 保存")
        click_text(app, "button", "转换并保存")
        wait_for(lambda: gbk.read_bytes() == GBK_TEXT.encode("utf-8"), what="the converted file")
    finally:
        app.close()


def test_first_start_makes_the_lines_folder_and_offers_a_new_file(app):
    wait_text(app, ".empty", "这里还没有台词文件")
    folder = app.home.documents.joinpath(*LINES)
    assert folder.is_dir()
    assert not app.js("return !!document.querySelector('.notice.error')")
    shot(app, "speech", ".empty")
    click_text(app, ".empty button", "新建台词文件")
    find(app, 'input[placeholder^="新文件名"]').send_keys("开场白")
    click_text(app, "button", "创建")
    box = wait_for(lambda: app.js("return document.querySelector('.editor textarea')"), what="the editor")
    box.send_keys("大家好，欢迎来到直播间")
    click_text(app, "button", "保存「开场白.txt」")
    wait_for(lambda: (folder / "开场白.txt").exists()
             and (folder / "开场白.txt").read_text(encoding="utf-8") == "大家好，欢迎来到直播间", what="the new file")
    shot(app, "lines", ".editor")


@needs("live")
def test_an_empty_cookie_save_keeps_the_cookie(app):
    from test_live import LiveSite
    site = LiveSite()
    try:
        tab(app, "live")
        field = wait_for(lambda: app.js("return document.querySelector('input[type=password]')"), what="the field")
        field.send_keys("sessionid=s1; ttwid=old")
        click_text(app, "button", "保存 Cookie")
        wait_for(lambda: settings(app.home).get("liveCookie") == "sessionid=s1; ttwid=old", what="the cookie saved")
        click_text(app, "button", "保存 Cookie")  # the field is empty now
        wait_text(app, "main", "保持不变")
        time.sleep(0.5)
        assert settings(app.home).get("liveCookie") == "sessionid=s1; ttwid=old"
        shot(app, "live-cookie")

        url = find(app, 'input[placeholder="https://live.douyin.com/..."]')
        url.send_keys(f"{site.url}/room/1")
        click_text(app, "button", "读取")
        wait_text(app, ".facts", "深夜")
        assert site.cookies == ["sessionid=s1; ttwid=old"]
        assert "主播小明" in text(app, ".facts").replace("\n", "")
        shot(app, "live")
        # A page that is no live room: the old result goes, the words name the usual cause.
        url.clear()
        url.send_keys("http://127.0.0.1:9/room/2")
        click_text(app, "button", "读取")
        wait_text(app, "main", "Cookie 已过期")
        assert not app.js("return !!document.querySelector('.facts')")
        shot(app, "live-failed")
    finally:
        site.close()


def window_named(title):
    return wait_for(lambda: x11("xdotool", "search", "--onlyvisible", "--name", f"^{title}$").split(),
                    what=f"the window {title}")[0]


def test_screens_of_the_relay_effects_and_overlays(app):
    """The pages not shown above, in the real window and in windows of their own."""
    tab(app, "relay")
    click_text(app, "button", "连接")
    wait_text(app, '[data-field="link"]', "已连接")
    box = find(app, 'input[placeholder="要发送的文字"]')
    box.send_keys("你好")
    box.send_keys(Keys.ENTER)
    asyncio.run(relay_send(json.dumps({"nickname": "观众", "content": "主播好！"}, ensure_ascii=False)))
    wait_for(lambda: app.js("return document.querySelectorAll('.chat li').length") == 2, what="two lines")
    assert app.js("return [...document.querySelectorAll('.chat li')].map(l => l.className)") == ["me", "them"]
    shot(app, "relay")
    tab(app, "effects")
    wait_text(app, ".gallery", "乌贼")
    shot(app, "effects")
    tab(app, "about")
    wait_text(app, '[data-field="version"]', "1.2.3")
    shot(app, "about")

    tab(app, "overlays")
    wait_text(app, "main", "底部字幕挂件")
    shot(app, "overlays")
    connections = app.stdout().count("WebSocket 连接已建立")
    for name, title in (("time", "时间挂件"), ("buy", "购买挂件"), ("bottom", "底部字幕挂件"), ("barrage", "弹幕挂件")):
        click(app, f'[data-overlay="{name}"] button')
        window_named(title)
    wait_for(lambda: app.stdout().count("WebSocket 连接已建立") > connections, what="the barrage overlay online")
    time.sleep(1)
    # The bottom overlay takes an edit while it is open; the barrage shows what the relay brings.
    title = find(app, ".bottom-fields input")
    title.clear()
    title.send_keys("今晚八点开播")
    asyncio.run(relay_send(json.dumps({"nickname": "小明", "content": "来了来了"}, ensure_ascii=False)))
    time.sleep(2)
    for name, title in (("time", "时间挂件"), ("buy", "购买挂件"), ("bottom", "底部字幕挂件"), ("barrage", "弹幕挂件")):
        xshot(f"overlay-{name}", window_named(title))

    # An effect in a window that grew.
    click(app, '[data-tab="effects"]')
    click(app, '[data-effect="XiaYu"]')
    effect = window_named("炫酷下雨粒子动画特效")
    assert app.invoke("plugin:window|set_size", {"label": "effect-XiaYu",
                                                  "value": {"width": 1400, "height": 900}})[0] == "ok"
    wait_for(lambda: "Width: 1400" in x11("xwininfo", "-id", effect), what="the larger window")
    time.sleep(3)
    xshot("effect-XiaYu", effect)

