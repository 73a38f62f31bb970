#!/usr/bin/python3
"""Two GameStream hosts at the relay, as a client's setup calls meet them.

argv: relay base URL, access token. Prints one line {"a": {client_id, device_id}, "b": {...}}, then
one line per message either host receives: {"on": "a"|"b", "type", "payload", "problems": [...]},
where problems lists how a GameStreamControlRequest departs from the wire form (payload keys
target_id, request_id, path, query in that order, then the relay's from_id; a version-4 UUID;
a known setup path; a query of strings). Each stdin line {"as": "a"|"b", "send": {...}} is sent as
that host's frame."""

import asyncio
import json
import re
import sys

import websockets

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def problems_of(payload_pairs):
    keys = [k for k, _ in payload_pairs]
    payload = dict(payload_pairs)
    out = []
    if keys != ["target_id", "request_id", "path", "query", "from_id"]:
        out.append("key order " + ",".join(keys))
    if not UUID4.match(str(payload.get("request_id", ""))):
        out.append("request_id is not a lower-case version-4 UUID")
    if payload.get("path") not in ("/serverinfo", "/launch", "/cancel"):
        out.append("path " + str(payload.get("path")))
    query = payload.get("query")
    if not isinstance(query, list) or not all(isinstance(v, str) for _, v in query):
        out.append("query is not an object of strings")
    return out


async def main():
    base, token = sys.argv[1], sys.argv[2]
    url = "ws" + base[4:] + "/ws?token=" + token
    hosts = {}
    ids = {}
    for name in ("a", "b"):
        ws = await websockets.connect(url)
        await ws.send(json.dumps({"type": "RegisterHost", "payload": {
            "device_name": "gs-" + name, "device_id": "gs-host-" + name}}))
        reg = json.loads(await ws.recv())["payload"]
        hosts[name] = ws
        ids[name] = {"client_id": reg["client_id"], "device_id": reg["device_id"]}
    print(json.dumps(ids), flush=True)

    async def pump(name, ws):
        async for text in ws:
            # Pairs keep the order of the text, nested objects included.
            pairs = json.loads(text, object_pairs_hook=lambda p: p)
            top = dict(pairs)
            payload_pairs = top.get("payload") or []
            line = {"on": name, "type": top.get("type"), "payload": json.loads(text).get("payload"), "problems": []}
            if top.get("type") == "GameStreamControlRequest":
                line["problems"] = problems_of(payload_pairs)
                line["query_keys"] = [k for k, _ in dict(payload_pairs).get("query", [])]
            print(json.dumps(line), flush=True)

    async def commands():
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            cmd = json.loads(line)
            await hosts[cmd["as"]].send(json.dumps(cmd["send"]))

    tasks = [asyncio.create_task(pump(n, ws)) for n, ws in hosts.items()]
    await commands()
    for t in tasks:
        t.cancel()


asyncio.run(main())
