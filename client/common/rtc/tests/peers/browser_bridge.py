#!/usr/bin/python3
"""Loopback signaling between a test and a browser page.

Serves page.html on http://127.0.0.1:<port>/ and a WebSocket on /ws. Lines from the test on
stdin ("<kind> <hex payload>") go to the page as JSON {"kind", "text"}; the page's JSON
messages come back to the test as such lines on stdout. The first line printed is
"port <hex port>".
"""
import asyncio
import http
import json
import os
import sys

import websockets

from peer_lines import messages, out

PAGE = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "page.html"), "rb").read()
clients = set()
backlog = []


async def process_request(path, headers):
    if path == "/ws":
        return None
    return http.HTTPStatus.OK, [("Content-Type", "text/html")], PAGE


async def handler(ws, path=None):
    clients.add(ws)
    for m in backlog:
        await ws.send(m)
    backlog.clear()
    try:
        async for msg in ws:
            m = json.loads(msg)
            out(m["kind"], m.get("text", ""))
    except websockets.ConnectionClosed:
        pass
    finally:
        clients.discard(ws)


async def pump_stdin():
    async for kind, text in messages():
        msg = json.dumps({"kind": kind, "text": text})
        if clients:
            for c in list(clients):
                await c.send(msg)
        else:
            backlog.append(msg)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request) as server:
        port = server.sockets[0].getsockname()[1]
        out("port", str(port))
        await pump_stdin()


asyncio.run(main())
