#!/usr/bin/python3
"""The relay's signaling test hooks and its Disconnect, driven with the websockets client."""

import asyncio
import json
import subprocess
import sys

import websockets

from relay_api_test import RELAY, check, failures, http


def post(base, path, body):
    st, raw = http(base, "POST", path, body)
    return st, json.loads(raw or b"null") if st == 200 else None


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 5))


async def register(ws, kind, name, device_id):
    await ws.send(json.dumps({"type": kind, "payload": {"device_name": name, "device_id": device_id}}))
    reg = await recv(ws)
    return reg["payload"]["client_id"], reg["payload"]["device_id"]


async def run(base, hooks):
    _, auth = post(base, "/api/auth/device", {"installation_id": "i-h", "device_name": "box"})
    token = auth["access_token"]
    ws_base = "ws" + base[4:] + "/ws?token=" + token
    async with websockets.connect(ws_base) as host, websockets.connect(ws_base) as viewer:
        host_id, dev_id = await register(host, "RegisterHost", "box", "hk-h")
        viewer_id, _ = await register(viewer, "RegisterViewer", "laptop", "v-h")

        st, _ = post(base, "/test/ws/send", {"client_id": viewer_id, "text": "{\"type\":\"Made\",\"payload\":{}}"})
        if not hooks:
            check(st == 404, "no hooks without --test-hooks")
            return
        check(st == 200 and await recv(viewer) == {"type": "Made", "payload": {}}, "frame delivered as given")
        check(post(base, "/test/ws/send", {"client_id": "nobody", "text": "x"})[0] == 404, "unknown connection")

        st, body = post(base, "/test/ws/request-logs", {"client_id": viewer_id, "request_id": "r-1"})
        msg = await recv(viewer)
        check(st == 200 and msg["type"] == "RequestLogs" and msg["payload"]["request_id"] == "r-1", "RequestLogs sent")
        check(msg["payload"]["upload_url"] == base + "/api/logs/upload", "upload address is the relay's own")
        check(msg["payload"]["upload_token"] == body["upload_token"] and "from_id" not in msg["payload"],
              "token as issued, no sender")

        # Disconnect ends the pairing and keeps the socket.
        await viewer.send(json.dumps({"type": "DirectConnectRequest", "payload": {"target_device_id": dev_id, "pin": ""}}))
        await recv(host)  # ConnectionRequest
        await recv(viewer)  # DirectConnectResult
        await viewer.send(json.dumps({"type": "Disconnect", "payload": None}))
        check(await recv(host) == {"type": "PeerDisconnected", "payload": {"peer_id": viewer_id}}, "peer told")
        await viewer.send(json.dumps({"type": "Ping", "payload": None}))
        check(await recv(viewer) == {"type": "Pong"}, "socket kept after Disconnect")
        await viewer.send(json.dumps({"type": "SdpAnswer", "payload": {"target_id": host_id, "sdp": "x"}}))
        check((await recv(viewer))["type"] == "Error", "pairing ended")

        st, _ = post(base, "/test/ws/drop", {"client_id": viewer_id})
        check(st == 200, "drop hook")
        try:
            await asyncio.wait_for(viewer.recv(), 5)
            check(False, "dropped socket ends")
        except websockets.exceptions.ConnectionClosed as e:
            check(e.rcvd is None, "dropped without a close frame")


def main():
    for hooks in (False, True):
        p = subprocess.Popen([RELAY, "--port", "0"] + (["--test-hooks"] if hooks else []), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        try:
            base = p.stdout.readline().strip().rsplit(" ", 1)[1]
            asyncio.run(run(base, hooks))
        finally:
            p.terminate()
            p.wait(10)
    p = subprocess.run([RELAY, "--listen", "0.0.0.0", "--port", "0", "--test-hooks", "--cert", "/nonexistent"],
                       capture_output=True, text=True, timeout=10)
    check(p.returncode == 2 and "loopback" in p.stderr, "hooks only on loopback")
    print(f"relay_signaling_hooks: {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
