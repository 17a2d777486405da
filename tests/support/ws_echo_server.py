"""A loopback WebSocket echo server (Debian's python3-websockets) for the client's tests.

Usage: ws_echo_server.py [CERT KEY] (with them it speaks wss). Prints its port on the first
line. Echoes every message; the text "close" makes it close with 4001 "bye"; the text
"ping" makes it send a ping with the payload "hi" before echoing; the text "path"
answers with the request's path, "origin" with its Origin header ("-" when none).
"""
import asyncio
import ssl
import sys

import websockets


async def handler(ws, path=None):
    try:
        async for message in ws:
            if message == "close":
                await ws.close(4001, "bye")
                return
            if message == "ping":
                await ws.ping(b"hi")
            if message == "path":
                await ws.send(ws.path)
                continue
            if message == "origin":
                await ws.send(ws.request_headers.get("Origin", "-"))
                continue
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass


async def main():
    context = None
    if len(sys.argv) > 2:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


asyncio.run(main())
