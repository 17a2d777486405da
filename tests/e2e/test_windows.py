"""Windows and web views opened and changed by the page, through the real bridge."""
import pytest

from conftest import wait_for, x11


def windows_named(title):
    return x11("xdotool", "search", "--onlyvisible", "--name", f"^{title}$").split()


def test_second_window_opens_from_the_page_and_goes_again(app):
    opened = app.invoke("plugin:webview|create_webview_window",
                        {"options": {"label": "overlay-time", "url": "index.html#/time",
                                     "title": "Tavori Probe", "width": 420, "height": 300}})
    assert opened == ["ok", None], opened
    xid = wait_for(lambda: windows_named("Tavori Probe"), what="the second window")[0]
    geometry = x11("xwininfo", "-id", xid)
    assert "Width: 420" in geometry and "Height: 300" in geometry, geometry

    views = app.invoke("plugin:webview|get_all_webviews")[1]
    assert {"windowLabel": "overlay-time", "label": "overlay-time"} in views
    size = app.invoke("plugin:window|inner_size", {"label": "overlay-time"})
    assert size == ["ok", {"width": 420, "height": 300}], size
    # A label is one window's: a second open of it opens nothing new.
    again = app.invoke("plugin:webview|create_webview_window",
                       {"options": {"label": "overlay-time", "url": "index.html", "title": "Tavori Probe"}})
    assert again == ["ok", None], again
    assert len(windows_named("Tavori Probe")) == 1

    assert app.invoke("plugin:webview|webview_close", {"label": "overlay-time"}) == ["ok", None]
    wait_for(lambda: not windows_named("Tavori Probe"), what="the second window to go")
    assert "overlay-time" not in app.invoke("plugin:window|get_all_windows")[1]
    # The main window and its bridge live on.
    assert app.invoke("plugin:app|name")[0] == "ok"


@pytest.mark.parametrize("options, needle", [
    ({"url": "index.html"}, "options.label"),
    ({"label": "bad label", "url": "index.html"}, "options.label"),
    ({"label": "x", "url": "file:///etc/passwd"}, "http(s) page"),
    ({"label": "x", "width": 0}, "at least 1"),
])
def test_bad_window_options_are_refused(app, options, needle):
    result = app.invoke("plugin:webview|create_webview_window", {"options": options})
    assert result[0] == "error" and needle in result[1], result
    assert app.invoke("plugin:window|get_all_windows")[1] == ["main"]


def test_title_reads_back_and_refused_keys_stay_refused(app):
    assert app.invoke("plugin:window|set_title", {"label": "main", "value": "Tavori Renamed"}) == ["ok", None]
    assert app.invoke("plugin:window|title") == ["ok", "Tavori Renamed"]
    wait_for(lambda: windows_named("Tavori Renamed"), what="the new title on the X window")
    # The main window cannot be maximised; asking says so and changes nothing.
    result = app.invoke("plugin:window|maximize")
    assert result[0] == "error" and "not maximizable" in result[1], result
    assert app.invoke("plugin:window|is_maximized") == ["ok", False]
    assert app.invoke("plugin:webview|internal_toggle_devtools")[0] == "error"
    # Registered facilities, commands the list does not grant.
    for key in ("plugin:window|set_theme", "plugin:webview|set_webview_zoom", "plugin:window|toggle_maximize"):
        result = app.invoke(key, {})
        assert result == ["error", f"{key} not allowed"], result
    monitors = app.invoke("plugin:window|available_monitors")[1]
    assert monitors and monitors[0]["size"] == {"width": 2600, "height": 1800}, monitors


def test_a_menu_set_on_the_tray_icon_opens_and_reports_its_choice(tmp_path):
    from conftest import App, Home
    from test_tray import icon_geometry, xdo
    import subprocess
    import time
    home = Home(tmp_path)
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                             "--width", "100", "--height", "24"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app = None
    try:
        app = App(home)
        wait_for(lambda: app.js("return document.documentElement.dataset.trayMenu") == "set", what="the page's menu")
        kind, menu = app.invoke("plugin:menu|new", {"kind": "Menu", "options": {"items": [
            {"id": "probe", "text": "Probe item"}, {"id": "muted", "text": "Off", "enabled": False}]}})
        assert kind == "ok", menu
        items = app.invoke("plugin:menu|items", {"rid": menu[0]})[1]
        assert [i[1:] for i in items] == [["MenuItem", "probe"], ["MenuItem", "muted"]], items
        assert app.invoke("plugin:menu|is_enabled", {"rid": items[1][0]}) == ["ok", False]
        assert app.invoke("plugin:menu|set_text", {"rid": items[0][0], "text": "Probe it"}) == ["ok", None]
        assert app.invoke("plugin:menu|text", {"rid": items[0][0]}) == ["ok", "Probe it"]

        icon = app.invoke("plugin:tray|get_by_id", {"id": "main"})[1]
        assert isinstance(icon, int), icon
        assert app.invoke("plugin:tray|set_menu", {"rid": icon, "menu": menu}) == ["ok", None]
        assert app.invoke("plugin:tray|set_tooltip", {"rid": icon, "tooltip": "Tavori"}) == ["ok", None]
        app.listen("menu-event", "tray_contextMenu")
        x, y, w, h = icon_geometry(1)
        xdo("mousemove", str(x + w // 2), str(y + h // 2))
        xdo("click", "3")
        # The menu opens below and right of the pointer; its first item is a few pixels in.
        time.sleep(0.5)
        xdo("mousemove", str(x + w // 2 + 30), str(y + h // 2 + 12))
        xdo("click", "1")
        events = wait_for(lambda: [e for e in app.events() if e[0] == "menu-event"], what="the menu choice")
        assert events == [["menu-event", "probe"]], app.events()
        # The page's events of the right click still came.
        assert ["tray_contextMenu"] == sorted({e[0] for e in app.events() if e[0] != "menu-event"})

        # An icon of the page's own comes and goes by its id.
        made = app.invoke("plugin:tray|new", {"options": {"id": "probe-icon", "tooltip": "probe"}})
        assert made[0] == "ok" and made[1][1] == "probe-icon", made
        assert isinstance(app.invoke("plugin:tray|get_by_id", {"id": "probe-icon"})[1], int)
        assert app.invoke("plugin:tray|remove_by_id", {"id": "probe-icon"}) == ["ok", None]
        assert app.invoke("plugin:tray|get_by_id", {"id": "probe-icon"}) == ["ok", None]
    finally:
        if app:
            app.close()
        tray.terminate()
        tray.wait(10)


def test_opening_an_open_window_again_brings_it_forward(tmp_path):
    import subprocess
    import time
    from conftest import App, Home
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app = None
    try:
        time.sleep(0.5)
        app = App(Home(tmp_path))
        options = {"options": {"label": "overlay-time", "url": "index.html#/time", "title": "Tavori Probe",
                               "width": 420, "height": 300}}
        assert app.invoke("plugin:webview|create_webview_window", options) == ["ok", None]
        probe = wait_for(lambda: windows_named("Tavori Probe"), what="the second window")[0]
        state = lambda w: x11("xprop", "-id", w, "WM_STATE")
        wait_for(lambda: "Normal" in state(probe), what="the window mapped")
        subprocess.run(["xdotool", "windowminimize", "--sync", probe], check=True, timeout=20)
        wait_for(lambda: "Iconic" in state(probe), what="the window minimised")
        assert app.invoke("plugin:window|set_focus", {"label": "main"}) == ["ok", None]

        assert app.invoke("plugin:webview|create_webview_window", options) == ["ok", None]
        wait_for(lambda: "Normal" in state(probe), what="the window restored")
        wait_for(lambda: x11("xdotool", "getactivewindow").strip() == str(int(probe)), what="the focus")
        assert windows_named("Tavori Probe") == [probe]
        assert sorted(app.invoke("plugin:window|get_all_windows")[1]) == ["main", "overlay-time"]
    finally:
        if app:
            app.close()
        wm.terminate()
        wm.wait(10)
