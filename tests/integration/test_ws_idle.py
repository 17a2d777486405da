"""The idle limit, with shortened timings and once with the real 5 s / 36 s constants."""
import asyncio
import time

import websockets


def test_idle_client_dropped_with_short_timings(make_service):
    # check every 0.2 s, limit 1 s: a client that keeps talking stays
    service = make_service({"TAVORI_WS_CHECK_MS": "200", "TAVORI_WS_IDLE_MS": "1000"})

    async def go():
        quiet = await websockets.connect(service.ws_url, ping_interval=None)
        chatty = await websockets.connect(service.ws_url, ping_interval=None)
        for _ in range(8):
            await chatty.send("ping")
            await asyncio.sleep(0.4)
        await asyncio.wait_for(quiet.wait_closed(), 5)
        assert chatty.open
        await chatty.close()
    asyncio.run(go())
    assert len(service.lines("超时断开")) == 1
    assert service.lines(r"^客户端 \x1b\[33m\d+\x1b\[0m 超时断开$")


def test_real_constants_drop_between_36_and_41_seconds(make_service):
    s = make_service()

    async def go():
        ws = await websockets.connect(s.ws_url, ping_interval=None)
        assert await ws.recv() == "pong"
        await asyncio.sleep(3.5)
        await ws.send("last words")
        last = time.monotonic()
        assert await ws.recv() == "last words"
        await asyncio.wait_for(ws.wait_closed(), 60)
        return time.monotonic() - last
    elapsed = asyncio.run(go())
    assert 36 <= elapsed <= 41.5, elapsed
    assert s.wait_line("超时断开")
