#!/usr/bin/python3
"""An aiortc viewer of the in-app host through the relay, speaking the input messages and the
host file protocol on the channels the host opens.

  in_app_peer.py <ws url with token> <host device id> <scenario> <work folder>

Scenarios: "input" sends the checked input messages on input-reliable, then leaves (closes the
relay socket) with Ctrl and a mouse button still down; "files" runs the file protocol checks on
`file`, then asks StartFileTransport and downloads again on `file-bulk`. Prints lines
"<kind> <text>": msg <type>, channel <label>, result <name> <value>, done.
"""
import asyncio
import hashlib
import json
import os
import struct
import sys
import uuid

import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
from devstack import split_candidates  # noqa: E402

URL, HOST_DEVICE, SCENARIO, WORK = sys.argv[1:5]
TASKS = set()


def spawn(coro):
    t = asyncio.ensure_future(coro)
    TASKS.add(t)
    t.add_done_callback(TASKS.discard)
    return t


def out(kind, text=""):
    sys.stdout.write(kind + " " + str(text).replace("\n", "\\n") + "\n")
    sys.stdout.flush()


class FileClient:
    """The viewer side of the file protocol on one channel."""

    def __init__(self, channel):
        self.ch = channel
        self.texts = asyncio.Queue()
        self.chunks = {}
        channel.on("message", self.on_message)

    def on_message(self, m):
        if isinstance(m, str):
            self.texts.put_nowait(json.loads(m))
        elif len(m) >= 40:
            tid = m[:36].decode()
            self.chunks.setdefault(tid, []).append((struct.unpack(">I", m[36:40])[0], m[40:]))

    def send(self, obj):
        self.ch.send(json.dumps(obj))

    async def expect(self, pred, timeout=20):
        """The next text message for which pred holds (others are dropped)."""
        loop = asyncio.get_event_loop()
        deadline = loop.time() + timeout
        while True:
            left = deadline - loop.time()
            if left <= 0:
                return None
            try:
                m = await asyncio.wait_for(self.texts.get(), left)
            except asyncio.TimeoutError:
                return None
            if pred(m):
                return m

    def chunk(self, tid, index, data):
        # The viewer's upload frame: id, index little-endian, data.
        self.ch.send(tid.encode() + struct.pack("<I", index) + data)

    async def upload(self, data, name, folder=None, chunk=61440, indices=None):
        tid = str(uuid.uuid4())
        if folder is None:
            self.send({"type": "desktop_upload_start", "request_id": tid, "file_name": name, "file_size": len(data)})
            ready = await self.expect(lambda m: m.get("request_id") == tid)
        else:
            self.send({"type": "upload_start", "transfer_id": tid, "file_name": name, "remote_path": folder,
                       "file_size": len(data)})
            ready = await self.expect(lambda m: m.get("transfer_id") == tid)
        if not ready or ready.get("type") not in ("transfer_start", "desktop_upload_ready"):
            return ready
        parts = [data[i:i + chunk] for i in range(0, len(data), chunk)]
        for n, part in enumerate(parts):
            self.chunk(tid, (indices or list(range(len(parts))))[n], part)
        if folder is None:
            self.send({"type": "desktop_upload_done", "request_id": tid, "total_size": len(data)})
            return await self.expect(lambda m: m.get("request_id") == tid)
        self.send({"type": "upload_complete", "transfer_id": tid})
        return await self.expect(lambda m: m.get("transfer_id") == tid)

    async def download(self, path, timeout=120):
        tid = str(uuid.uuid4())
        self.send({"type": "download_request", "transfer_id": tid, "remote_path": path, "local_path": "/x"})
        end = await self.expect(lambda m: m.get("transfer_id") == tid and m.get("type") != "transfer_start", timeout)
        parts = sorted(self.chunks.pop(tid, []))
        return end, b"".join(p for _, p in parts), [i for i, _ in parts]

    async def listing(self, path):
        rid = str(uuid.uuid4())
        self.send({"type": "list_directory", "request_id": rid, "path": path})
        return await self.expect(lambda m: m.get("request_id") == rid)


async def input_scenario(channels):
    ch = channels["input-reliable"]
    seq = [
        {"type": "mouse", "action": "move", "x": 640, "y": 360, "screenWidth": 1280, "screenHeight": 720},
        {"type": "key", "keyCode": 17, "scanCode": 0x1D, "pressed": True, "modifiers": {"ctrl": True}},
        {"type": "key", "keyCode": 65, "scanCode": 0x1E, "pressed": True, "modifiers": {"ctrl": False}},
        {"type": "key", "keyCode": 65, "scanCode": 0x1E, "pressed": False, "modifiers": {"ctrl": False}},
        {"type": "scroll", "deltaX": 0, "deltaY": 100},
        {"type": "key", "keyCode": 17, "scanCode": 0x1D, "pressed": True, "modifiers": {"ctrl": True}},
        {"type": "mouse", "action": "down", "button": 0, "x": 640, "y": 360, "screenWidth": 1280, "screenHeight": 720},
    ]
    for m in seq:
        ch.send(json.dumps(m))
        await asyncio.sleep(0.3)
    out("result", "input sent")


async def file_checks(fc, work, tag):
    folder = os.path.join(work, "up")
    r = await fc.upload(b"hello folder", "a.txt", folder)
    out("result", "%s folder-upload %s" % (tag, r and r.get("type")))
    r = await fc.upload(b"", "empty.txt", folder)
    out("result", "%s empty-upload %s" % (tag, r and r.get("type")))
    blob = os.urandom(20 * 1024 * 1024)
    with open(os.path.join(work, "big.bin"), "wb") as f:
        f.write(blob)
    end, data, indices = await fc.download(os.path.join(work, "big.bin"))
    same = hashlib.sha256(data).hexdigest() == hashlib.sha256(blob).hexdigest()
    out("result", "%s download %s %s %d" % (tag, end and end.get("type"), same, len(indices)))
    return same


async def files_scenario(channels, pc_ask_file_transport):
    fc = FileClient(channels["file"])
    fc.send({"type": "tcp_transfer_info"})
    r = await fc.expect(lambda m: m.get("type") == "tcp_transfer_info")
    out("result", "tcp %s" % (r and r.get("error")))
    await file_checks(fc, WORK, "file")
    r = await fc.upload(b"hello desktop", "d.txt")
    out("result", "desktop-upload %s" % (r and r.get("type")))
    # Four uploads left open, then a fifth; the same id twice.
    open_ids = []
    for n in range(4):
        tid = str(uuid.uuid4())
        open_ids.append(tid)
        fc.send({"type": "upload_start", "transfer_id": tid, "file_name": "open%d.txt" % n,
                 "remote_path": os.path.join(WORK, "up"), "file_size": 3})
        await fc.expect(lambda m, tid=tid: m.get("transfer_id") == tid)
    tid = str(uuid.uuid4())
    fc.send({"type": "upload_start", "transfer_id": tid, "file_name": "five.txt", "remote_path": os.path.join(WORK, "up"),
             "file_size": 3})
    r = await fc.expect(lambda m: m.get("transfer_id") == tid)
    out("result", "fifth %s" % (r and r.get("error")))
    fc.send({"type": "upload_start", "transfer_id": open_ids[0], "file_name": "dup.txt",
             "remote_path": os.path.join(WORK, "up"), "file_size": 3})
    r = await fc.expect(lambda m: m.get("transfer_id") == open_ids[0])
    out("result", "duplicate %s" % (r and r.get("error")))
    for t in open_ids:
        fc.send({"type": "cancel_transfer", "transfer_id": t})
    await asyncio.sleep(0.5)
    r = await fc.upload(b"x" * 300, "gap.txt", os.path.join(WORK, "up"), chunk=100, indices=[0, 1, 3])
    out("result", "gap %s" % (r and r.get("error")))
    end, _, _ = await fc.download(os.path.join(WORK, "fifo"), 20)
    out("result", "fifo %s" % (end and end.get("error")))
    r = await fc.listing(os.path.join(WORK, "up"))
    out("result", "listing %s" % (",".join(e["name"] for e in r.get("entries", [])) if r else None))
    # The file-only transport: file-bulk takes over.
    bulk = await pc_ask_file_transport()
    if bulk is None:
        out("result", "file-bulk none")
        return
    out("result", "file-bulk open")
    await file_checks(FileClient(bulk), WORK, "bulk")
    r = await FileClient.listing(fc, "/")
    out("result", "main-file-after-bulk %s" % (r and r.get("type")))


async def main():
    pcs = {}
    channels = {}
    opened = {}
    bulk_future = asyncio.get_event_loop().create_future()
    async with websockets.connect(URL, max_size=None) as ws:
        async def send(kind, payload):
            await ws.send(json.dumps({"type": kind, "payload": payload}))

        await send("RegisterViewer", {"device_name": "aiortc-viewer", "device_id": "viewer-aiortc-" + SCENARIO})
        host = None
        started = False

        async def ask_file_transport():
            await send("StartFileTransport", {"target_id": host})
            try:
                return await asyncio.wait_for(bulk_future, 30)
            except asyncio.TimeoutError:
                return None

        async def run():
            for _ in range(200):
                if all(l in opened for l in ("input-reliable", "input-realtime", "file")):
                    break
                await asyncio.sleep(0.1)
            if SCENARIO == "input":
                await input_scenario(channels)
            else:
                await files_scenario(channels, ask_file_transport)
            out("done")
            await ws.close()

        async for raw in ws:
            m = json.loads(raw)
            kind, p = m.get("type"), m.get("payload") or {}
            out("msg", kind + (" " + p["connection_id"] if p.get("connection_id") else ""))
            if kind == "Registered":
                await send("DirectConnectRequest", {"target_device_id": HOST_DEVICE, "pin": "", "codec": None,
                                                    "gamestream_first": False})
            elif kind == "DirectConnectResult":
                host = p.get("host_client_id")
            elif kind == "SdpOffer":
                cid = p.get("connection_id")
                pc = RTCPeerConnection()
                pcs[cid] = pc

                @pc.on("datachannel")
                def on_channel(ch, cid=cid):
                    out("channel", ch.label)
                    channels[ch.label] = ch

                    def is_open(ch=ch):
                        opened[ch.label] = True
                        if ch.label == "file-bulk" and not bulk_future.done():
                            bulk_future.set_result(ch)
                    if ch.readyState == "open":
                        is_open()
                    else:
                        ch.on("open", is_open)

                await pc.setRemoteDescription(RTCSessionDescription(sdp=p["sdp"], type="offer"))
                await pc.setLocalDescription(await pc.createAnswer())
                answer, cands = split_candidates(pc.localDescription.sdp)
                body = {"target_id": host, "sdp": answer}
                if cid:
                    body["connection_id"] = cid
                await send("SdpAnswer", body)
                for mid, index, text in cands:
                    c = {"target_id": host, "candidate": text, "sdp_mid": mid, "sdp_m_line_index": index}
                    if cid:
                        c["connection_id"] = cid
                    await send("IceCandidate", c)
                if not started and not cid:
                    started = True
                    spawn(run())
            elif kind == "IceCandidate":
                pc = pcs.get(p.get("connection_id"))
                text = p.get("candidate", "")
                if pc is not None and text:
                    c = candidate_from_sdp(text.split(":", 1)[1])
                    c.sdpMid, c.sdpMLineIndex = p.get("sdp_mid"), p.get("sdp_m_line_index") or 0
                    await pc.addIceCandidate(c)
    for pc in pcs.values():
        await pc.close()


try:
    asyncio.run(main())
except websockets.ConnectionClosed:
    pass
