"""Small local HTTP and WebSocket servers that the tests point the program at."""
import asyncio
import http.server
import ssl
import struct
import subprocess
import threading
import zlib

import websockets


class Site:
    """Answers from a table of routes (path without the query -> (status, headers, body)), else
    with `default`, and records every path asked for, query included; with a certificate it
    speaks HTTPS."""

    def __init__(self, cert=None, key=None, default=(404, {}, b"")):
        self.paths = []
        self.routes = {}
        self.default = default
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                status, headers, body = outer.routes.get(self.path.split("?")[0], outer.default)
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.url = f"https://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def certificate(root, *names):
    """A self-signed certificate for the names ("IP:127.0.0.1", "DNS:x.org"): (cert, key) paths."""
    cert, key = str(root / "cert.pem"), str(root / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=stand-in", "-addext", "subjectAltName=" + ",".join(names),
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


REMOTE_PAGE = (b"<!doctype html><title>remote</title><script>"
               b"try{window.webkit.messageHandlers.bridge.postMessage({cmd:'greet_you',"
               b"args:{name:'remote-page'}})}catch(e){}</script>")


def Recorder():
    """Counts and answers every request with a tiny page; never used by a passing bridge."""
    return Site(default=(200, {"Content-Type": "text/html"}, REMOTE_PAGE))


def png(width, height, rgba):
    """A PNG of 8-bit RGBA pixels."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\0" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class WsEcho:
    """Debian's python3-websockets echoing on a loopback port in a thread (over TLS with a
    certificate); records the path and Origin of every handshake that reaches it."""

    def __init__(self, cert=None, key=None):
        self.loop = asyncio.new_event_loop()
        self.handshakes = []
        ready = threading.Event()

        async def echo(ws, path=None):
            self.handshakes.append((ws.path, ws.request_headers.get("Origin")))
            async for message in ws:
                await ws.send(message)

        async def main():
            context = None
            if cert:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(cert, key)
            self.server = await websockets.serve(echo, "127.0.0.1", 0, ssl=context)
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            await self.server.wait_closed()

        threading.Thread(target=lambda: self.loop.run_until_complete(main()), daemon=True).start()
        ready.wait(10)

    def close(self):
        self.loop.call_soon_threadsafe(self.server.close)
