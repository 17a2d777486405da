"""The relay's memory: resident size of the service before, at its peak and after two loads.

  memory.py PORT PID STDERR_FILE

1. A client that never reads while 1 MiB texts are relayed to it (and to one reader) until
   the service ends it at its backlog bound.
2. 30 texts of 16 MiB relayed to 8 readers (one shared copy of each text, not one per reader).

Prints a table in MiB: resident before, the peak, and resident once the clients' connections
are gone.
"""
import asyncio
import base64
import os
import socket
import sys
import time

import websockets


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024  # kB -> MiB
    return 0.0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # VmHWM starts again from the current size


def stuck_client(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    return s  # reads nothing, ever


async def drain(ws, count):
    for _ in range(count):
        await ws.recv()


def sockets(pid):
    fds, n = f"/proc/{pid}/fd", 0
    for fd in os.listdir(fds):
        try:
            n += os.readlink(f"{fds}/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass
    return n


def settled(pid, baseline):
    """Resident size once every connection of the case is gone (and a moment more)."""
    deadline = time.monotonic() + 15
    while sockets(pid) > baseline and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(0.5)
    return status(pid, "VmRSS")


async def never_reading(port, err_file):
    url = f"ws://127.0.0.1:{port}/ws"
    sender = await websockets.connect(url, max_size=None, ping_interval=None)
    reader = await websockets.connect(url, max_size=None, ping_interval=None)
    await sender.recv(), await reader.recv()
    stuck = stuck_client(port)
    await asyncio.sleep(0.2)
    text = "m" * (1 << 20)
    sent, peak_at_bound = 0, 0.0
    got = [0, 0]

    async def count(i, ws):
        while True:
            await ws.recv()
            got[i] += 1
    readers = [asyncio.create_task(count(i, ws)) for i, ws in enumerate((sender, reader))]
    while sent < 200:
        await sender.send(text)
        sent += 1
        with open(err_file, encoding="utf-8", errors="replace") as f:
            if "积压超过" in f.read():
                break
    peak_at_bound = status(PID, "VmHWM")
    while min(got) < sent:  # the echoes and the reader's copies, all of them
        await asyncio.sleep(0.05)
    for t in readers:
        t.cancel()
    stuck.close()
    await sender.close()
    await reader.close()
    return sent, peak_at_bound


async def shared_copies(port):
    url = f"ws://127.0.0.1:{port}/ws"
    readers = [await websockets.connect(url, max_size=None, ping_interval=None) for _ in range(8)]
    sender = await websockets.connect(url, max_size=None, ping_interval=None)
    for ws in readers + [sender]:
        await ws.recv()
    tasks = [asyncio.create_task(drain(ws, 30)) for ws in readers + [sender]]
    text = "s" * (16 << 20)
    for _ in range(30):
        await sender.send(text)
    await asyncio.gather(*tasks)
    for ws in readers + [sender]:
        await ws.close()
    return status(PID, "VmHWM")


def main():
    global PID
    port, PID, err_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    print(f"{'relay memory, MiB resident':44} {'before':>8} {'peak':>8} {'after':>8}")
    baseline = sockets(PID)
    before = status(PID, "VmRSS")
    reset_peak(PID)
    sent, peak = asyncio.run(never_reading(port, err_file))
    print(f"{f'never-reading client, ended after {sent} x 1 MiB':44} "
          f"{before:8.1f} {peak:8.1f} {settled(PID, baseline):8.1f}")
    before = status(PID, "VmRSS")
    reset_peak(PID)
    peak = asyncio.run(shared_copies(port))
    print(f"{'30 x 16 MiB texts to 8 readers':44} "
          f"{before:8.1f} {peak:8.1f} {settled(PID, baseline):8.1f}")


if __name__ == "__main__":
    main()
