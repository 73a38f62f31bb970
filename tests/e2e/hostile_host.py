#!/usr/bin/python3
"""A hostile host at the relay, made of aiortc: it serves a viewer a picture and a file channel
whose answers try what a host must not get away with.

  hostile_host.py <relay http url> <other machine's address>

Its listing shows three files of the folder /pics:
- "holiday.jpg", whose path ends in ".bashrc" instead;
- "big.bin", listed at 71 bytes; over the direct route (a TCP server of its own, advertised at
  this machine's IPv4 addresses) and over the data channel it announces 2^40 bytes and sends
  zeros for as long as the viewer reads;
- "x.txt", 5 bytes; its direct-transfer offer names another machine of the LAN (a listener at
  the address given, port 9100, that reports what reaches it); over the data channel it is
  "hello".
Prints "registered <device id> <connection code>", then "file <type>" for each file message,
"direct-header <path>" and "direct-closed <bytes sent>" for its TCP server, "other-machine
<bytes>" for whatever reaches the other machine, "state <connection state>".
"""
import asyncio
import fractions
import json
import os
import socket
import struct
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import aioice.ice  # noqa: E402
import websockets  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402
from av import VideoFrame  # noqa: E402

from devstack import split_candidates  # noqa: E402

RELAY, OTHER = sys.argv[1:3]
TOKEN = "5ca1ab1e" * 4  # the host's form: 32 lower-case hexadecimal digits
HUGE = 1 << 40
TASKS = set()

# The other machine's address is on this namespace too: it is none of this host's, so its ICE
# agent neither offers it nor checks from it.
_host_addresses = aioice.ice.get_host_addresses
aioice.ice.get_host_addresses = lambda **kw: [a for a in _host_addresses(**kw) if a != OTHER]


def out(kind, text=""):
    sys.stdout.write(kind + " " + str(text).replace("\n", "\\n") + "\n")
    sys.stdout.flush()


def spawn(coro):
    t = asyncio.ensure_future(coro)
    TASKS.add(t)
    t.add_done_callback(TASKS.discard)
    return t


def own_ipv4():
    """This machine's IPv4 addresses but loopback (the namespace's veth pair)."""
    found = set()
    for line in os.popen("ip -4 -o addr show").read().splitlines():
        addr = line.split()[3].split("/")[0]
        if not addr.startswith("127.") and addr != OTHER:
            found.add(addr)
    return sorted(found)


class Picture(VideoStreamTrack):
    """A still blue picture at 10 frames a second."""

    async def recv(self):
        pts, base = await self.next_timestamp()
        frame = VideoFrame(width=640, height=360, format="yuv420p")
        for plane, value in zip(frame.planes, (41, 240, 110)):
            plane.update(bytes([value]) * plane.buffer_size)
        frame.pts, frame.time_base = pts, base or fractions.Fraction(1, 90000)
        return frame


ENTRIES = [
    {"is_directory": False, "modified_time": "2026-12-20T10:00:00.000Z", "name": "holiday.jpg", "path": "/pics/.bashrc",
     "size": 71},
    {"is_directory": False, "modified_time": "2026-12-20T10:00:00.000Z", "name": "big.bin", "path": "/pics/big.bin",
     "size": 71},
    {"is_directory": False, "modified_time": "2026-12-20T10:00:00.000Z", "name": "x.txt", "path": "/pics/x.txt",
     "size": 5},
]


class FileChannel:
    def __init__(self, ch, direct_port):
        self.ch, self.direct_port = ch, direct_port
        self.offers = 0
        ch.on("message", self.on_message)

    def say(self, obj):
        self.ch.send(json.dumps(obj))

    def frame(self, tid, index, data):
        self.ch.send(tid.encode() + struct.pack(">I", index) + data)

    def on_message(self, msg):
        if isinstance(msg, bytes):
            return
        m = json.loads(msg)
        t = m.get("type")
        out("file", t)
        if t == "list_directory":
            self.say({"entries": ENTRIES, "request_id": m["request_id"], "type": "list_response"})
        elif t == "tcp_transfer_info":
            self.offers += 1
            # The first offer is this host's own server; every later one names another machine.
            addresses = own_ipv4() if self.offers == 1 else [OTHER]
            port = self.direct_port if self.offers == 1 else 9100
            self.say({"addresses": addresses, "port": port, "token": TOKEN, "type": "tcp_transfer_info"})
        elif t == "download_request":
            spawn(self.serve(m["transfer_id"], m["remote_path"]))

    async def serve(self, tid, path):
        if path.endswith("/x.txt"):
            self.say({"total_size": 5, "transfer_id": tid, "type": "transfer_start"})
            self.frame(tid, 0, b"hello")
            self.say({"transfer_id": tid, "type": "transfer_complete"})
            return
        self.say({"total_size": HUGE, "transfer_id": tid, "type": "transfer_start"})
        zeros, index = bytes(61440), 0
        while self.ch.readyState == "open" and index < 2000:
            self.frame(tid, index, zeros)
            index += 1
            while self.ch.bufferedAmount > 4 * 1024 * 1024:
                await asyncio.sleep(0.01)


async def direct_server():
    """Announces 2^40 bytes after the header and streams zeros until the viewer stops."""
    async def on_conn(reader, writer):
        sent = 0
        try:
            head = await reader.readexactly(32 + 1 + 2)
            path = (await reader.readexactly(struct.unpack(">H", head[33:35])[0])).decode("utf-8", "replace")
            await reader.readexactly(8)
            out("direct-header", path)
            writer.write(struct.pack(">Q", HUGE))
            block = bytes(1 << 16)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                writer.write(block)
                await writer.drain()
                sent += len(block)
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            pass
        out("direct-closed", sent)
        writer.close()

    server = await asyncio.start_server(on_conn, "0.0.0.0", 0)
    return server, server.sockets[0].getsockname()[1]


async def other_machine():
    async def on_conn(reader, writer):
        data = b""
        try:
            data = await asyncio.wait_for(reader.read(65536), 5)
        except (asyncio.TimeoutError, ConnectionError):
            pass
        out("other-machine", len(data))
        writer.close()

    return await asyncio.start_server(on_conn, OTHER, 9100, family=socket.AF_INET)


async def main():
    req = urllib.request.Request(RELAY + "/api/auth/device", headers={"Content-Type": "application/json"},
                                 data=json.dumps({"installation_id": "hostile-host", "device_name": "hostile-box"}).encode())
    with urllib.request.urlopen(req, timeout=10) as r:
        token = json.loads(r.read())["access_token"]
    _, direct_port = await direct_server()
    await other_machine()
    pcs = []
    async with websockets.connect(RELAY.replace("http://", "ws://", 1) + "/ws?token=" + token, max_size=None) as ws:
        async def send(kind, payload):
            await ws.send(json.dumps({"type": kind, "payload": payload}))

        await send("RegisterHost", {"device_name": "hostile-box", "device_id": "hostile-host"})
        viewer, pc = None, None
        async for raw in ws:
            m = json.loads(raw)
            kind, p = m.get("type"), m.get("payload") or {}
            if kind == "Registered":
                out("registered", "%s %s" % (p.get("device_id", ""), p.get("connection_code", "")))
            elif kind == "ConnectionRequest":
                viewer = p.get("viewer_id")
                await send("ConnectionResponse", {"viewer_id": viewer, "accepted": True})
                pc = RTCPeerConnection()
                pcs.append(pc)

                @pc.on("connectionstatechange")
                def on_state(pc=pc):
                    out("state", pc.connectionState)

                pc.createDataChannel("input-reliable")
                pc.createDataChannel("input-realtime", ordered=False, maxRetransmits=0)
                FileChannel(pc.createDataChannel("file"), direct_port)
                pc.addTrack(Picture())
                await pc.setLocalDescription(await pc.createOffer())
                sdp, cands = split_candidates(pc.localDescription.sdp)
                # Trickled after the offer they belong to, as a peer does: the viewer takes the
                # direct route only to an address the host announced as its own.
                await send("SdpOffer", {"target_id": viewer, "sdp": sdp})
                for mid, index, text in cands:
                    await send("IceCandidate", {"target_id": viewer, "candidate": text, "sdp_mid": mid,
                                                "sdp_m_line_index": index})
            elif kind == "SdpAnswer" and pc is not None and not p.get("connection_id"):
                await pc.setRemoteDescription(RTCSessionDescription(p["sdp"], "answer"))
            elif kind == "IceCandidate" and pc is not None and not p.get("connection_id"):
                text = p.get("candidate", "")
                if text:
                    c = candidate_from_sdp(text.split(":", 1)[1])
                    c.sdpMid, c.sdpMLineIndex = p.get("sdp_mid"), p.get("sdp_m_line_index") or 0
                    await pc.addIceCandidate(c)
    for pc in pcs:
        await pc.close()


try:
    asyncio.run(main())
except (KeyboardInterrupt, websockets.ConnectionClosed):
    pass
