"""Speech against hostile or broken inputs: settings that exist but cannot be read, JSON
nested a million levels deep, cloud answers that are huge or never end, download names
that try to end their header parameter, and temporaries a crashed writer left behind."""
import hashlib
import os
import shutil
import sys
import tempfile
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_speech  # noqa: E402
from cloud_standin import make_wav  # noqa: E402
from test_speech import Service, cloud  # noqa: E402,F401 - fixtures

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from conftest import BUILD, sanitized  # noqa: E402
from test_speech_faults import answers_api, check_clean  # noqa: E402

NOBODY = 65534


@pytest.fixture
def make(cloud, monkeypatch, tmp_path):
    """Starts services; as_nobody runs one under an unprivileged uid, env_extra adds to its
    environment."""
    started = []

    def start(as_nobody=False, eio_settings=False, timeout_ms=test_speech.TTS_TIMEOUT_MS):
        binary = test_speech.SERVICE
        wrapper = tmp_path / f"service-{len(started)}.sh"
        root = tempfile.mkdtemp(prefix="tavori-speech-")
        os.chmod(root, 0o755)  # an unprivileged service must reach its folders
        extra = {}
        if eio_settings:  # every read of the settings file fails as on a failing disk
            extra = {"LD_PRELOAD": os.path.join(BUILD, "libtavori_test_eio_shim.so"),
                     "TAVORI_EIO_PATH": os.path.join(root, "data", "com.quelt.tavtools",
                                                     "settings.json")}
        env = " ".join(f"{k}='{v}'" for k, v in extra.items())
        run_as = (f"setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups -- "
                  if as_nobody and os.geteuid() == 0 else "")
        wrapper.write_text(f'#!/bin/sh\nexec env {env} {run_as}{binary} "$@"\n')
        wrapper.chmod(0o755)
        monkeypatch.setattr(test_speech, "SERVICE", str(wrapper))
        try:
            s = Service(root, cloud.host, cloud.ca_file, timeout_ms=timeout_ms)
        finally:
            monkeypatch.setattr(test_speech, "SERVICE", binary)
        for d in (s.home, s.data, os.path.dirname(s.store)):
            os.chmod(d, 0o755)
        started.append((s, root))
        return s

    yield start
    for s, root in started:
        s.stop()
        shutil.rmtree(root, ignore_errors=True)


def unreadable(kind, store):
    """Makes the settings file exist without being readable, as `kind` says."""
    if kind == "loop":
        os.symlink(os.path.basename(store), store)  # a link to itself
    elif kind == "folder":
        os.makedirs(store)
    elif kind == "mode-000":
        with open(store, "w") as f:
            f.write('{"qcloud":{"secretId":"id","secretKey":"key"}}')
        os.chmod(store, 0)
    elif kind == "eio":
        with open(store, "w") as f:
            f.write('{"qcloud":{"secretId":"id","secretKey":"key"}}')


@pytest.mark.parametrize("kind,reason", [
    ("loop", "Too many levels of symbolic links (os error 40)"),
    ("folder", "Is a directory (os error 21)"),
    ("mode-000", "Permission denied (os error 13)"),
    ("eio", "Input/output error (os error 5)"),
])
def test_unreadable_settings_answer_1001(make, cloud, kind, reason):
    if kind == "eio" and sanitized(os.path.join(BUILD, "tavori_test_service")):
        pytest.skip("a sanitizer build's own read() cannot be replaced from outside")
    s = make(as_nobody=kind == "mode-000", eio_settings=kind == "eio")
    unreadable(kind, s.store)
    reply = s.get_json("text=x")
    assert reply["code"] == 1001, reply
    assert reply["message"].startswith("Failed to access store: ") and reason in reply["message"]
    # Missing is not unreadable: no credentials (1007).
    os.rmdir(s.store) if kind == "folder" else os.remove(s.store)
    assert s.get_json("text=x")["code"] == 1007
    assert answers_api(s.port) and s.proc.poll() is None
    assert cloud.calls == []


def nested(depth):
    return "[" * depth + "]" * depth


def test_deep_settings_answer_1001(make, cloud):
    s = make()
    s.set_settings('{"qcloud":' + nested(1_000_000) + "}")
    reply = s.get_json("text=x")
    assert reply["code"] == 1001 and "is not a JSON object" in reply["message"]
    s.set_settings('{"qcloud":{"secretId":"AKIDstandin","secretKey":"standin-secret"},"x":'
                   + nested(500) + "}")  # deep, but within the bound: read as before
    assert s.get("text=x")[0] == 200
    assert answers_api(s.port)
    check_clean(s)


@pytest.mark.parametrize("mode,message", [
    ("deep", "The cloud's answer is not JSON"),
    ("huge", "The cloud's answer is larger than 64 MiB"),
    ("endless", "The cloud's answer is larger than 64 MiB"),
])
def test_hostile_cloud_answers(make, cloud, mode, message):
    s = make(timeout_ms=60000)
    s.set_credentials()
    cloud.reset(mode)
    started = time.monotonic()
    reply = s.get_json("text=" + mode)
    assert time.monotonic() - started < 30
    assert reply == {"code": 1012, "message": message}
    assert s.cache_files() == []
    cloud.reset("audio")
    assert s.get("text=after")[2] == make_wav()
    assert answers_api(s.port)
    check_clean(s)


@pytest.mark.parametrize("text,disposition", [
    ("你好", "attachment; filename=你好_{key}.wav"),
    ("a b", "attachment; filename=a b_{key}.wav"),
    ('x"; filename="evil.exe',
     'attachment; filename="x\\"; filename=\\"evil.exe_{key}.wav"; '
     "filename*=UTF-8''x%22%3B%20filename%3D%22evil.exe_{key}.wav"),
    ("a\\b,c", "attachment; filename=\"a\\\\b,c_{key}.wav\"; filename*=UTF-8''a%5Cb%2Cc_{key}.wav"),
    ("名;字", "attachment; filename=\"名;字_{key}.wav\"; "
              "filename*=UTF-8''%E5%90%8D%3B%E5%AD%97_{key}.wav"),
])
def test_download_name_stays_one_parameter(make, cloud, text, disposition):
    s = make()
    s.set_credentials()
    _, key = s.entry(text + "_0_0_0_neutral_100")
    for _ in range(2):  # the miss and then the hit
        status, headers, _ = s.get("text=" + urllib.parse.quote(text))
        assert status == 200
        assert headers["content-disposition"] == disposition.format(key=key).encode()


def test_stale_temporaries_go_with_the_next_write(make, cloud):
    s = make()
    s.set_credentials()
    audio = os.path.join(s.docs, "Tavtools", "Cache", "audio")
    own, own_key = s.entry("fresh_0_0_0_neutral_100")
    other_key = hashlib.md5(b"other").hexdigest()
    other = os.path.join(audio, other_key[:4], other_key[4:16])
    os.makedirs(os.path.dirname(own))
    os.makedirs(other)
    uuid = "0f8fad5b-d9cb-469f-a165-70867728950e"
    old = time.time() - 120

    def place(folder, name, age=old, folder_too=False):
        path = os.path.join(folder, name)
        if folder_too:
            os.makedirs(path)
        else:
            with open(path, "wb") as f:
                f.write(b"partial")
        os.utime(path, (age, age))
        return path

    stale_own = place(os.path.dirname(own), f".{own_key}.wav.{uuid}.tmp")
    stale_other = place(other, f".{other_key}.wav.{uuid}.tmp")
    young = place(other, f".{other_key}.wav.{uuid[:-1]}f.tmp", age=time.time())
    finished = place(other, f"{other_key}.wav")
    foreign = place(other, f".{other_key}.wav.notours.tmp")
    folder = place(other, f".{other_key}.wav.{uuid[:-1]}1.tmp", folder_too=True)

    assert s.get("text=fresh")[0] == 200  # a miss: the cache is written
    assert not os.path.exists(stale_own) and not os.path.exists(stale_other)
    for kept in (young, finished, foreign, folder, own):
        assert os.path.exists(kept), kept
