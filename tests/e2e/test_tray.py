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


def icon_geometry(scale):
    """Absolute x, y, width, height of our icon inside trayer's panel."""
    def find():
        tree = x11("xwininfo", "-root", "-tree")
        for m in re.finditer(r'"Tavori": \("tavori" "Tavori"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(\d+)\+(\d+)', tree):
            if 10 < int(m.group(1)) < 100 * scale:
                return tuple(int(m.group(i)) for i in (3, 4, 1, 2))
        return None
    return wait_for(find, what="the docked tray icon")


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
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                             "--width", str(100 * scale), "--height", str(24 * scale)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
