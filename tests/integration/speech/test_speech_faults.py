"""Speech under faults: a misbehaving cloud, a full or read-only cache folder.

Each ends in an answer (a coded reply, or the clip itself when only storing it
failed), never in a partial cache entry, and the service goes on.
"""
import concurrent.futures
import http.client
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_speech  # noqa: E402
from cloud_standin import make_wav  # noqa: E402
from test_speech import Service, cloud  # noqa: E402,F401 - fixtures

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from conftest import assert_no_fault  # noqa: E402


def answers_api(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/api")
    ok = conn.getresponse().status == 200
    conn.close()
    return ok


def check_clean(s):
    s.stop()
    assert_no_fault(s.proc, s.all_output)


def test_slow_cloud_within_the_time_limit(cloud):
    cloud.reset()
    cloud.delay = 1.5
    root = tempfile.mkdtemp(prefix="tavori-speech-")
    s = Service(root, cloud.host, cloud.ca_file, timeout_ms=20000)
    try:
        s.set_credentials()
        status, headers, body = s.get("text=slow")
        assert status == 200 and headers["content-type"] == "audio/wav; charset=utf-8"
        assert body == make_wav() and len(s.cache_files()) == 1
        assert answers_api(s.port)
        check_clean(s)
    finally:
        s.stop()
        shutil.rmtree(root, ignore_errors=True)


def get_patiently(s, query):
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=180)
    conn.request("GET", "/generateAudio?" + query)
    r = conn.getresponse()
    status, body = r.status, r.read()
    conn.close()
    return status, body


def test_large_clip_is_stored_whole(cloud):
    big = b"RIFF" + bytes(range(256)) * (48 << 10)  # 12 MB of audio, 16 MB of Base64
    cloud.reset()
    cloud.wav_for_call = lambda n: big
    root = tempfile.mkdtemp(prefix="tavori-speech-")
    s = Service(root, cloud.host, cloud.ca_file, timeout_ms=60000)
    try:
        s.set_credentials()
        status, body = get_patiently(s, "text=big")
        assert status == 200 and body == big
        path, _ = s.entry("big_0_0_0_neutral_100")
        assert s.cache_files() == [path]
        with open(path, "rb") as f:
            assert f.read() == big
        assert get_patiently(s, "text=big") == (200, big) and len(cloud.calls) == 1  # a hit now
        check_clean(s)
    finally:
        s.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def patient_service(cloud):
    """A service whose cloud calls may take long: the faults here must not hide behind the limit."""
    cloud.reset()
    root = tempfile.mkdtemp(prefix="tavori-speech-")
    s = Service(root, cloud.host, cloud.ca_file, timeout_ms=60000)
    s.set_credentials()
    yield s
    s.stop()
    shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("mode,code", [
    ("cut_body", 1006),           # the connection drops in the middle of the body
    ("truncated_base64", 1014),
    ("huge_garbage", 1012),       # 50 MB that is not JSON
])
def test_cloud_misbehaves(patient_service, cloud, mode, code):
    service = patient_service
    cloud.reset(mode)
    status, headers, body = service.get("text=fault-" + mode)
    assert status == 200 and headers["content-type"] == "application/json; charset=utf-8"
    assert json.loads(body)["code"] == code
    assert service.cache_files() == []
    cloud.reset("audio")
    status, _, body = service.get("text=after-" + mode)
    assert status == 200 and body == make_wav()
    assert answers_api(service.port)
    assert cloud.problems == []
    check_clean(service)


def can_mount_in_private_namespace():
    probe = tempfile.mkdtemp(prefix="tavori-mnt-")
    try:
        r = subprocess.run(["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size=64k probe {probe}"],
                           capture_output=True)
        return r.returncode == 0
    except FileNotFoundError:
        return False
    finally:
        os.rmdir(probe)


@pytest.fixture
def limited_cache(cloud, monkeypatch, tmp_path):
    """Runs the service in a private mount namespace with a small tmpfs as its cache folder."""
    if not can_mount_in_private_namespace():
        pytest.skip("this machine refuses a tmpfs mount in a private mount namespace (needs root "
                    "and unshare)")
    started = []

    def start(options):
        wrapper = tmp_path / f"in-namespace-{len(started)}.sh"
        remount = 'mount -o remount,ro "$0" && ' if "ro" in options.split(",") else ""
        inner = f'mount -t tmpfs -o {options} tavori-cache "$0" && {remount}exec "$1" "$2"'
        wrapper.write_text(
            "#!/bin/sh\n"
            'cache="$HOME/Documents/Tavtools/Cache"\n'
            'mkdir -p "$cache"\n'
            f"exec unshare -m sh -c '{inner}' \"$cache\" {test_speech.SERVICE} \"$@\"\n")
        wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
        monkeypatch.setattr(test_speech, "SERVICE", str(wrapper))
        cloud.reset()
        root = tempfile.mkdtemp(prefix="tavori-speech-")
        s = Service(root, cloud.host, cloud.ca_file)
        s.set_credentials()
        started.append((s, root))
        # The service's view of its cache folder, inside its own mount namespace.
        s.cache_view = f"/proc/{s.proc.pid}/root" + os.path.join(s.docs, "Tavtools", "Cache")
        return s

    yield start
    for s, root in started:
        s.stop()
        shutil.rmtree(root, ignore_errors=True)


def files_under(folder):
    return sorted(os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs)


@pytest.mark.parametrize("options,error", [
    ("size=256k", "写入缓存文件失败: "),      # the clip does not fit: ENOSPC in the middle of the write
    ("size=256k,ro", "创建缓存目录失败: "),   # nothing can be created at all
])
def test_cache_folder_full_or_read_only(limited_cache, cloud, options, error):
    s = limited_cache(options)
    big = make_wav(frames=300_000)  # 600 KB
    cloud.wav_for_call = lambda n: big
    for attempt in range(2):  # a failed store is tried again, and fails again the same way
        status, headers, body = s.get("text=too-big")
        assert status == 200 and body == big  # the clip goes out even when it cannot be stored
        assert files_under(s.cache_view) == []  # no entry, no temporary left behind
    errors = [l for l in s.lines(s.err, wait=1.0) if not l.startswith("WebSocket")]
    assert len(errors) == 2 and all(e.startswith(error) for e in errors)
    assert len(cloud.calls) == 2

    # A clip that fits is stored complete where the folder can be written.
    cloud.wav_for_call = lambda n: make_wav()
    status, _, body = s.get("text=small")
    assert status == 200 and body == make_wav()
    stored = files_under(s.cache_view)
    if "ro" in options.split(","):
        assert stored == []
    else:
        assert len(stored) == 1 and open(stored[0], "rb").read() == make_wav()
    assert answers_api(s.port)
    assert cloud.problems == []
    check_clean(s)


def test_concurrent_identical_misses(cloud):
    """Eight misses on one key at once (a generous time limit, so sanitizer builds keep up)."""
    cloud.reset()
    cloud.delay = 0.2
    cloud.wav_for_call = lambda n: make_wav(seed=n, frames=40000)
    root = tempfile.mkdtemp(prefix="tavori-speech-")
    s = Service(root, cloud.host, cloud.ca_file, timeout_ms=60000)
    try:
        s.set_credentials()
        path, _ = s.entry("same_0_0_0_neutral_100")
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(lambda _: s.get("text=same"), range(8)))
        clips = {make_wav(seed=n, frames=40000) for n in range(len(cloud.calls))}
        assert all(status == 200 and body in clips for status, _, body in results)
        with open(path, "rb") as f:
            assert f.read() in clips  # the bytes of exactly one answer
        assert s.cache_files() == [path]
        assert answers_api(s.port)
        check_clean(s)
    finally:
        s.stop()
        shutil.rmtree(root, ignore_errors=True)
