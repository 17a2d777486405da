"""A second start hands over to the running instance and ends with status 0."""
import subprocess
import time

from conftest import BIN, Home, tavori_windows, wait_for, x11


def wm_state(window):
    return x11("xprop", "-id", window, "WM_STATE")


def test_second_start_restores_and_focuses_the_window(tmp_path):
    home = Home(tmp_path)
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first = None
    try:
        time.sleep(0.5)
        first = subprocess.Popen([BIN], env=home.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        window = wait_for(lambda: tavori_windows()[:1], what="the first window")[0]
        wait_for(lambda: "Normal" in wm_state(window), what="the window mapped")
        subprocess.run(["xdotool", "windowminimize", "--sync", window], check=True, timeout=20)
        wait_for(lambda: "Iconic" in wm_state(window), what="the window minimised")

        started = time.monotonic()
        second = subprocess.run([BIN, "--ignored-argument"], env=home.env(), capture_output=True, timeout=30)
        assert second.returncode == 0
        assert time.monotonic() - started < 15
        assert b"\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8" not in second.stderr  # never started a service

        wait_for(lambda: "Normal" in wm_state(window), what="the window restored")
        wait_for(lambda: x11("xdotool", "getactivewindow").strip() == str(int(window)), what="the focus")
        assert tavori_windows() == [window]
        assert first.poll() is None
    finally:
        if first:
            first.terminate()
            first.wait(10)
        wm.terminate()
        wm.wait(10)
