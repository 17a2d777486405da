"""A local HTTPS stand-in for the cloud text-to-speech API.

It checks each request the way the cloud does (method, path, the six headers, the
JSON body) and verifies the TC3-HMAC-SHA256 signature with its own implementation
of the published method. What it answers is set per test through `mode`.
"""
import base64
import datetime
import hashlib
import hmac
import http.server
import io
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import wave

BODY_KEYS = ["Text", "Codec", "SessionId", "Volume", "Speed", "VoiceType",
             "EmotionCategory", "EmotionIntensity"]
HEADERS = ["authorization", "content-type", "host", "x-tc-action", "x-tc-timestamp", "x-tc-version"]


def make_wav(seed=0, frames=1600):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(bytes((i * 7 + seed) % 256 for i in range(frames * 2)))
    return out.getvalue()


def make_certificates(folder):
    """A throw-away CA and a certificate for 127.0.0.1 signed by it."""
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
        "-days", "2", "-subj", "/CN=Tavori test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


def tc3_authorization(secret_id, secret_key, host, content_type, payload, timestamp, service="tts"):
    date = datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc).strftime("%Y-%m-%d")
    canonical = "\n".join([
        "POST", "/", "",
        "content-type:%s\nhost:%s\n" % (content_type, host),
        "content-type;host",
        hashlib.sha256(payload).hexdigest(),
    ])
    scope = "%s/%s/tc3_request" % (date, service)
    to_sign = "\n".join(["TC3-HMAC-SHA256", str(timestamp), scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k_date = hmac.new(("TC3" + secret_key).encode(), date.encode(), hashlib.sha256).digest()
    k_service = hmac.new(k_date, service.encode(), hashlib.sha256).digest()
    k_signing = hmac.new(k_service, b"tc3_request", hashlib.sha256).digest()
    signature = hmac.new(k_signing, to_sign.encode(), hashlib.sha256).hexdigest()
    return "TC3-HMAC-SHA256 Credential=%s/%s, SignedHeaders=content-type;host, Signature=%s" % (
        secret_id, scope, signature)


class CloudStandIn:
    def __init__(self, folder):
        self.ca_file, cert, key = make_certificates(folder)
        self.lock = threading.Lock()
        self.calls = []      # each: {"headers": {...}, "raw": bytes, "port": the client's port}
        self.problems = []   # requests the real cloud would refuse
        self.credentials = ("AKIDstandin", "standin-secret")
        self.mode = "audio"
        self.delay = 0.0
        self.wav_for_call = lambda n: make_wav()

        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # keeps connections open, as the cloud does

            def log_message(self, *args):
                pass

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with standin.lock:
                    n = len(standin.calls)
                    problem = standin.check(self.path, self.headers, raw)
                    standin.calls.append({"headers": {k.lower(): v for k, v in self.headers.items()},
                                          "raw": raw, "port": self.client_address[1]})
                    if problem:
                        standin.problems.append(problem)
                    mode, delay = standin.mode, standin.delay
                if delay:
                    time.sleep(delay)
                if problem:
                    return self.answer(200, {"Response": {"Error": {"Code": "AuthFailure", "Message": problem}}})
                if mode == "audio":
                    audio = base64.b64encode(standin.wav_for_call(n)).decode()
                    return self.answer(200, {"Response": {"Audio": audio, "SessionId": "x", "RequestId": "r"}})
                if mode == "error":
                    return self.answer(200, {"Response": {"Error": {"Code": "InvalidParameter", "Message": "bad"},
                                                          "RequestId": "r"}})
                if mode == "error500":
                    return self.answer(500, {"Response": {"Error": {"Code": "InternalError", "Message": "down"}}})
                if mode == "empty_error":
                    return self.answer(200, {"Response": {"Error": {}}})
                if mode == "garbage":
                    return self.answer(200, b"<html>not json</html>")
                if mode == "no_audio":
                    return self.answer(200, {"Response": {"RequestId": "r"}})
                if mode == "bad_base64":
                    return self.answer(200, {"Response": {"Audio": "UklGR!!!"}})
                if mode == "drop":
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if mode == "cut_body":  # the head and half the body, then the connection drops
                    data = json.dumps({"Response": {"Audio": base64.b64encode(make_wav()).decode()}}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data[: len(data) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if mode == "truncated_base64":
                    audio = base64.b64encode(make_wav()).decode()
                    return self.answer(200, {"Response": {"Audio": audio[:-3]}})
                if mode == "huge_garbage":  # 50 MB that is no JSON at all
                    return self.answer(200, b"<" * (50 << 20))
                if mode == "deep":  # valid JSON nested a million arrays deep (2 MB)
                    depth = 1_000_000
                    return self.answer(200, b'{"Response":' + b"[" * depth + b"]" * depth + b"}")
                if mode == "huge":  # well-formed, with 100 MiB of Base64 "audio"
                    try:
                        self.answer(200, b'{"Response":{"Audio":"' + b"A" * (100 << 20) + b'"}}')
                    except OSError:
                        self.close_connection = True  # the client stopped reading: as it may
                    return
                if mode == "endless":  # an answer that never ends, until the client goes
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.end_headers()
                    chunk = b"A" * (1 << 20)
                    try:
                        self.wfile.write(b'{"Response":{"Audio":"')
                        while True:
                            self.wfile.write(chunk)
                    except OSError:
                        pass
                    self.close_connection = True
                    return
                if mode == "silent":
                    time.sleep(6)
                    return self.answer(200, {"Response": {"Audio": ""}})
                raise AssertionError(mode)

            def answer(self, status, body):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        class Server(http.server.ThreadingHTTPServer):
            # As the cloud does: many connections queue at once and each handshakes on its own
            # thread, so one slow handshake never holds up the others' connects.
            request_queue_size = 128
            daemon_threads = True

            def finish_request(self, request, client_address):
                try:
                    request = context.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                self.RequestHandlerClass(request, client_address, self)

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.host = "127.0.0.1:%d" % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def reset(self, mode="audio"):
        with self.lock:
            self.calls.clear()
            self.problems.clear()
            self.mode = mode
            self.delay = 0.0
            self.wav_for_call = lambda n: make_wav()

    def check(self, path, headers, raw):
        if path != "/":
            return "path %r" % path
        got = {k.lower() for k in headers.keys()}
        missing = [h for h in HEADERS if h not in got]
        if missing:
            return "missing headers %s" % missing
        if any(h.lower().startswith("x-tc-") and h.lower() not in HEADERS for h in got):
            return "unexpected X-TC header"
        if headers["Content-Type"] != "application/json; charset=utf-8":
            return "content type %r" % headers["Content-Type"]
        if headers["Host"] != self.host:
            return "host %r" % headers["Host"]
        if headers["X-TC-Action"] != "TextToVoice" or headers["X-TC-Version"] != "2019-08-23":
            return "action or version"
        timestamp = int(headers["X-TC-Timestamp"])
        if abs(time.time() - timestamp) > 300:
            return "stale timestamp"
        try:
            body = json.loads(raw.decode("utf-8"), object_pairs_hook=list)
        except ValueError:
            return "body is not JSON"
        if [k for k, _ in body] != BODY_KEYS:
            return "body keys %r" % [k for k, _ in body]
        if raw != json.dumps(dict(body), ensure_ascii=False, separators=(",", ":")).encode():
            return "body is not compact"
        expected = tc3_authorization(*self.credentials, headers["Host"], headers["Content-Type"], raw, timestamp)
        if headers["Authorization"] != expected:
            return "signature mismatch"
        return None

    def close(self):
        self.server.shutdown()
        self.server.server_close()
