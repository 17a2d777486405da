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


@pytest.mark.parametrize("text", [" ping", "pings", "ping ", "PINGs"])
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
    s.close()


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
    else:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


@pytest.mark.parametrize("frame", [
    bytes([0x81, 0x05]) + b"hello",                # unmasked client frame
    masked_frame(0x3, b"x"),                        # reserved opcode
    masked_frame(0x1, b"\xff\xfe"),                 # invalid UTF-8 in a text frame
    masked_frame(0x9, b"p" * 10, fin=False),        # fragmented control frame
    bytes([0x81, 0xFE, 0x00]),                      # vanishes mid-frame
], ids=["unmasked", "reserved-opcode", "bad-utf8", "fragmented-control", "mid-frame"])
def test_protocol_violations_end_only_that_session(service, frame):
    async def go():
        a = await connect(service)
        s, _ = raw_handshake(service.port)
        read_until(s, b"pong")
        s.sendall(frame)
        await asyncio.sleep(0.3)
        s.close()
        await a.send("still here")
        assert await a.recv() == "still here"
        await a.close()
    run(go())
    # the bad session ends on its read error, or on relaying "still here" into a dead stream
    assert service.wait_line("WebSocket 消息接收错误: |广播消息错误: ", stream="err", timeout=5)
    assert_no_stale_sessions(service, 2)


def test_failed_upgrade_leaves_no_entry(service):
    s = socket.create_connection(("127.0.0.1", service.port))
    # a handshake that Beast refuses after routing (version 12) registers then undoes it
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 12\r\n\r\n")
    head = read_until(s, b"\r\n\r\n")
    assert not head.startswith(b"HTTP/1.1 101")
    s.close()

    async def go():
        a, b = await connect(service), await connect(service)
        await a.send("x")  # the pass must not meet a stale entry
        assert await a.recv() == "x" and await b.recv() == "x"
        await a.close(); await b.close()
    run(go())
    assert service.wait_line("WebSocket 连接已终止", count=2)
    assert not service.lines("发送消息错误", stream="err")
    assert len(service.lines("启动 WebSocket 连接")) == 3
    assert len(session_ids(service)[0]) == 2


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
