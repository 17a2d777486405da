"""The process facility: exit and restart, seen from outside."""
import os
import signal
import subprocess

from conftest import App, BIN, Home, tavori_windows, wait_for


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def live_children(pid):
    """Children that still run (an exec leaves the old image's web processes unreaped)."""
    out = subprocess.run(["ps", "-o", "pid=,stat=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return {int(p) for p, st in (l.split() for l in out.splitlines()) if not st.startswith("Z")}


def test_restart_starts_afresh_in_the_same_process_and_keeps_one_instance(tmp_path):
    home = Home(tmp_path)
    app = App(home)
    [pid] = children(app.driver_proc.pid)
    try:
        wait_for(tavori_windows, what="the window")
        web_processes = wait_for(lambda: live_children(pid), what="the web processes")
        app.driver.execute_script("setTimeout(() => window.__TAVORI__.invoke('plugin:process|restart', {}), 200)")
        # A fresh start spawns fresh web processes for its window.
        wait_for(lambda: (lambda now: now and not (now & web_processes))(live_children(pid)), timeout=30,
                 what="the web processes of the new start")
        after = wait_for(tavori_windows, what="the window of the new start")
        assert len(after) == 1
        assert children(app.driver_proc.pid) == [pid]
        assert set(children(pid)) == live_children(pid)  # no zombies of the old image
        # The new start holds the instance lock: one more start hands over and ends.
        second = subprocess.run([BIN], env=home.env(), capture_output=True, timeout=30)
        assert second.returncode == 0
        assert tavori_windows() == after
    finally:
        app.close()
        # The new start is no longer the driver's session: end it ourselves.
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        wait_for(lambda: not tavori_windows(), what="the restarted program gone")


def test_exit_ends_the_process(tmp_path):
    app = App(Home(tmp_path))
    try:
        [pid] = children(app.driver_proc.pid)
        app.driver.execute_script("setTimeout(() => window.__TAVORI__.invoke('plugin:process|exit', {code: 3}), 200)")
        wait_for(lambda: not tavori_windows(), what="the window gone")
        wait_for(lambda: pid not in children(app.driver_proc.pid), what="the process gone")
    finally:
        app.close()
