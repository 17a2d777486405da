"""The relay under load and under misbehaving clients, over real sockets.

Every case is bounded in count and time. Afterwards the registry holds no entry
(tavori_test_service prints its size on SIGUSR1) and "/api" answered throughout.
"""
import asyncio
import base64
import os
import re
import resource
import signal
import socket
import struct
import threading
import time
import urllib.request

import pytest
import websockets

from conftest import Service

CLIENTS = 1000
RECEIVERS = 500
TEXTS = 100


def raise_open_files(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


@pytest.fixture
def relay():
    # The service inherits the limit: both ends hold one descriptor per client.
    if raise_open_files(4 * CLIENTS) < 2 * CLIENTS + 100:
        pytest.skip("the open-files limit cannot be raised far enough for the load test")
    s = Service({"TAVORI_WS_CHECK_MS": "1000", "TAVORI_WS_IDLE_MS": "120000"})
    assert s.port, "service did not start"
    yield s
    s.stop()


def registered(service, timeout=10):
    """The registry's size, read from the service."""
    seen = len(service.lines(r"^registered \d+$"))
    service.proc.send_signal(signal.SIGUSR1)
    line = service.wait_line(r"^registered \d+$", timeout=timeout, count=seen + 1)
    assert line, "no answer to SIGUSR1"
    return int(line.split()[1])


def wait_registered(service, expected, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        n = registered(service)
        if n == expected or time.monotonic() > deadline:
            return n
        time.sleep(0.2)


class ApiProbe:
    """GET /api every 50 ms on its own thread; every answer must come and be right."""

    def __init__(self, service):
        self.url = service.base + "/api"
        self.answers, self.failures = 0, []
        self.stop_flag = threading.Event()
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop_flag.is_set():
            try:
                with self.opener.open(self.url, timeout=15) as r:
                    body = r.read()
                if r.status == 200 and body.startswith(b'{"code":0,"message":"Api","timestamp":'):
                    self.answers += 1
                else:
                    self.failures.append((r.status, body[:80]))
            except Exception as e:  # noqa: BLE001 - every failure is recorded
                self.failures.append(repr(e))
            self.stop_flag.wait(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join(timeout=20)
        assert not self.failures, self.failures[:5]
        assert self.answers > 0


def run(coro, timeout=180):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def connect(service, **kw):
    ws = await websockets.connect(service.ws_url, ping_interval=None, close_timeout=5,
                                  open_timeout=60, **kw)
    assert await asyncio.wait_for(ws.recv(), 60) == "pong"
    return ws


async def connect_many(service, n, **kw):
    gate = asyncio.Semaphore(100)  # all stay connected; only the handshakes are paced

    async def one():
        async with gate:
            return await connect(service, **kw)
    return await asyncio.gather(*(one() for _ in range(n)))


def assert_sessions_balanced(service):
    started = len(service.lines("WebSocket 连接已建立"))
    assert service.wait_line("WebSocket 连接已终止", timeout=30, count=started)
    assert len(service.lines("WebSocket 连接已终止")) == started


def test_thousand_clients_at_once(relay):
    async def go():
        clients = await connect_many(relay, CLIENTS)
        assert await asyncio.to_thread(registered, relay) == CLIENTS
        await clients[0].send("to everyone")
        got = await asyncio.gather(*(asyncio.wait_for(c.recv(), 60) for c in clients))
        assert got == ["to everyone"] * CLIENTS  # the echo and one copy to each other client
        await asyncio.gather(*(c.close() for c in clients))

    with ApiProbe(relay):
        run(go())
        assert wait_registered(relay, 0) == 0
    assert_sessions_balanced(relay)


def test_one_sender_many_receivers_no_loss_duplicate_or_reorder(relay):
    texts = [f"{i:05d}:" + "数据" * (i % 7) for i in range(TEXTS)]

    async def go():
        receivers = await connect_many(relay, RECEIVERS)
        sender = await connect(relay)

        async def collect(ws):
            got = [await asyncio.wait_for(ws.recv(), 60) for _ in texts]
            try:  # nothing beyond the texts sent
                extra = await asyncio.wait_for(ws.recv(), 0.2)
                got.append(extra)
            except asyncio.TimeoutError:
                pass
            return got
        tasks = [asyncio.create_task(collect(ws)) for ws in receivers + [sender]]
        for t in texts:
            await sender.send(t)
        results = await asyncio.gather(*tasks)
        bad = [i for i, got in enumerate(results) if got != texts]
        assert not bad, f"{len(bad)} clients got a wrong sequence, e.g. {results[bad[0]][:5]}"
        await asyncio.gather(*(ws.close() for ws in receivers + [sender]))

    with ApiProbe(relay):
        run(go())
        assert wait_registered(relay, 0) == 0
    assert_sessions_balanced(relay)


def test_slow_readers_build_a_backlog_without_holding_up_others(relay):
    n, size = 400, 16 * 1024  # about 6.5 MB waiting for each slow reader

    async def go():
        sender = await connect(relay)
        fast = await connect_many(relay, 20)
        slow = [await connect(relay, max_queue=1, read_limit=1024, max_size=None) for _ in range(3)]
        for ws in slow:
            ws.transport.pause_reading()
        text = lambda i: f"{i:06d}" + "z" * size  # noqa: E731

        async def collect(ws):
            for i in range(n):
                assert await asyncio.wait_for(ws.recv(), 60) == text(i)
        readers = [asyncio.create_task(collect(ws)) for ws in fast + [sender]]
        for i in range(n):
            await sender.send(text(i))
        # The fast ones (and the sender's echoes) get everything while the slow ones read nothing.
        await asyncio.gather(*readers)
        assert await asyncio.to_thread(registered, relay) == 24
        for ws in slow:
            ws.transport.resume_reading()
            for i in range(n):
                assert await asyncio.wait_for(ws.recv(), 60) == text(i)
        await asyncio.gather(*(ws.close() for ws in [sender] + fast + slow))

    with ApiProbe(relay):
        run(go())
        assert wait_registered(relay, 0) == 0
    assert_sessions_balanced(relay)


def test_a_client_that_never_reads_is_ended_at_the_backlog_bound(relay):
    """Past 64 MiB unsent a client is ended; the others get every text, in order."""
    size, count = 1 << 20, 80  # beyond the bound and what the kernel buffers for `stuck`
    text = lambda i: f"{i:04d}" + "m" * (size - 4)  # noqa: E731

    async def go():
        sender = await connect(relay, max_size=None)
        reader = await connect(relay, max_size=None)
        stuck = socket.socket()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(("127.0.0.1", relay.port))
        key = base64.b64encode(os.urandom(16)).decode()
        stuck.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                       f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        assert await asyncio.to_thread(relay.wait_line, "WebSocket 连接已建立", 10, "out", 3)

        async def collect(ws):
            return [await asyncio.wait_for(ws.recv(), 60) for _ in range(count)]
        tasks = [asyncio.create_task(collect(ws)) for ws in (sender, reader)]
        for i in range(count):
            await sender.send(text(i))
        echoes, relayed = await asyncio.gather(*tasks)
        assert echoes == relayed == [text(i) for i in range(count)]
        ended = await asyncio.to_thread(relay.wait_line, "WebSocket 连接已终止", 10)
        stuck.close()
        await sender.close()
        await reader.close()
        return ended

    with ApiProbe(relay):
        ended = run(go())
    stuck_id = re.search(r"\x1b\[31m(\d+)\x1b\[0m", ended).group(1)
    assert relay.lines(r"^客户端 \x1b\[33m" + stuck_id + r"\x1b\[0m 积压超过 64 MiB，断开连接$",
                       stream="err")
    assert wait_registered(relay, 0) == 0
    assert_sessions_balanced(relay)


def handshake(port, complete=True):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    req = (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
    if not complete:
        s.sendall(req[: len(req) // 2])
        return s
    s.sendall(req)
    data = b""
    while b"pong" not in data:  # the 101 answer, then the greeting
        chunk = s.recv(4096)
        assert chunk, "connection closed during the handshake"
        data += chunk
    return s


def frame_head(opcode, length, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    if length < 126:
        return head + bytes([0x80 | length])
    if length < 65536:
        return head + bytes([0x80 | 126]) + struct.pack("!H", length)
    return head + bytes([0x80 | 127]) + struct.pack("!Q", length)


def masked(opcode, payload, fin=True):
    mask = os.urandom(4)
    return frame_head(opcode, len(payload), fin) + mask + bytes(
        b ^ mask[i % 4] for i, b in enumerate(payload))


def reset(s):
    """Closes with a TCP reset instead of a FIN."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def vanish_mid_frame(port):
    s = handshake(port)
    s.sendall(frame_head(0x1, 1000) + os.urandom(4) + b"x" * 300)
    reset(s)


def vanish_mid_handshake(port):
    reset(handshake(port, complete=False))


def vanish_after_upgrade_request(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    reset(s)


def invalid_utf8_text(port):
    s = handshake(port)
    s.sendall(masked(0x1, "好".encode()[:2] + b"\xc0\xaf"))
    s.recv(4096)
    s.close()


def invalid_utf8_across_fragments(port):
    s = handshake(port)
    s.sendall(masked(0x1, b"ok \xe4", fin=False) + masked(0x0, b"\x41", fin=True))
    s.recv(4096)
    s.close()


def oversize_frame_header(port):
    s = handshake(port)
    s.sendall(frame_head(0x1, 1 << 40) + os.urandom(4) + b"a" * 1024)
    s.recv(4096)
    s.close()


def oversize_message_in_fragments(port):
    s = handshake(port)
    chunk = masked(0x2, b"\0" * (1 << 20), fin=False)
    try:
        for _ in range(40):  # 40 MB in pieces, beyond the layer's message limit
            s.sendall(chunk)
    except OSError:
        pass  # the service dropped us, as it should
    s.close()


def close_without_close_frame(port):
    s = handshake(port)
    s.sendall(masked(0x1, b"PING"))  # answered, not relayed
    s.shutdown(socket.SHUT_WR)
    s.close()


def half_close_frame(port):
    s = handshake(port)
    s.sendall(masked(0x8, struct.pack("!H", 1000) + b"reason")[:5])
    reset(s)


MISBEHAVIOURS = [vanish_mid_frame, vanish_mid_handshake, vanish_after_upgrade_request,
                 invalid_utf8_text, invalid_utf8_across_fragments, oversize_frame_header,
                 oversize_message_in_fragments, close_without_close_frame, half_close_frame]


def test_misbehaving_clients_leave_no_entry(relay):
    async def go():
        watcher = await connect(relay)
        for _ in range(5):
            await asyncio.gather(*(asyncio.to_thread(f, relay.port) for f in MISBEHAVIOURS))
            await watcher.send("still relaying")  # the pass must not trip over a dead entry
            assert await asyncio.wait_for(watcher.recv(), 30) == "still relaying"
        # All but the watcher are gone; the watcher's own session is fine.
        assert await asyncio.to_thread(wait_registered, relay, 1) == 1
        await watcher.send("last")
        assert await watcher.recv() == "last"
        await watcher.close()

    with ApiProbe(relay):
        run(go())
        assert wait_registered(relay, 0) == 0
    assert_sessions_balanced(relay)
    assert relay.lines("WebSocket 消息接收错误: ", stream="err")


def test_a_fresh_client_works_after_the_storm(relay):
    """Misbehaviour and load together, then an ordinary exchange."""
    async def go():
        clients = await connect_many(relay, 200)
        storm = [asyncio.to_thread(f, relay.port) for f in MISBEHAVIOURS * 3]
        sends = [c.send(f"n{i}") for i, c in enumerate(clients[:20])]
        await asyncio.gather(*storm, *sends)
        for c in clients:
            got = sorted([await asyncio.wait_for(c.recv(), 60) for _ in range(20)])
            assert got == sorted(f"n{i}" for i in range(20))
        await asyncio.gather(*(c.close() for c in clients))
        fresh = await connect(relay)
        await fresh.send("hello")
        assert await fresh.recv() == "hello"
        await fresh.close()

    with ApiProbe(relay):
        run(go())
        assert wait_registered(relay, 0) == 0
    assert_sessions_balanced(relay)
    assert re.search(r"收到文本消息: hello$", "\n".join(relay.out), re.M)
