"""Routes, status replies and bad input, with curl and raw sockets as clients."""
import json
import socket
import subprocess
import time

import pytest


def curl(*args):
    r = subprocess.run(["curl", "-s", "-i", "--max-time", "5", *args], capture_output=True)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else None
    headers = {k.lower(): v for k, _, v in (l.partition(": ") for l in lines[1:])}
    return status, headers, body


def test_start_line_is_the_only_line(service):
    time.sleep(0.2)
    assert service.out == ["正在启动 HTTP 和 WebSocket 服务器...", f"listening {service.port}"]
    assert service.err == []


def test_index_and_api(service):
    status, headers, body = curl(service.base + "/")
    assert status == 200
    assert headers["content-type"] == "application/json; charset=utf-8"
    assert body == b'{"code":0,"message":"Quelt.Tavtools"}'

    before = time.time_ns()
    status, headers, body = curl(service.base + "/api")
    after = time.time_ns()
    assert status == 200 and headers["content-type"] == "application/json; charset=utf-8"
    text = body.decode()
    assert text.startswith('{"code":0,"message":"Api","timestamp":')
    assert before - 10**9 <= json.loads(text)["timestamp"] <= after + 10**9


@pytest.mark.parametrize("path", ["/api?x=1", "/api/", "//api", "/api//", "///api///?a=b"])
def test_normalised_paths_reach_api(service, path):
    status, _, body = curl(service.base + path)
    assert status == 200 and json.loads(body)["message"] == "Api"


@pytest.mark.parametrize("args,status,body", [
    (["/API"], 404, b"not found"),
    (["/other"], 404, b"not found"),
    (["/api/x"], 404, b"not found"),
    (["-X", "POST", "/api"], 405, b"method not allowed"),
    (["-X", "DELETE", "/"], 405, b"method not allowed"),
    (["-X", "POST", "/nowhere"], 404, b"not found"),
])
def test_framework_replies(service, args, status, body):
    *opts, path = args
    got, headers, got_body = curl(*opts, service.base + path)
    assert (got, got_body) == (status, body)
    assert headers["content-type"] == "text/plain; charset=utf-8"


def test_head_is_get_without_body(service):
    r = subprocess.run(["curl", "-s", "-I", "--max-time", "5", service.base + "/"], capture_output=True)
    head = r.stdout.decode()
    assert head.startswith("HTTP/1.1 200")
    assert "content-length: 37" in head.lower()
    # a raw HEAD must leave nothing after the headers: the next request is answered cleanly
    with socket.create_connection(("127.0.0.1", service.port)) as s:
        s.sendall(b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = read_all(s)
    first, _, rest = data.partition(b"\r\n\r\n")
    assert rest.startswith(b"HTTP/1.1 200")


def test_trailing_slash_reaches_ws_and_speech_routes(service):
    status, _, body = curl(service.base + "/ws/")
    assert status == 400  # reached /ws, but is no handshake
    status, _, _ = curl(service.base + "/generateAudio/?text=")
    assert status != 404


@pytest.mark.parametrize("host,ok", [
    ("127.0.0.1", True), ("127.0.0.1:28801", True), ("localhost", True), ("LOCALHOST:1", True),
    ("[::1]", True), ("[::1]:28801", True),
    ("evil.example", False), ("127.0.0.1.evil.example", False), ("localhost.evil", False),
    ("[::2]", False), ("127.0.0.2", False),
])
def test_host_header_must_be_loopback(service, host, ok):
    status, _, body = curl("-H", f"Host: {host}", service.base + "/")
    assert (status == 200) == ok
    if not ok:
        assert (status, body) == (403, b"forbidden")


def read_all(sock, timeout=3):
    sock.settimeout(timeout)
    chunks = []
    try:
        while True:
            c = sock.recv(65536)
            if not c:
                break
            chunks.append(c)
    except socket.timeout:
        pass
    return b"".join(chunks)


def test_request_without_host_passes(service):
    with socket.create_connection(("127.0.0.1", service.port)) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        assert read_all(s).startswith(b"HTTP/1.0 200")


@pytest.mark.parametrize("junk", [
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64,  # a TLS hello
    b"GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",                      # header without colon
    b"GET / HTTP/1.1\r\nX: " + b"a" * 200_000 + b"\r\n\r\n",            # oversized header
    b"GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
], ids=["tls-hello", "no-colon", "oversized-header", "negative-length", "bad-chunk"])
def test_bad_input_ends_only_that_connection(service, junk):
    other = socket.create_connection(("127.0.0.1", service.port))
    with socket.create_connection(("127.0.0.1", service.port)) as s:
        try:
            s.sendall(junk)
        except OSError:
            pass
        data = read_all(s)
        assert not data.startswith(b"HTTP/1.1 200")
    # a client that vanishes mid-request
    half = socket.create_connection(("127.0.0.1", service.port))
    half.sendall(b"GET /api HTTP/1.1\r\nHo")
    half.close()
    other.sendall(b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    assert read_all(other).startswith(b"HTTP/1.1 200")
    other.close()
    assert curl(service.base + "/api")[0] == 200


def test_only_ipv4_loopback(service):
    with pytest.raises(OSError):
        socket.create_connection(("::1", service.port), timeout=2)


def test_bind_failure(make_service):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    s = make_service(port=port)
    assert s.proc.wait(timeout=10) != 0
    time.sleep(0.2)
    assert s.out == ["正在启动 HTTP 和 WebSocket 服务器..."]
    assert s.err == ["服务器启动失败: Address already in use (os error 98)"]
    holder.close()
