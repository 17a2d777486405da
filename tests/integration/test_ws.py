"""The WebSocket relay over real sockets, with Python's websockets as the client."""
import asyncio
import base64
import os
import re
import socket
import struct
import time

import pytest
import websockets

ID = r"(\d+)"
GREEN = "\x1b[32m"
RED = "\x1b[31m"
RESET = "\x1b[0m"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


async def nothing_more(ws, wait=0.3):
    try:
        msg = await asyncio.wait_for(ws.recv(), wait)
    except asyncio.TimeoutError:
        return True
    pytest.fail(f"unexpected message {msg!r}")


async def connect(service):
    ws = await websockets.connect(service.ws_url)
    assert await ws.recv() == "pong"  # the greeting comes first
    return ws


def session_ids(service):
    started = [m.group(1) for l in service.lines("WebSocket 连接已建立")
               if (m := re.search(re.escape(GREEN) + ID + re.escape(RESET), l))]
    ended = [m.group(1) for l in service.lines("WebSocket 连接已终止")
             if (m := re.search(re.escape(RED) + ID + re.escape(RESET), l))]
    return started, ended


def assert_no_stale_sessions(service, expected):
    assert service.wait_line("WebSocket 连接已终止", timeout=5, count=expected)
    started, ended = session_ids(service)
    assert sorted(started) == sorted(ended)


def test_lines_and_colours(service):
    async def go():
        ws = await connect(service)
        await ws.close()
    run(go())
    assert service.wait_line("WebSocket 连接已终止", timeout=5)
    assert "\x1b[33m启动 WebSocket 连接...\x1b[0m" in service.out
    started, ended = session_ids(service)
    assert len(started) == 1 and started == ended
    cid = started[0]
    assert f"WebSocket 连接已建立，客户端ID：{GREEN}{cid}{RESET}" in service.out
    assert f"WebSocket 连接已终止，客户端ID： {RED}{cid}{RESET}" in service.out
    assert "收到Close消息，原因: Some((Normal, \"\"))" in service.out


def test_echo_once_and_one_copy_to_each_other(service):
    async def go():
        a, b, c = [await connect(service) for _ in range(3)]
        await a.send("hello")
        assert await a.recv() == "hello"
        assert await b.recv() == "hello"
        assert await c.recv() == "hello"
        for ws in (a, b, c):
            await nothing_more(ws)
        await b.send("你好，世界")
        for ws in (a, b, c):
            assert await ws.recv() == "你好，世界"
        for ws in (a, b, c):
            await ws.close()
    run(go())
    assert "收到文本消息: hello" in service.out
    assert_no_stale_sessions(service, 3)


@pytest.mark.parametrize("word", ["ping", "PING", "Pong", "HeartBeat", "heartbeat"])
def test_heartbeat_words(service, word):
    async def go():
        a, b = await connect(service), await connect(service)
        await a.send(word)
        assert await a.recv() == "pong"
        await nothing_more(a)
        await nothing_more(b)
        await a.close(); await b.close()
    run(go())
    assert f"收到文本消息: {word}" in service.out


@pytest.mark.parametrize("text", [" ping", "pings", "ping ", "PINGs", "PİNG", "ＰＩＮＧ"])
def test_near_heartbeat_words_are_relayed(service, text):
    async def go():
        a, b = await connect(service), await connect(service)
        await a.send(text)
        assert await a.recv() == text
        assert await b.recv() == text
        await a.close(); await b.close()
    run(go())


def test_empty_text_only_logged(service):
    async def go():
        a, b = await connect(service), await connect(service)
        await a.send("")
        await nothing_more(a); await nothing_more(b)
        await a.close(); await b.close()
    run(go())
    assert "收到文本消息: " in service.out


def test_binary_and_ping_to_sender_only(service):
    async def go():
        a, b = await connect(service), await connect(service)
        await a.send(b"\x00\x01\x02")
        assert await a.recv() == b"\x00\x01\x02"
        waiter = await a.ping(b"abcd")
        await asyncio.wait_for(waiter, 5)
        await nothing_more(b)
        await a.close(); await b.close()
    run(go())
    assert "收到二进制消息，长度: 3" in service.out
    assert "收到Ping消息，长度: 4" in service.out


def test_close_with_reason_rendered(service):
    async def go():
        a = await connect(service)
        await a.close(4001, 'say "hi"\\')
        a2 = await connect(service)
        await a2.close(1001, "")
    run(go())
    assert service.wait_line("WebSocket 连接已终止", timeout=5, count=2)
    assert r'收到Close消息，原因: Some((Library(4001), "say \"hi\"\\"))' in service.out
    assert '收到Close消息，原因: Some((Away, ""))' in service.out


def raw_handshake(port, extra=""):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n{extra}\r\n").encode())
    return s, key


def read_until(s, marker):
    data = b""
    while marker not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def test_handshake_answer(service):
    import hashlib
    s, key = raw_handshake(service.port)
    head = read_until(s, b"\r\n\r\n").split(b"\r\n\r\n")[0].decode()
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    assert head.startswith("HTTP/1.1 101")
    low = head.lower()
    assert "upgrade: websocket" in low and "connection: upgrade" in low
    assert f"sec-websocket-accept: {accept.lower()}" in low
    assert "\r\nserver:" not in low  # no made-up server name
    s.close()


# Requests that reach the upgrade but are no valid opening handshake: (request lines, status,
# body). Nothing may be registered for them and no line written.
REFUSED_HANDSHAKES = [
    ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Version: 13\r\n", 400,
     "The WebSocket handshake Sec-WebSocket-Key field is missing"),
    ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", 426,
     "The WebSocket handshake Sec-WebSocket-Version field is invalid"),
    ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 12\r\n", 426,
     "The WebSocket handshake Sec-WebSocket-Version field is invalid"),
    ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", 400,
     "The WebSocket handshake Sec-WebSocket-Version field is missing"),
    ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Key: " + "A" * 25 + "\r\nSec-WebSocket-Version: 13\r\n", 400,
     "The WebSocket handshake Sec-WebSocket-Key field is invalid"),
    ("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n", 400,
     "The WebSocket handshake Host field is missing"),
]


@pytest.mark.parametrize("request_head,status,body", REFUSED_HANDSHAKES,
                         ids=["no-key", "version-8", "version-12", "no-version", "long-key",
                              "no-host"])
def test_refused_handshake_registers_nothing(service, request_head, status, body):
    s = socket.create_connection(("127.0.0.1", service.port))
    s.sendall((request_head + "\r\n").encode())
    s.settimeout(5)
    answer = read_until(s, b"\r\n\r\n")
    head, _, rest = answer.partition(b"\r\n\r\n")
    assert head.startswith(f"HTTP/1.1 {status} ".encode()), head
    if status == 426:
        assert b"\r\nSec-WebSocket-Version: 13" in head
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(rest) < length:
        rest += s.recv(4096)
    assert rest.decode() == body
    assert s.recv(4096) == b""  # and the connection ends
    s.close()

    async def go():
        a, b = await connect(service), await connect(service)
        await a.send("x")  # the pass meets no stale entry
        assert await a.recv() == "x" and await b.recv() == "x"
        await a.close(); await b.close()
    run(go())
    assert service.wait_line("WebSocket 连接已终止", count=2)
    assert len(service.lines("启动 WebSocket 连接")) == 2, "a refused handshake was registered"
    assert not service.lines("发送消息错误", stream="err")


@pytest.mark.parametrize("origin,allowed", [
    (None, True),  # local tools and streaming software send none
    ("tavori://localhost", True),
    ("http://127.0.0.1:8000", True),
    ("http://localhost:3000", True),
    ("http://[::1]:5173", True),
    ("https://evil.example", False),
    ("null", False),  # a sandboxed frame of any site
    ("http://127.0.0.1.evil.example", False),
])
def test_only_trusted_pages_join_the_relay(service, origin, allowed):
    s, _ = raw_handshake(service.port, f"Origin: {origin}\r\n" if origin else "")
    head = read_until(s, b"\r\n\r\n").split(b"\r\n\r\n")[0].decode()
    s.close()
    if allowed:
        assert head.startswith("HTTP/1.1 101")
        assert service.wait_line("启动 WebSocket 连接", timeout=5)
    else:
        assert head.startswith("HTTP/1.1 403")
        time.sleep(0.2)
        assert not service.lines("启动 WebSocket 连接"), "a refused page was registered"


def masked_frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class RawClient:
    """A client over a plain socket that sends any bytes and reads the server's frames."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:  # before connecting, so the window stays small
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.sock.settimeout(10)
        head, _, self.buf = read_until(self.sock, b"\r\n\r\n").partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101"), head

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def frame(self):
        """(opcode, payload) of the next frame, or None at the end of the stream."""
        if not self._need(2):
            return None
        op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        head = 2
        if n == 126:
            self._need(4)
            n, head = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, head = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(head + n)
        payload, self.buf = self.buf[head:head + n], self.buf[head + n:]
        return op, payload

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def open_sockets(service):
    fds, n = f"/proc/{service.proc.pid}/fd", 0
    for fd in os.listdir(fds):
        try:
            n += os.readlink(f"{fds}/{fd}").startswith("socket:")
        except FileNotFoundError:  # closed meanwhile
            pass
    return n


# Frames that break RFC 6455: (bytes, the receive-error text, close code answered or None).
BAD_FRAMES = {
    "unmasked": (bytes([0x81, 0x05]) + b"hello", "The WebSocket frame was unmasked", 1002),
    "reserved-opcode": (masked_frame(0x3, b"x"),
                        "The WebSocket frame contained an illegal opcode", 1002),
    "reserved-control-opcode": (masked_frame(0xB, b""),
                                "The WebSocket frame contained an illegal opcode", 1002),
    "reserved-bit": (bytes([0xC1]) + masked_frame(0x1, b"x")[1:],
                     "The WebSocket frame contained illegal reserved bits", 1002),
    "bad-utf8": (masked_frame(0x1, b"\xff\xfe"),
                 "The WebSocket frame payload was not valid utf8", 1007),
    "bad-utf8-across-fragments": (masked_frame(0x1, b"ok \xe4", fin=False) +
                                  masked_frame(0x0, b"\x41"),
                                  "The WebSocket frame payload was not valid utf8", 1007),
    "fragmented-control": (masked_frame(0x9, b"p" * 10, fin=False),
                           "The WebSocket control frame was fragmented", 1002),
    "oversized-control": (masked_frame(0x9, b"p" * 126),
                          "The WebSocket control frame size was invalid", 1002),
    "stray-continuation": (masked_frame(0x0, b"x"),
                           "The WebSocket continuation frame was unexpected", 1002),
    "text-inside-a-fragmented-text": (masked_frame(0x1, b"a", fin=False) + masked_frame(0x1, b"b"),
                                      "The WebSocket data frame was unexpected", 1002),
    "non-canonical-length": (bytes([0x81, 0xFE, 0x00, 0x05]) + b"\0\0\0\0" + b"hello",
                             "The WebSocket frame size was not canonical", 1002),
    "too-big": (bytes([0x81, 0xFF]) + struct.pack("!Q", 1 << 40) + b"\0\0\0\0" + b"a" * 64,
                "The WebSocket message exceeded the locally configured limit", 1009),
    "one-byte-close": (masked_frame(0x8, b"\x03"),
                       "The WebSocket close frame payload size was invalid", 1002),
    "close-reason-not-utf8": (masked_frame(0x8, b"\x03\xe8\xff"),
                              "The WebSocket close frame payload was not valid utf8", 1002),
    "vanishes-mid-frame": (bytes([0x81, 0xFE, 0x00]), "End of file", None),
}


@pytest.mark.parametrize("case", BAD_FRAMES)
def test_bad_frame_is_reported_and_ends_the_session_at_once(service, case):
    frame, text, close_code = BAD_FRAMES[case]

    async def go():
        a = await connect(service)
        bad = RawClient(service.port)
        assert bad.frame() == (0x1, b"pong")
        started = time.monotonic()
        bad.send(frame)
        if close_code is None:
            bad.sock.shutdown(socket.SHUT_WR)
        # The client keeps the connection open and reads nothing, yet the line comes at once.
        line = await asyncio.to_thread(service.wait_line, "WebSocket 消息接收错误: ", 5, "err")
        assert line == "WebSocket 消息接收错误: " + text
        assert await asyncio.to_thread(service.wait_line, "WebSocket 连接已终止", 5)
        assert time.monotonic() - started < 2
        # The layer answers with its close frame and shuts its side.
        if close_code is not None:
            op, payload = bad.frame()
            assert (op, struct.unpack("!H", payload[:2])[0]) == (0x8, close_code)
        assert bad.frame() is None
        bad.close()
        await a.send("still here")  # the other session goes on and the pass meets no entry
        assert await a.recv() == "still here"
        await nothing_more(a)
        await a.close()
    run(go())
    assert_no_stale_sessions(service, 2)
    assert not service.lines("发送消息错误|广播消息错误", stream="err")


def test_close_handshake_is_bounded(service):
    """A client that breaks the protocol and then holds the connection open loses it soon."""
    before = open_sockets(service)
    bad = RawClient(service.port)
    assert bad.frame() == (0x1, b"pong")
    bad.send(masked_frame(0x3, b"x"))
    assert service.wait_line("WebSocket 连接已终止", timeout=5)
    started = time.monotonic()
    assert wait_for(lambda: open_sockets(service) == before, timeout=10), \
        "the server still holds the connection"
    assert time.monotonic() - started < 5
    bad.close()


def test_blocked_relay_send_does_not_outlive_a_protocol_error(service):
    """The relay is stuck writing to a client that reads nothing; its bad frame still ends it."""
    size, count = 256 * 1024, 40  # far more than the socket buffers hold

    async def go():
        sender = await connect(service)
        stuck = RawClient(service.port, rcvbuf=4096)
        for i in range(count):
            await sender.send(f"{i:03d}" + "b" * size)
            assert (await sender.recv()).startswith(f"{i:03d}")
        await asyncio.sleep(0.3)  # the relay to `stuck` is now blocked
        started = time.monotonic()
        stuck.send(masked_frame(0x1, b"\xff"))
        line = await asyncio.to_thread(service.wait_line, "WebSocket 连接已终止", 5)
        assert line and time.monotonic() - started < 2
        stuck.close()
        await sender.close()
    run(go())
    assert service.lines("WebSocket 消息接收错误: The WebSocket frame payload was not valid utf8",
                         stream="err")
    assert not service.lines("广播消息错误", stream="err")
    assert_no_stale_sessions(service, 2)


# Close codes as they come on the wire, the close line's rendering, and the code answered.
CLOSE_CODES = [
    (1000, "Normal", 1000), (1001, "Away", 1001), (1003, "Unsupported", 1003),
    (1013, "Again", 1013), (999, "Bad(999)", 1002), (0, "Bad(0)", 1002),
    (1004, "Bad(1004)", 1002), (1005, "Status", 1002), (1006, "Abnormal", 1002),
    (1014, "Bad(1014)", 1002), (1015, "Tls", 1002), (1016, "Reserved(1016)", 1002),
    (2000, "Reserved(2000)", 1002), (2999, "Reserved(2999)", 1002), (3000, "Iana(3000)", 3000),
    (4001, "Library(4001)", 4001), (4999, "Library(4999)", 4999), (5000, "Bad(5000)", 1002),
    (65535, "Bad(65535)", 1002), (None, None, 1000),
]


def test_close_codes_rendered_as_received(service):
    for i, (code, name, answer) in enumerate(CLOSE_CODES):
        c = RawClient(service.port)
        assert c.frame() == (0x1, b"pong")
        reason = f'case {i} "q"'.encode()
        c.send(masked_frame(0x8, b"" if code is None else struct.pack("!H", code) + reason))
        op, payload = c.frame()
        assert (op, struct.unpack("!H", payload[:2])[0]) == (0x8, answer), code
        assert c.frame() is None
        c.close()
        expected = "None" if code is None else f'Some(({name}, "case {i} \\"q\\""))'
        assert service.wait_line("收到Close消息", count=i + 1)
        assert service.lines("收到Close消息")[i] == "收到Close消息，原因: " + expected
    assert_no_stale_sessions(service, len(CLOSE_CODES))
    assert not service.lines("WebSocket 消息接收错误", stream="err")


def test_texts_relayed_during_upgrade_follow_the_greeting(service):
    async def go():
        a = await connect(service)
        s, _ = raw_handshake(service.port)
        assert service.wait_line("启动 WebSocket 连接", count=2)  # registered: relays now reach it
        await asyncio.sleep(0.05)
        for i in range(20):
            await a.send(f"m{i}")
        for i in range(20):
            assert await a.recv() == f"m{i}"
        data = read_until(s, b"m19")
        body = data.split(b"\r\n\r\n", 1)[1]
        texts, pos = [], 0
        while pos < len(body):
            n = body[pos + 1] & 0x7F
            texts.append(body[pos + 2:pos + 2 + n].decode())
            pos += 2 + n
        assert texts == ["pong"] + [f"m{i}" for i in range(20)]
        s.close()
        await a.close()
    run(go())


def test_slow_reader_keeps_backlog_in_order(service):
    n = 3000

    async def go():
        sender = await connect(service)
        slow = await websockets.connect(service.ws_url, max_queue=1, read_limit=1024)
        slow.transport.pause_reading()  # build a backlog on the server side
        await asyncio.sleep(0.1)
        for i in range(n):
            await sender.send(f"{i:06d}" + "x" * 200)
        for i in range(n):
            assert await sender.recv() == f"{i:06d}" + "x" * 200
        slow.transport.resume_reading()
        assert await slow.recv() == "pong"
        for i in range(n):
            assert await slow.recv() == f"{i:06d}" + "x" * 200
        await sender.close(); await slow.close()
    run(go())
