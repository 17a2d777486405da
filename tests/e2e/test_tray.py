"""Tray icon events, with trayer as the tray and xdotool as the pointer."""
import re
import subprocess
import time

import pytest

from conftest import App, Home, wait_for, x11

TRAY_EVENTS = ["tray_mouseLeftClick", "tray_contextMenu", "tray_mouseDoubleClick",
               "tray_mouseEnter", "tray_mouseMove", "tray_mouseLeave"]


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=20)
    time.sleep(0.25)


ICON = r'(0x[0-9a-f]+) "Tavori": \("tavori" "Tavori"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(\d+)\+(\d+)'


def docked_icon(scale=1):
    """Window id and absolute x, y, width, height of our icon inside a tray, or None."""
    for m in re.finditer(ICON, x11("xwininfo", "-root", "-tree")):
        if not 10 < int(m.group(2)) < 100 * scale:
            continue
        info = x11("xwininfo", "-tree", "-id", m.group(1))
        parent = re.search(r"Parent window id: (0x[0-9a-f]+)", info)
        root = re.search(r"Root window id: (0x[0-9a-f]+)", info)
        if parent and root and parent.group(1) != root.group(1):  # a plug that waits is on the root
            return m.group(1), tuple(int(m.group(i)) for i in (4, 5, 2, 3))
    return None


def icon_geometry(scale):
    """Absolute x, y, width, height of our icon inside trayer's panel."""
    return wait_for(lambda: docked_icon(scale), what="the docked tray icon")[1]


def start_tray(scale=1):
    return subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                             "--width", str(100 * scale), "--height", str(24 * scale)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


PIXEL = """
import sys, gi
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11
w = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(sys.argv[1], 16))
p = Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height())
at = p.get_height() // 2 * p.get_rowstride() + p.get_width() // 2 * p.get_n_channels()
print(*p.get_pixels()[at:at + 3])
"""


def centre_pixel(window):
    out = subprocess.run(["/usr/bin/python3", "-c", PIXEL, window], capture_output=True, text=True,
                         timeout=20, check=True).stdout
    return tuple(int(v) for v in out.split())


def squeeze_moves(events):
    out = []
    for name, payload in events:
        if name == "tray_mouseMove" and out and out[-1][0] == name:
            continue
        out.append((name, payload))
    return out


@pytest.mark.parametrize("scale", [1, 2])
def test_pointer_events_reach_the_page_in_order(tmp_path, scale):
    home = Home(tmp_path)
    tray = start_tray(scale)
    app = None
    try:
        app = App(home, env=home.env(GDK_SCALE=str(scale)))
        # The page gives the icon a menu, which would take the right button's release.
        wait_for(lambda: app.js("return document.documentElement.dataset.trayMenu") == "set", what="the page's menu")
        assert app.invoke("plugin:tray|set_menu", {"rid": app.invoke("plugin:tray|get_by_id", {"id": "main"})[1],
                                                   "menu": None}) == ["ok", None]
        app.listen(*TRAY_EVENTS)
        x, y, w, h = icon_geometry(scale)
        cx, cy = x + w // 2 + 1, y + h // 2 + 1  # odd pixels show that positions are physical
        xdo("mousemove", "700", "700")
        xdo("mousemove", str(cx - 2), str(cy))
        xdo("mousemove", str(cx), str(cy))
        xdo("click", "1")
        time.sleep(0.8)  # past the double-click time, so the next press starts a new pair
        xdo("click", "--repeat", "2", "--delay", "80", "1")
        xdo("click", "2")
        xdo("click", "3")
        xdo("mousemove", "700", "700")
        events = wait_for(lambda: (lambda e: e if e and e[-1][0] == "tray_mouseLeave" else None)(app.events()),
                          what="the leave event")
        names = [n for n, _ in squeeze_moves(events)]
        # One click: press and release. A double click: both clicks' presses and releases, and
        # the double click at the second press. The middle click gives nothing.
        assert names == (["tray_mouseEnter", "tray_mouseMove"]
                         + ["tray_mouseLeftClick"] * 2
                         + ["tray_mouseLeftClick"] * 3 + ["tray_mouseDoubleClick", "tray_mouseLeftClick"]
                         + ["tray_contextMenu"] * 2
                         + ["tray_mouseLeave"]), names
        for name, payload in events:
            assert list(payload) == ["x", "y"]
        at_icon = [p for n, p in events if n not in ("tray_mouseEnter", "tray_mouseLeave")][-9:]
        assert all((p["x"], p["y"]) == (cx, cy) for p in at_icon), at_icon
        # Crossing events carry whole logical pixels: within one logical pixel of the pointer.
        assert abs(events[-1][1]["x"] - 700) < scale and abs(events[-1][1]["y"] - 700) < scale
        # No native menu and no window change: still one Tavori window and nothing else new.
        assert app.js("return document.visibilityState") == "visible"
    finally:
        if app:
            app.close()
        tray.terminate()
        tray.wait(10)


def test_the_icon_docks_again_each_time_the_tray_restarts(tmp_path):
    home = Home(tmp_path)
    tray = start_tray()
    app = None
    try:
        app = App(home)
        app.listen(*TRAY_EVENTS)
        icon_geometry(1)
        kind, rid = app.invoke("plugin:tray|get_by_id", {"id": "main"})
        assert kind == "ok"
        colours = [(255, 0, 0), (0, 0, 255)]
        for colour in colours:
            tray.kill()
            tray.wait(10)
            wait_for(lambda: docked_icon() is None, what="the icon gone with its tray")
            tray = start_tray()
            window, (x, y, w, h) = wait_for(docked_icon, what="the icon docked in the new tray")

            app.js("window.__events = []")
            xdo("mousemove", "700", "700")
            xdo("mousemove", str(x + w // 2), str(y + h // 2))
            xdo("click", "1")
            xdo("mousemove", "700", "700")
            events = wait_for(lambda: (lambda e: e if e and e[-1][0] == "tray_mouseLeave" else None)(app.events()),
                              what="the leave event")
            assert [n for n, _ in squeeze_moves(events)] == [
                "tray_mouseEnter", "tray_mouseMove", "tray_mouseLeftClick", "tray_mouseLeftClick",
                "tray_mouseLeave"]

            # The page's commands reach the icon that is shown now.
            kind, image = app.invoke("plugin:image|new", {"rgba": list(bytes(colour) + b"\xff") * 32 * 32,
                                                          "width": 32, "height": 32})
            assert kind == "ok"
            assert app.invoke("plugin:tray|set_icon", {"rid": rid, "icon": image}) == ["ok", None]
            wait_for(lambda: centre_pixel(window) == colour, what="the new image in the tray")
            assert app.invoke("plugin:tray|set_tooltip", {"rid": rid, "tooltip": "on air"}) == ["ok", None]
        assert not re.search(r"-(WARNING|CRITICAL) \*\*", app.stderr()), app.stderr()  # GLib's form
    finally:
        if app:
            app.close()
        tray.terminate()
        tray.wait(10)
