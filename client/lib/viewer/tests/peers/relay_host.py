"""A scripted host at the relay made of aiortc: registers as a host, takes the viewer's
connection request and sends what the test asks, in lines as the rtc tests' peers speak them.

  relay_host.py <ws url with token>

  in:  offer_main <n>   n junk host candidates, then this peer's own candidates, then the offer
                        (its SDP without candidate lines); the viewer's candidates are never added,
                        so the connection comes up only through the candidates sent first
       offer_file       a file peer ("file" connection) offering the channel "file-bulk"
       close_file       closes the open "file-bulk" channels
       hostile <kind>   a main offer whose SDP breaks one bound: nul (a NUL character), media33
                        (33 m-lines), size (262,145 characters), line (a 16,385-character line)
       quit
  out: registered <device id> | viewer <client id> | answer <connection id or main>
       channel <label> <open|closed> | state <main|file> <connection state> | error <message>
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.environ["VELMORA_SOURCE_DIR"], "client/common/rtc/tests/peers"))
sys.path.insert(0, os.path.join(os.environ["VELMORA_SOURCE_DIR"], "tools/devstack"))

import websockets  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402

import aiortc_lines  # noqa: E402,F401  (its guard for interfaces that go away while gathering)
from devstack import split_candidates  # noqa: E402
from peer_lines import messages, out  # noqa: E402

TASKS = set()

BASE = ("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n")
HOSTILE = {
    "nul": BASE + "\0",
    "media33": "v=0\r\n" + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" * 33,
    "size": BASE + "a" * (262145 - len(BASE)),
    "line": "v=0\r\na=" + "x" * 16383 + "\r\nm=audio 9 RTP 0\r\n",
}


def spawn(coro):
    task = asyncio.ensure_future(coro)
    TASKS.add(task)
    task.add_done_callback(TASKS.discard)
    return task


class Host:
    def __init__(self, ws):
        self.ws = ws
        self.viewer = None
        self.pcs = []
        self.file_channels = []

    async def send(self, kind, payload):
        await self.ws.send(json.dumps({"type": kind, "payload": payload}))

    def watch(self, pc, name):
        @pc.on("connectionstatechange")
        def on_state():
            out("state", "%s %s" % (name, pc.connectionState))

    def watch_channel(self, ch):
        @ch.on("open")
        def on_open():
            out("channel", ch.label + " open")

        @ch.on("close")
        def on_close():
            out("channel", ch.label + " closed")

    async def offer_main(self, junk):
        pc = RTCPeerConnection()
        self.pcs.append(pc)
        self.watch(pc, "main")
        for label in ("input-reliable", "input-realtime", "file"):
            self.watch_channel(pc.createDataChannel(label))
        await pc.setLocalDescription(await pc.createOffer())
        sdp, cands = split_candidates(pc.localDescription.sdp)
        mid = cands[0][0] if cands else "0"
        for i in range(junk):
            text = "candidate:%d 1 udp 1 192.0.2.%d %d typ host" % (900000 + i, 1 + i % 250, 9000 + i)
            await self.send("IceCandidate", {"target_id": self.viewer, "candidate": text, "sdp_mid": mid,
                                             "sdp_m_line_index": 0})
        for m, index, text in cands:
            await self.send("IceCandidate", {"target_id": self.viewer, "candidate": text, "sdp_mid": m,
                                             "sdp_m_line_index": index})
        await self.send("SdpOffer", {"target_id": self.viewer, "sdp": sdp})

    async def offer_file(self):
        pc = RTCPeerConnection()
        self.pcs.append(pc)
        self.watch(pc, "file")
        ch = pc.createDataChannel("file-bulk")
        self.watch_channel(ch)
        self.file_channels.append(ch)
        await pc.setLocalDescription(await pc.createOffer())
        self.file_pc = pc
        await self.send("SdpOffer", {"target_id": self.viewer, "sdp": pc.localDescription.sdp, "connection_id": "file"})

    async def on_message(self, m):
        kind, p = m.get("type"), m.get("payload") or {}
        if kind == "Registered":
            out("registered", p.get("device_id") or "")
        elif kind == "ConnectionRequest":
            self.viewer = p.get("viewer_id")
            out("viewer", self.viewer or "")
        elif kind == "SdpAnswer":
            cid = p.get("connection_id")
            out("answer", cid or "main")
            pc = self.file_pc if cid == "file" else self.pcs[0]
            # The viewer's candidates stay unknown here: only its checks reach this side.
            sdp = p["sdp"] if cid == "file" else split_candidates(p["sdp"])[0]
            if pc.signalingState == "have-local-offer":
                await pc.setRemoteDescription(RTCSessionDescription(sdp, "answer"))
        elif kind == "Error":
            out("error", p.get("message") or "")


async def main():
    async with websockets.connect(sys.argv[1], max_size=None) as ws:
        host = Host(ws)
        await host.send("RegisterHost", {"device_name": "aiortc-host", "device_id": "aiortc-host"})

        async def relay():
            try:
                async for raw in ws:
                    await host.on_message(json.loads(raw))
            except websockets.ConnectionClosed:
                pass
        spawn(relay())
        async for kind, text in messages():
            if kind == "offer_main":
                await host.offer_main(int(text or "0"))
            elif kind == "offer_file":
                await host.offer_file()
            elif kind == "close_file":
                for ch in host.file_channels:
                    if ch.readyState == "open":
                        ch.close()
            elif kind == "hostile":
                await host.send("SdpOffer", {"target_id": host.viewer, "sdp": HOSTILE[text]})
        for pc in host.pcs:
            await pc.close()


asyncio.run(main())
