#!/usr/bin/python3
"""A scripted WebSocket server for the signaling client's tests (python3-websockets).

Prints "PORT <n>" once listening, then for each connection "OPEN <path>", "HEADERS <json>",
"RECV <text>" per received text frame and "GONE" when it ends. Reads commands from stdin, each
applying to the newest connection: "text <json>", "binary", "ping", "close", "drop", "quit".
"""

import asyncio
import json
import sys

import websockets

conns = []


async def handler(ws, path):
    conns.append(ws)
    print("OPEN " + path, flush=True)
    print("HEADERS " + json.dumps([[k, v] for k, v in ws.request_headers.raw_items()]), flush=True)
    try:
        async for msg in ws:
            if isinstance(msg, str):
                print("RECV " + msg, flush=True)
    except websockets.exceptions.ConnectionClosed:
        pass
    print("GONE", flush=True)


async def commands():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = (await reader.readline()).decode()
        if not line or line.strip() == "quit":
            return
        cmd, _, arg = line.rstrip("\n").partition(" ")
        ws = conns[-1] if conns else None
        if ws is None:
            continue
        if cmd == "text":
            await ws.send(arg)
        elif cmd == "binary":
            await ws.send(b"\x00\x01binary")
        elif cmd == "ping":
            await ws.ping()
        elif cmd == "close":
            await ws.close()
        elif cmd == "drop":
            ws.transport.abort()
        print("DONE " + cmd, flush=True)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None) as server:
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        await commands()


asyncio.run(main())
