"""A loopback HTTP/1.1 server that answers from a table of canned responses.

Usage: fixture_server.py DIR [CERT KEY] (with CERT and KEY it speaks HTTPS). DIR/routes.json maps a request target (or its path) to
{"status": "HTTP/1.1 200 OK", "headers": [[name, value], ...], "body": str | "body_file": path,
 "cut_after": n, "delay_ms": n, "no_length": bool, "keep_alive": bool, "hold_body": bool}.
Strings are Latin-1, so any byte can be given as \\u00XX. The table is read again for every
request. Each request's raw head (Latin-1) and the client's port are appended to
DIR/requests.jsonl before the answer is sent. With keep_alive the connection stays open for
the next request; with hold_body the head goes out at once and the body only once the file
DIR/release exists. The chosen port is printed on the first line of stdout.
"""
import json
import os
import socket
import sys
import threading
import time


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def serve(conn, folder, lock):
    with conn:
        try:
            if hasattr(conn, "do_handshake"):
                conn.do_handshake()
        except OSError:
            return
        while answer(conn, folder, lock):
            pass


def wait_for_release(folder):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not os.path.exists(os.path.join(folder, "release")):
        time.sleep(0.02)


def answer(conn, folder, lock):
    """Answers one request; true when the connection stays open for another."""
    try:
        head, rest = read_head(conn)
    except OSError:
        return False
    if head is None:
        return False
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    target = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "/"
    with lock:
        with open(os.path.join(folder, "requests.jsonl"), "a", encoding="utf-8") as log:
            log.write(json.dumps({"head": head.decode("latin-1"), "body": rest.decode("latin-1"),
                                  "port": conn.getpeername()[1]}) + "\n")
    with open(os.path.join(folder, "routes.json"), encoding="utf-8") as f:
        routes = json.load(f)
    route = routes.get(target) or routes.get(target.split("?")[0])
    if route is None:
        route = {"status": "HTTP/1.1 404 Not Found", "body": "no such fixture"}
    if "body_file" in route:
        with open(route["body_file"], "rb") as f:
            body = f.read()
    else:
        body = route.get("body", "").encode("latin-1")
    out = route.get("status", "HTTP/1.1 200 OK") + "\r\n"
    for name, value in route.get("headers", []):
        out += name + ": " + value + "\r\n"
    if not route.get("no_length"):
        out += "Content-Length: %d\r\n" % len(body)
    keep_alive = bool(route.get("keep_alive"))
    out += "\r\n" if keep_alive else "Connection: close\r\n\r\n"
    if route.get("delay_ms"):
        time.sleep(route["delay_ms"] / 1000.0)
    if "cut_after" in route:
        body = body[: route["cut_after"]]
    try:
        if route.get("hold_body"):
            conn.sendall(out.encode("latin-1"))
            wait_for_release(folder)
            conn.sendall(body)
        else:
            conn.sendall(out.encode("latin-1") + body)
    except OSError:
        return False
    return keep_alive


def main():
    folder = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    if len(sys.argv) > 3:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        listener = context.wrap_socket(listener, server_side=True, do_handshake_on_connect=False)
    print(listener.getsockname()[1], flush=True)
    lock = threading.Lock()
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            continue
        threading.Thread(target=serve, args=(conn, folder, lock), daemon=True).start()


if __name__ == "__main__":
    main()
