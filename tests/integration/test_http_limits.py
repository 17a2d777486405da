"""The service's bounds, tried as a careless or hostile local client would: long and odd
request heads, bodies on GET, absolute-form targets, silent and slow connections, floods
of connections beyond the descriptor limit. Raw sockets throughout."""
import os
import resource
import selectors
import signal
import socket
import threading
import time

import pytest

from conftest import BUILD, Service, assert_no_fault, sanitized

SERVICE_BIN = os.path.join(BUILD, "tavori_test_service")


def exchange(port, data, timeout=5):
    """Sends data and reads until the service closes (or the timeout); gives all bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # the service may answer and close before it has read everything
        chunks = []
        try:
            while True:
                c = s.recv(65536)
                if not c:
                    break
                chunks.append(c)
        except socket.timeout:
            chunks.append(b"<timeout>")
        except ConnectionResetError:
            chunks.append(b"<reset>")
        return b"".join(chunks)


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.") else None


def get(path, extra=b""):
    return b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + b"Connection: close\r\n\r\n"


@pytest.mark.parametrize("request_bytes,status,body", [
    # A long speech text (about 6,600 Chinese characters, percent-encoded) still fits.
    (get(b"/api?text=" + b"%E4%BD%A0" * 6600), 200, None),
    (get(b"/api?x=" + b"a" * 70_000), 414, b"uri too long"),
    (get(b"/api", b"X-Long: " + b"a" * 70_000 + b"\r\n"), 431, b"request header fields too large"),
    (get(b"/api", b"".join(b"X-%d: v\r\n" % i for i in range(12_000))), 431,
     b"request header fields too large"),
], ids=["long-text-fits", "request-line", "one-long-header", "many-headers"])
def test_request_head_limit_is_answered(service, request_bytes, status, body):
    answer = exchange(service.port, request_bytes)
    assert status_of(answer) == status, answer[:200]
    if body is not None:
        head, _, got = answer.partition(b"\r\n\r\n")
        assert got == body and b"Content-Type: text/plain; charset=utf-8" in head
        assert b"Connection: close" in head


def chunked(body):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)


@pytest.mark.parametrize("coding,status", [
    (b"identity", 501), (b"gzip", 501), (b"xchunked", 501), (b"gzip, chunked", 501),
    (b"chunked, gzip", 501), (b"chunked, chunked", 400), (b"chunked", 200), (b"Chunked", 200),
])
def test_transfer_codings(service, coding, status):
    answer = exchange(service.port, b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                      + coding + b"\r\nConnection: close\r\n\r\n" + chunked(b"hello"))
    assert status_of(answer) == status, answer[:200]
    if status == 501:
        assert answer.endswith(b"\r\n\r\ntransfer coding not implemented")


@pytest.mark.parametrize("target,host,status,message", [
    (b"http://127.0.0.1:28801/api", b"127.0.0.1", 200, b'"Api"'),
    (b"HTTP://localhost/api/?x=1", b"evil.example", 200, b'"Api"'),  # the target's authority counts
    (b"http://127.0.0.1:9", None, 200, b'"Quelt.Tavtools"'),
    (b"http://127.0.0.1//api//", b"127.0.0.1", 200, b'"Api"'),
    (b"http://evil.example/api", b"127.0.0.1", 403, b"forbidden"),
    (b"http://user@127.0.0.1/api", b"127.0.0.1", 403, b"forbidden"),
    (b"http://127.0.0.1/nowhere", b"127.0.0.1", 404, b"not found"),
])
def test_absolute_form_targets(service, target, host, status, message):
    head = b"GET " + target + b" HTTP/1.1\r\n" + (b"Host: " + host + b"\r\n" if host else b"")
    answer = exchange(service.port, head + b"Connection: close\r\n\r\n")
    assert status_of(answer) == status, answer[:200]
    assert message in answer.partition(b"\r\n\r\n")[2]


def test_small_bodies_are_dropped_large_ones_refused(service):
    # A small body is read and dropped: the next request on the connection is answered.
    two = (b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000\r\n\r\n" + b"G" * 10000
           + b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    answer = exchange(service.port, two)
    assert answer.count(b"HTTP/1.1 200 OK") == 2 and answer.endswith(b'"Quelt.Tavtools"}')
    # Past the bound the answer is 413, delivered before the close (not a reset), for a
    # declared length and for a chunked body alike.
    for framing, body in ((b"Content-Length: %d\r\n" % (4 << 20), b"x" * (4 << 20)),
                          (b"Transfer-Encoding: chunked\r\n", chunked(b"x" * (1 << 20)))):
        answer = exchange(service.port, b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing
                          + b"\r\n" + body)
        assert status_of(answer) == 413 and answer.endswith(b"payload too large"), answer[:200]


def test_malformed_requests_get_400(service):
    for junk in (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64 + b"\r\n\r\n",
                 b"GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
                 b"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"):
        answer = exchange(service.port, junk)
        assert status_of(answer) == 400 and answer.endswith(b"bad request"), (junk, answer)


def closed_within(sock, seconds, feed=None):
    """True when the service closes the connection within `seconds`; `feed` sends a byte
    every 0.2 s meanwhile (a client trickling its head)."""
    sock.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            pass
        except ConnectionResetError:
            return True
        if feed:
            try:
                sock.send(feed)
            except OSError:
                return True
    return False


def test_silent_slow_and_idle_connections_are_closed(make_service):
    s = make_service({"TAVORI_HEAD_TIME_MS": "1000"})
    silent = socket.create_connection(("127.0.0.1", s.port))
    slow = socket.create_connection(("127.0.0.1", s.port))
    slow.sendall(b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
    kept = socket.create_connection(("127.0.0.1", s.port))
    kept.sendall(b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert kept.recv(4096).startswith(b"HTTP/1.1 200")
    assert closed_within(silent, 4)
    assert closed_within(slow, 4, feed=b"a")
    assert closed_within(kept, 4)
    for c in (silent, slow, kept):
        c.close()
    assert status_of(exchange(s.port, get(b"/api"))) == 200


def place_clip(s, clip):
    """Credentials and a cache entry for text=big, placed by hand (an entry is served as is)."""
    import hashlib
    store = os.path.join(s.home.name, "data", "com.quelt.tavtools", "settings.json")
    os.makedirs(os.path.dirname(store), exist_ok=True)
    with open(store, "w") as f:
        f.write('{"qcloud":{"secretId":"id","secretKey":"key"}}')
    key = hashlib.md5(b"big_0_0_0_neutral_100").hexdigest()
    entry = os.path.join(s.home.name, "Documents", "Tavtools", "Cache", "audio", key[:4], key[4:16],
                         key + ".wav")
    os.makedirs(os.path.dirname(entry))
    with open(entry, "wb") as f:
        f.write(clip)
    return entry


def test_hits_stream_whole_and_a_client_that_does_not_read_is_dropped(make_service):
    s = make_service({"TAVORI_SEND_TIME_MS": "1000"})
    clip = bytes(range(256)) * (96 << 10)  # 24 MiB
    place_clip(s, clip)
    # A reader gets the clip whole, with its length.
    answer = exchange(s.port, get(b"/generateAudio?text=big"), timeout=30)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert b"Content-Length: %d" % len(clip) in head and body == clip
    # HEAD: the length, no body.
    answer = exchange(s.port, b"HEAD /generateAudio?text=big HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Connection: close\r\n\r\n")
    assert b"Content-Length: %d" % len(clip) in answer and answer.endswith(b"\r\n\r\n")
    # One that never reads is dropped once its answer stops moving.
    idle = socket.socket()
    idle.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    idle.connect(("127.0.0.1", s.port))
    idle.sendall(get(b"/generateAudio?text=big"))
    time.sleep(4)
    got, idle_closed = 0, False
    idle.settimeout(5)
    try:
        while True:
            c = idle.recv(1 << 20)
            if not c:
                idle_closed = True
                break
            got += len(c)
    except (socket.timeout, ConnectionResetError):
        idle_closed = True
    idle.close()
    assert idle_closed and got < len(clip)
    assert status_of(exchange(s.port, get(b"/api"))) == 200


# ---- floods of connections ---------------------------------------------------------------

def raise_own_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class Flood:
    """`count` connections to the port, kept open: one the service closes is opened again.
    `trickle`: each sends the start of a request head and then a byte a second."""

    def __init__(self, port, count, trickle=False, reconnect=True):
        self.port, self.count, self.trickle, self.reconnect = port, count, trickle, reconnect
        self.stop = threading.Event()
        self.reopened = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, sel):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        sel.register(s, selectors.EVENT_READ)
        if self.trickle:
            try:
                s.send(b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            except OSError:
                pass
        return s

    def _run(self):
        sel = selectors.DefaultSelector()
        socks = {self._open(sel) for _ in range(self.count)}
        last_byte = time.monotonic()
        while not self.stop.is_set():
            for key, _ in sel.select(0.1):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    socks.discard(key.fileobj)
                    if self.reconnect:
                        socks.add(self._open(sel))
                        self.reopened += 1
            if self.trickle and time.monotonic() - last_byte >= 1:
                last_byte = time.monotonic()
                for s in list(socks):
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
        for s in socks:
            s.close()

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def probe_api(port, timeout=10):
    started = time.monotonic()
    answer = exchange(port, get(b"/api"), timeout=timeout)
    return status_of(answer), time.monotonic() - started


@pytest.mark.parametrize("nofile,env,trickle,reconnect", [
    (1024, {}, False, True),                              # idle connections, opened again when closed
    (1024, {}, True, True),                               # each sends a byte a second
    (512, {"TAVORI_MAX_CONNECTIONS": "100000"}, False, False),  # no cap: accept meets EMFILE
], ids=["idle", "byte-a-second", "out-of-descriptors"])
def test_api_answers_under_a_flood(nofile, env, trickle, reconnect):
    if raise_own_descriptor_limit() < 4000:
        pytest.skip("this test needs 4,000 descriptors for its own connections")
    if "TAVORI_MAX_CONNECTIONS" in env and sanitized(SERVICE_BIN):
        # UBSan opens a pipe for its type checks; with no descriptor left it reports them all.
        pytest.skip("a sanitizer build needs spare descriptors for its own checks")
    s = Service(env, prefix=("prlimit", f"--nofile={nofile}:{nofile}", "--"))
    flood = None
    try:
        assert s.port, "service did not start"
        flood = Flood(s.port, 2000, trickle=trickle, reconnect=reconnect)
        time.sleep(1.5)
        for _ in range(5):
            status, took = probe_api(s.port)
            assert status == 200, "no answer to /api under the flood"
            assert took < 5, f"/api took {took:.1f} s under the flood"
        # Full or out of descriptors, the service waits instead of spinning.
        if not reconnect:
            before = cpu_seconds(s.proc.pid)
            time.sleep(2)
            assert cpu_seconds(s.proc.pid) - before < 0.6
        assert s.proc.poll() is None
    finally:
        if flood:
            flood.close()
        s.stop()


def test_api_path_allocates_nothing_per_request(make_service):
    if sanitized(SERVICE_BIN):
        pytest.skip("a sanitizer build's allocator cannot be counted from outside")
    s = make_service({"LD_PRELOAD": os.path.join(BUILD, "libtavori_test_count_malloc.so"),
                      "TAVORI_EVENT_LOOPS": "1"})

    def allocations():
        before = len(s.lines(r"^allocations ", stream="err"))
        s.proc.send_signal(signal.SIGUSR2)
        line = s.wait_line(r"^allocations ", stream="err", count=before + 1)
        return int(line.split()[1])

    with socket.create_connection(("127.0.0.1", s.port)) as c:
        request = b"GET /api HTTP/1.1\r\nHost: 127.0.0.1:28801\r\nOrigin: tavori://localhost\r\n\r\n"

        def round_trips(n):
            for _ in range(n):
                c.sendall(request)
                got = b""
                while not got.endswith(b"}"):
                    got += c.recv(4096)

        round_trips(50)
        first = allocations()
        round_trips(2000)
        assert allocations() - first < 20  # zero per request; a few for the loop's own timers
    stderr = [l for l in s.err if not l.startswith("allocations")]
    assert_no_fault(s.proc, stderr)


def loop_threads(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names.count("service-loop")


def test_event_loops_start_as_connections_arrive(make_service):
    # An idle service holds one loop, not one per core; held connections add loops up to the cap.
    s = make_service({"TAVORI_EVENT_LOOPS": "3"})
    assert loop_threads(s.proc.pid) == 1
    request = b"GET /api HTTP/1.1\r\nHost: 127.0.0.1:28801\r\n\r\n"
    held = [socket.create_connection(("127.0.0.1", s.port), timeout=5) for _ in range(6)]
    try:
        for c in held:
            c.sendall(request)
            got = b""
            while not got.endswith(b"}"):
                got += c.recv(4096)
            assert status_of(got) == 200
        assert loop_threads(s.proc.pid) == 3
    finally:
        for c in held:
            c.close()
    assert_no_fault(s.proc, s.err)
