"""One sender, N receivers spread over processes; each text carries a monotonic timestamp.
Prints deliveries per second and latency to all receivers (p50, p99 of the last arrival)."""
import asyncio
import multiprocessing as mp
import statistics
import sys
import time

import websockets


def receiver_proc(url, count, messages, ready, out):
    async def one(results):
        async with websockets.connect(url, max_queue=None, ping_interval=None) as ws:
            assert await ws.recv() == "pong"
            ready.put(1)
            got = 0
            while got < messages:
                text = await ws.recv()
                seq, sent = text.split(" ", 2)[:2]
                results.append((int(seq), time.monotonic_ns() - int(sent)))
                got += 1

    async def main():
        per = [[] for _ in range(count)]
        await asyncio.gather(*(one(per[i]) for i in range(count)))
        out.put(per)
    asyncio.run(main())


def run(url, n, messages):
    procs = min(8, n)
    ready, out = mp.Queue(), mp.Queue()
    shares = [n // procs + (1 if i < n % procs else 0) for i in range(procs)]
    ps = [mp.Process(target=receiver_proc, args=(url, k, messages, ready, out)) for k in shares]
    for p in ps:
        p.start()
    for _ in range(n):
        ready.get(timeout=60)

    async def send():
        async with websockets.connect(url, max_queue=None, ping_interval=None) as ws:
            assert await ws.recv() == "pong"
            start = time.monotonic()
            for i in range(messages):
                await ws.send(f"{i} {time.monotonic_ns()} payload")
                await ws.recv()  # our echo paces the sender
            return start
    start = asyncio.run(send())
    results = [r for _ in ps for r in out.get(timeout=120)]
    elapsed = time.monotonic() - start
    for p in ps:
        p.join()
    worst = {}
    for per in results:
        for seq, lat in per:
            worst[seq] = max(worst.get(seq, 0), lat)
    lats = sorted(worst.values())
    return n * messages / elapsed, lats[len(lats) // 2] / 1e6, lats[int(len(lats) * 0.99)] / 1e6


if __name__ == "__main__":
    url, n, messages = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rate, p50, p99 = run(url, n, messages)
    print(f"{rate:.0f} {p50:.3f} {p99:.3f}")
