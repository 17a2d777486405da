"""GET /generateAudio end to end: the real service binary, real files, the HTTPS stand-in."""
import concurrent.futures
import glob
import hashlib
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import http.client

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from cloud_standin import CloudStandIn, make_wav  # noqa: E402

SERVICE = os.path.join(os.environ.get("TAVORI_BUILD", "build"), "tavori_test_service")
SECRET_ID, SECRET_KEY = "AKIDstandin", "standin-secret"
# The cloud call's time limit; sanitizer builds under load need more than the default.
TTS_TIMEOUT_MS = int(os.environ.get("TAVORI_TEST_TTS_TIMEOUT_MS", "2000"))


@pytest.fixture(scope="module")
def cloud():
    folder = tempfile.mkdtemp(prefix="tavori-cloud-")
    standin = CloudStandIn(folder)
    yield standin
    standin.close()
    shutil.rmtree(folder, ignore_errors=True)


class Service:
    def __init__(self, root, cloud_host, ca_file, timeout_ms=TTS_TIMEOUT_MS):
        self.root = root
        self.home = os.path.join(root, "home")
        self.docs = os.path.join(self.home, "Documents")
        self.data = os.path.join(root, "data")
        self.store = os.path.join(self.data, "com.quelt.tavtools", "settings.json")
        os.makedirs(os.path.dirname(self.store))
        os.makedirs(self.home)
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.data,
                   XDG_CONFIG_HOME=os.path.join(root, "config"),
                   TAVORI_TTS_HOST=cloud_host, TAVORI_CA_FILE=ca_file,
                   TAVORI_TTS_TIMEOUT_MS=str(timeout_ms), TZ="UTC",
                   no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
        self.proc = subprocess.Popen([SERVICE, "0"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        while True:  # start-up lines come first
            line = self.proc.stdout.readline().decode()
            assert line, "the service ended before listening"
            if line.startswith("listening "):
                break
        self.port = int(line.split()[1])
        self.out, self.err = queue.Queue(), queue.Queue()
        self.all_output = []
        for stream, q in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, q), daemon=True).start()

    def _pump(self, stream, q):
        for line in stream:
            text = line.decode("utf-8", "replace").rstrip("\n")
            self.all_output.append(text)
            q.put(text)

    def lines(self, q, wait=0.3):
        got, deadline = [], time.time() + wait
        while time.time() < deadline:
            try:
                got.append(q.get(timeout=max(0.01, deadline - time.time())))
            except queue.Empty:
                break
        return got

    def set_settings(self, value):
        with open(self.store, "w", encoding="utf-8") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))

    def set_credentials(self, secret_id=SECRET_ID, secret_key=SECRET_KEY):
        self.set_settings({"qcloud": {"secretId": secret_id, "secretKey": secret_key}, "other": 1})

    def get(self, query, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        conn.request("GET", "/generateAudio" + ("?" + query if query is not None else ""),
                     headers=headers or {})
        r = conn.getresponse()
        body = r.read()
        headers = {k.lower(): v for k, v in r.getheaders()}
        # http.client reads header bytes as latin-1; give back the raw bytes.
        if "content-disposition" in headers:
            headers["content-disposition"] = headers["content-disposition"].encode("latin-1")
        conn.close()
        return r.status, headers, body

    def get_json(self, query):
        status, headers, body = self.get(query)
        assert status == 200
        assert headers["content-type"] == "application/json; charset=utf-8"
        return json.loads(body)

    def lines_file(self, name, data):
        folder = os.path.join(self.docs, "Tavtools", "Data", "txt")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def cache_files(self):
        top = os.path.join(self.docs, "Tavtools", "Cache")
        return sorted(os.path.join(d, f) for d, _, files in os.walk(top) for f in files)

    def entry(self, key_text):
        key = hashlib.md5(key_text.encode()).hexdigest()
        return os.path.join(self.docs, "Tavtools", "Cache", "audio", key[:4], key[4:16], key + ".wav"), key

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def service(cloud):
    cloud.reset()
    root = tempfile.mkdtemp(prefix="tavori-speech-")
    s = Service(root, cloud.host, cloud.ca_file)
    s.set_credentials()
    yield s
    s.stop()
    assert not any(SECRET_KEY in line for line in s.all_output), "the secret key reached the console"
    shutil.rmtree(root, ignore_errors=True)


def test_miss_then_hit(service, cloud):
    query = "text=" + urllib.parse.quote("你好") + "&role=-1&volume=-5&speed=20&emotion_category=happy"
    path, key = service.entry("你好_-5_20_-1_happy_100")

    status, headers, body = service.get(query)
    assert status == 200
    assert headers["content-type"] == "audio/wav; charset=utf-8"
    assert headers["content-disposition"] == ("attachment; filename=你好_%s.wav" % key).encode()
    assert body == make_wav() and body[:4] == b"RIFF"
    assert service.lines(service.out) == ["文件不存在，在线生成 " + path]
    assert cloud.problems == [] and len(cloud.calls) == 1
    sent = json.loads(cloud.calls[0]["raw"])
    assert sent["Text"] == "你好" and sent["Codec"] == "wav"
    assert (sent["Volume"], sent["Speed"], sent["VoiceType"]) == (-5, 20, -1)
    assert (sent["EmotionCategory"], sent["EmotionIntensity"]) == ("happy", 100)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", sent["SessionId"])
    with open(path, "rb") as f:
        assert f.read() == body
    assert service.cache_files() == [path]  # nothing else beside the entry

    status, headers2, body2 = service.get(query)
    assert status == 200 and body2 == body
    assert headers2["content-disposition"] == headers["content-disposition"]
    assert service.lines(service.out) == ["文件已存在，从缓存读取 " + path]
    assert len(cloud.calls) == 1


@pytest.mark.parametrize("headers,allowed", [
    ({}, True),  # curl, local tools
    ({"Origin": "tavori://localhost"}, True),  # our own page
    ({"Origin": "http://127.0.0.1:8000", "Sec-Fetch-Site": "same-site"}, True),
    ({"Sec-Fetch-Site": "cross-site", "Referer": "http://localhost:8000/overlay.html"}, True),
    ({"Origin": "https://evil.example", "Sec-Fetch-Site": "cross-site"}, False),
    ({"Origin": "null"}, False),
    ({"Sec-Fetch-Site": "cross-site"}, False),  # a no-cors fetch with no referrer
    ({"Sec-Fetch-Site": "cross-site", "Referer": "https://evil.example/"}, False),
])
def test_foreign_pages_cannot_spend_the_quota(service, cloud, headers, allowed):
    status, got, body = service.get("text=" + urllib.parse.quote("付费"), headers)
    if allowed:
        assert status == 200 and body[:4] == b"RIFF" and len(cloud.calls) == 1
    else:
        assert (status, body) == (403, b"forbidden")
        assert cloud.calls == [] and service.cache_files() == []
    own = headers.get("Origin") == "tavori://localhost"
    assert got.get("access-control-allow-origin") == ("tavori://localhost" if own else None)
    assert got.get("access-control-expose-headers") == ("Content-Disposition" if own else None)


def test_own_page_reads_coded_errors(service, cloud):
    service.set_settings({"other": 1})
    status, headers, body = service.get("text=x", {"Origin": "tavori://localhost"})
    assert status == 200 and json.loads(body)["code"] == 1007
    assert headers["access-control-allow-origin"] == "tavori://localhost"
    assert cloud.calls == []


def test_query_that_does_not_decode(service, cloud):
    status, headers, body = service.get("text=a&text=b")
    assert (status, headers["content-type"], body) == (400, "text/plain; charset=utf-8", b"duplicate field `text`")
    status, _, body = service.get("speed=128&text=x")
    assert (status, body) == (400, b"number too large to fit in target type")
    assert cloud.calls == [] and service.lines(service.out) == []


def test_credentials_are_read_for_every_request(service, cloud):
    assert service.get("text=one")[0] == 200
    # New credentials take effect with the next request.
    cloud.credentials = ("AKIDsecond", "second-secret")
    try:
        service.set_credentials("AKIDsecond", "second-secret")
        assert service.get("text=two")[0] == 200
        assert cloud.problems == []
        assert "Credential=AKIDsecond/" in cloud.calls[1]["headers"]["authorization"]
        # A cached clip is not served without credentials.
        service.set_settings({"other": 1})
        assert service.get_json("text=one")["code"] == 1007
        service.set_settings({"qcloud": {"secretId": "AKIDsecond"}})
        assert service.get_json("text=one")["code"] == 1008
        service.set_settings({"qcloud": {"secretId": "AKIDsecond", "secretKey": 7}})
        assert service.get_json("text=one")["code"] == 1008
        service.set_settings({"qcloud": None})
        assert service.get_json("text=one")["code"] == 1007
        service.set_settings("{not json")
        reply = service.get_json("text=one")
        assert reply["code"] == 1001 and reply["message"].startswith("Failed to access store: ")
        os.remove(service.store)
        assert service.get_json("text=one")["code"] == 1007
    finally:
        cloud.credentials = (SECRET_ID, SECRET_KEY)
    assert len(cloud.calls) == 2


def test_nothing_to_speak(service, cloud):
    for query in (None, "", "role=3"):
        reply = service.get_json(query)
        assert reply["code"] == 1009 and isinstance(reply["message"], str), query
    assert cloud.calls == []


def test_prepared_lines_failures(service, cloud):
    assert service.get_json("file=missing") == {"code": 1004, "message": "The file does not exist"}
    os.makedirs(os.path.join(service.docs, "Tavtools", "Data", "txt", "folder.txt"))
    assert service.get_json("file=folder") == {"code": 1003, "message": "Is a directory (os error 21)"}
    service.lines_file("gbk.txt", "你好\n".encode("gbk"))
    assert service.get_json("file=gbk") == {"code": 1003, "message": "stream did not contain valid UTF-8"}
    service.lines_file("blank.txt", " \r\n\t\n\u3000\n".encode())
    assert service.get_json("file=blank") == {"code": 1002, "message": "没有非空行可以随机选择！"}
    assert cloud.calls == [] and service.cache_files() == []


def test_file_names_are_plain_names(service, cloud):
    # Valid prepared lines one folder up and at the root of the tree: never to be read.
    outside = os.path.join(service.docs, "Tavtools", "Data")
    os.makedirs(outside, exist_ok=True)
    with open(os.path.join(outside, "secret.txt"), "w") as f:
        f.write("outside\n")
    with open(os.path.join(service.root, "secret.txt"), "w") as f:
        f.write("outside\n")
    service.lines_file("ok.txt", b"inside\n")
    for name in ("../secret", "..\\secret", "..%2Fsecret", "C:\\x", "C:x", "/" + service.root + "/secret",
                 "sub/ok", "ok%00"):
        assert service.get_json("file=" + name) == {"code": 1004, "message": "The file does not exist"}, name
    assert cloud.calls == []
    # The name rule: every trailing ".txt" goes, one comes back.
    for name in ("ok", "ok.txt", "ok.txt.txt"):
        assert service.get("file=" + name)[0] == 200
    assert [json.loads(c["raw"])["Text"] for c in cloud.calls] == ["inside"]  # then hits
    service.lines_file(".txt", b"dot\n")
    assert service.get("file=.txt")[0] == 200 and service.get("file=")[0] == 200
    assert json.loads(cloud.calls[-1]["raw"])["Text"] == "dot"


def test_lines_are_trimmed_and_templated(service, cloud):
    service.lines_file("greet.txt", "\ufeff\n  [你好|您好]{time}  \r\n\n".encode())
    clock = set()
    for _ in range(16):
        clock.add(time.strftime("%H:%M", time.gmtime()))  # the service runs with TZ=UTC
        assert service.get("file=greet&text=ignored")[0] == 200
        clock.add(time.strftime("%H:%M", time.gmtime()))
    texts = {json.loads(c["raw"])["Text"] for c in cloud.calls}
    # The first line holds only a BOM: a candidate of its own, kept by the trim.
    allowed = {"\ufeff"} | {g + t for g in ("你好", "您好") for t in clock}
    assert texts <= allowed and len(texts) >= 2, texts
    assert cloud.problems == []


def test_text_is_spoken_as_given(service, cloud):
    status, headers, _ = service.get("text=" + urllib.parse.quote(" [a|b] {time} "))
    assert status == 200 and json.loads(cloud.calls[-1]["raw"])["Text"] == " [a|b] {time} "
    status, headers, _ = service.get("text=a%0Ab")
    assert status == 200 and "content-disposition" not in headers
    assert json.loads(cloud.calls[-1]["raw"])["Text"] == "a\nb"
    assert cloud.calls[-1]["raw"].count(b"a\\nb") == 1
    status, headers, _ = service.get("text=a%09b")
    assert headers["content-disposition"].startswith(b"attachment; filename=a\tb_")
    status, _, _ = service.get("text=")
    assert status == 200 and json.loads(cloud.calls[-1]["raw"])["Text"] == ""
    assert cloud.problems == []


@pytest.mark.parametrize("mode,code,message,console", [
    ("error", 1005, "bad", True),
    ("error500", 1005, "down", True),
    ("empty_error", 1005, None, True),
    ("garbage", 1012, None, True),
    ("no_audio", 1013, None, True),
    ("bad_base64", 1014, None, True),
    ("drop", 1006, "Generation failed!", False),
    ("silent", 1006, "Generation failed!", False),
])
def test_cloud_failures(service, cloud, mode, code, message, console):
    cloud.reset(mode)
    path, _ = service.entry("hello_0_0_0_neutral_100")
    started = time.time()
    reply = service.get_json("text=hello")
    assert time.time() - started < 10
    assert reply["code"] == code
    if message is not None or code == 1005:
        assert reply["message"] == message
    else:
        assert isinstance(reply["message"], str) and reply["message"]
    assert service.lines(service.out) == (["文件不存在，在线生成 " + path] if console else [])
    assert service.cache_files() == []
    assert cloud.problems == []
    # The service goes on.
    cloud.reset("audio")
    assert service.get("text=hello")[0] == 200


def test_cloud_unreachable(cloud):
    cloud.reset()
    root = tempfile.mkdtemp(prefix="tavori-speech-")
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]
    service = Service(root, "127.0.0.1:%d" % closed_port, cloud.ca_file)
    try:
        service.set_credentials()
        assert service.get_json("text=x") == {"code": 1006, "message": "Generation failed!"}
        assert service.lines(service.out) == [] and service.cache_files() == []
    finally:
        service.stop()
        shutil.rmtree(root, ignore_errors=True)


def test_untrusted_certificate_fails(cloud):
    root = tempfile.mkdtemp(prefix="tavori-speech-")
    service = Service(root, cloud.host, "/nonexistent-ca.pem")
    try:
        service.set_credentials()
        assert service.get_json("text=x")["code"] == 1006
        assert cloud.calls == []
    finally:
        service.stop()
        shutil.rmtree(root, ignore_errors=True)


def test_every_cloud_call_opens_its_own_connection(service, cloud):
    # The stand-in keeps connections open; a call must neither reuse one nor leave one behind.
    for n in range(3):
        assert service.get("text=call%d" % n)[0] == 200
    ports = [c["port"] for c in cloud.calls]
    assert len(ports) == 3 and len(set(ports)) == 3, ports


def test_concurrent_misses_leave_one_complete_entry(cloud):
    # Six calls at once on a loaded machine may outlast the short limit the other tests use.
    cloud.reset()
    root = tempfile.mkdtemp(prefix="tavori-speech-")
    service = Service(root, cloud.host, cloud.ca_file, timeout_ms=30000)
    try:
        service.set_credentials()
        concurrent_misses_leave_one_complete_entry(service, cloud)
    finally:
        service.stop()
        shutil.rmtree(root, ignore_errors=True)


def concurrent_misses_leave_one_complete_entry(service, cloud):
    cloud.wav_for_call = lambda n: make_wav(seed=n, frames=40000)
    cloud.delay = 0.3
    path, _ = service.entry("same_0_0_0_neutral_100")
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        results = list(pool.map(lambda _: service.get("text=same"), range(6)))
    assert all(status == 200 for status, _, _ in results)
    clips = {make_wav(seed=n, frames=40000) for n in range(len(cloud.calls))}
    assert all(body in clips for _, _, body in results)
    with open(path, "rb") as f:
        assert f.read() in clips
    assert service.cache_files() == [path]  # no temporary left
    assert cloud.problems == []


def test_clip_is_sent_when_the_cache_cannot_be_written(service, cloud):
    path, _ = service.entry("blocked_0_0_0_neutral_100")
    os.makedirs(os.path.join(service.docs, "Tavtools", "Cache"))
    with open(os.path.join(service.docs, "Tavtools", "Cache", "audio"), "w") as f:
        f.write("a file where the cache folder belongs")
    status, _, body = service.get("text=blocked")
    assert status == 200 and body == make_wav()
    errors = service.lines(service.err)
    assert len(errors) == 1 and errors[0].startswith("创建缓存目录失败: ")


def test_unreadable_cache_entry(service, cloud):
    path, _ = service.entry("dir_0_0_0_neutral_100")
    os.makedirs(path)
    reply = service.get_json("text=dir")
    assert reply["code"] == 1011 and "Is a directory (os error 21)" in reply["message"]
    assert cloud.calls == []


def test_hand_placed_entry_is_served(service, cloud):
    path, _ = service.entry("hand_0_0_0_neutral_100")
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(b"not even a wav")
    assert service.get("text=hand")[2] == b"not even a wav"
    os.remove(path)
    assert service.get("text=hand")[2] == make_wav() and len(cloud.calls) == 1
