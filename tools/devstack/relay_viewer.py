#!/usr/bin/python3
"""A viewer of the host through the development relay, for the tests, benchmarks and scripts/watch.

  relay_viewer.py aiortc|count|flood|chromium <ws url with token> <host device id> [viewer name]

Registers as a viewer, asks the host for a connection, answers the host's offers and trickles
its candidates as IceCandidate messages. aiortc mode answers itself: its candidates go out
before the answer (the host queues them) and are taken out of the answer's SDP. count mode is
aiortc that neither reassembles nor decodes: it keeps the receiver's statistics and NACKs and
counts what arrives, printing "count <monotonic s> frames=.. keyframes=.. packets=.. bytes=..
audio=.. host_stats=.. host_fps=.." every 0.25 s (a frame is a video packet with the marker bit;
host_fps sums the frame rates of the host's host_stats messages, host_stats counts them). flood mode
counts as count mode does and takes "flood <n>" on stdin: n mouse moves on input-reliable, pixel
x = 0..n-1 of a picture n wide, with a press and a release of A after every tenth, all at once;
then "flooded <n>". chromium mode
serves a page on 127.0.0.1 and lets headless Chromium answer; the page's statistics come back.
Once the main connection is up it asks for the clipboard companion with StartDataTransport,
twice. Prints lines "<kind> <text>" on stdout: msg <type>, channel <label ...>, stat <text>,
page <port> <token> (the page is http://127.0.0.1:<port>/?t=<token>), log <text>.

In chromium mode it takes commands on stdin, one a line:
  frame        -> "frame <w> <h> <hex>": the decoded picture scaled to 64x36, one grey byte a pixel
  shot <path>  -> writes the decoded picture as PNG to <path>, then "shot <path>" (or "log error ...")
  leave        -> closes the page's connections and the relay socket, then exits
"""
import asyncio
import base64
import hmac
import http
import json
import os
import re
import secrets
import sys
from urllib.parse import parse_qs, urlsplit

import websockets

import socket_owner  # noqa: E402
from devstack import split_candidates  # noqa: E402

MODE, URL, HOST_DEVICE = sys.argv[1], sys.argv[2], sys.argv[3]
VIEWER = "viewer-" + MODE + ("-" + sys.argv[4] if len(sys.argv) > 4 else "")
HERE = os.path.dirname(os.path.abspath(__file__))


# The loop holds its tasks weakly: a pending task nobody refers to may be collected mid-wait.
TASKS = set()


def spawn(coro):
    task = asyncio.ensure_future(coro)
    TASKS.add(task)
    task.add_done_callback(TASKS.discard)
    return task


def out(kind, text=""):
    sys.stdout.write(kind + " " + text.replace("\n", "\\n") + "\n")
    sys.stdout.flush()


class Counts:
    """What a counting viewer received, cumulative."""

    def __init__(self):
        self.frames = self.keyframes = self.packets = self.bytes = self.audio = 0
        self.key_ts = None
        self.host_stats, self.host_fps = 0, 0.0  # the host's own reports of frames it sent a second

    def host(self, stats):
        self.host_stats += 1
        self.host_fps += float(stats.get("sendFps", 0))

    def video(self, packet):
        self.packets += 1
        self.bytes += len(packet.payload)
        if self.key_ts != packet.timestamp and h264_starts_key_frame(packet.payload):
            self.key_ts = packet.timestamp
            self.keyframes += 1
        if packet.marker:
            self.frames += 1

    async def report(self):
        import time
        while True:
            out("count", "%.3f frames=%d keyframes=%d packets=%d bytes=%d audio=%d host_stats=%d host_fps=%.1f" % (
                time.monotonic(), self.frames, self.keyframes, self.packets, self.bytes, self.audio,
                self.host_stats, self.host_fps))
            await asyncio.sleep(0.25)


def h264_starts_key_frame(p):
    """A payload whose NAL unit (or first aggregated or first fragment) is an SPS or IDR slice."""
    if not p:
        return False
    kind = p[0] & 0x1F
    if kind == 24 and len(p) > 3:  # STAP-A: the first unit after its size
        kind = p[3] & 0x1F
    elif kind == 28 and len(p) > 1:  # FU-A: the fragment's own type, at its start only
        if not p[1] & 0x80:
            return False
        kind = p[1] & 0x1F
    return kind in (5, 7)


def count_instead_of_decoding(counts):
    """Every receiver of this process counts its packets where it would reassemble and decode."""
    from aiortc import rtcrtpreceiver as r

    async def handle(self, packet, arrival_time_ms):
        codec = self._RTCRtpReceiver__codecs.get(packet.payload_type)
        if codec is None:
            return
        streams = self._RTCRtpReceiver__remote_streams
        if packet.ssrc not in streams:
            streams[packet.ssrc] = r.StreamStatistics(codec.clockRate)
        streams[packet.ssrc].add(packet)  # the receiver reports
        if r.is_rtx(codec):
            return
        nacks = self._RTCRtpReceiver__nack_generator
        if nacks is not None and nacks.add(packet):
            await self._send_rtcp_nack(packet.ssrc, sorted(nacks.missing))
        if codec.mimeType.lower().startswith("video/"):
            counts.video(packet)
        else:
            counts.audio += 1

    r.RTCRtpReceiver._handle_rtp_packet = handle


# What a browser's video channel asks of its socket (Linux doubles it): a key frame's burst fits,
# where the system's default holds half of one from a host on the same machine.
RECEIVE_BUFFER = 256 * 1024


def browser_receive_buffers():
    """Every ICE socket of this process takes a browser's receive buffer."""
    import socket
    from aioice import ice

    made = ice.StunProtocol.connection_made

    def connection_made(self, transport):
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        made(self, transport)

    ice.StunProtocol.connection_made = connection_made


class AiortcAnswerer:
    def __init__(self, counting=False):
        from aiortc import RTCPeerConnection
        browser_receive_buffers()
        self.counts = None
        if counting:
            self.counts = Counts()
            count_instead_of_decoding(self.counts)
            spawn(self.counts.report())
        self.RTCSessionDescription = __import__("aiortc").RTCSessionDescription
        self.pcs = {}
        self.video = 0
        self.audio = 0
        self.make = RTCPeerConnection
        self.input_open = asyncio.Event()
        self.input = None

    async def command(self, line):
        """One stdin command: "flood <n>" once input-reliable is open."""
        word, _, rest = line.strip().partition(" ")
        if word == "flood" and rest:
            await self.input_open.wait()
            n = int(rest)
            for i in range(n):
                self.input.send(json.dumps({"type": "mouse", "action": "move", "x": i, "y": 0, "screenWidth": n,
                                            "screenHeight": 1000}))
                if i % 10 == 9:
                    for pressed in (True, False):
                        self.input.send(json.dumps({"type": "key", "keyCode": 65, "scanCode": 0x1E,
                                                    "pressed": pressed, "modifiers": {}}))
            out("flooded", str(n))
        return True

    async def answer(self, connection_id, sdp, send_candidate):
        from aiortc.sdp import candidate_from_sdp
        pc = self.make()
        self.pcs[connection_id] = pc

        @pc.on("datachannel")
        def on_channel(ch):
            out("channel", "%s ordered=%s maxRetransmits=%s" % (ch.label, ch.ordered, ch.maxRetransmits))
            if self.counts and ch.label == "input-reliable":
                @ch.on("message")
                def on_message(m):
                    if isinstance(m, str) and '"host_stats"' in m:
                        self.counts.host(json.loads(m))

            if ch.label == "input-reliable":
                self.input = ch

                @ch.on("open")
                def on_open():
                    self.input_open.set()
                if ch.readyState == "open":
                    self.input_open.set()

                # A viewer that sends nothing is pruned as stale: keep-alives as a client app sends them.
                async def beat():
                    while ch.readyState != "closed":
                        if ch.readyState == "open":
                            ch.send(json.dumps({"type": "keepalive"}))
                        await asyncio.sleep(2)
                spawn(beat())

        @pc.on("track")
        def on_track(track):
            if self.counts:
                return  # nothing reaches the track: its receiver counts instead

            async def consume():
                while True:
                    try:
                        await track.recv()
                    except Exception:
                        return
                    if track.kind == "video":
                        self.video += 1
                    else:
                        self.audio += 1
                    if (self.video + self.audio) % 10 == 0:
                        out("stat", "video=%d audio=%d" % (self.video, self.audio))
            spawn(consume())

        @pc.on("connectionstatechange")
        def on_state():
            out("state", "%s %s" % (connection_id or "main", pc.connectionState))

        await pc.setRemoteDescription(self.RTCSessionDescription(sdp=sdp, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        answer, cands = split_candidates(pc.localDescription.sdp)
        # Candidates first: the host has no answer yet and must queue them.
        for mid, index, text in cands:
            await send_candidate(mid, index, text)
        return answer

    async def candidate(self, connection_id, mid, index, text):
        from aiortc.sdp import candidate_from_sdp
        pc = self.pcs.get(connection_id)
        if pc is None or not text:
            return
        c = candidate_from_sdp(text.split(":", 1)[1])
        c.sdpMid, c.sdpMLineIndex = mid, index
        await pc.addIceCandidate(c)


class BrowserAnswerer:
    """The page does the WebRTC part; this side carries its messages. Its port is open to every
    local user: only one page is served, the one that shows the token put in its address and,
    where the peer's uid can be read, is this user's (the token is on Chromium's command line,
    which others can read)."""

    def __init__(self):
        self.page = None
        self.admitted = False
        self.token = secrets.token_urlsafe(24)
        self.shot_path = None  # where the picture asked for goes: never a path the page names
        self.waiting = {}
        self.senders = {}
        self.left = asyncio.Event()

    def refusal(self, path, sock):
        """None when the request for path on sock is the page's, else why not (an HTTP reply)."""
        parts = urlsplit(path)
        token = parse_qs(parts.query).get("t", [""])[0]
        if not hmac.compare_digest(token.encode(), self.token.encode()):
            return http.HTTPStatus.FORBIDDEN, [], b"not the viewer's page\n"
        uid = socket_owner.peer_owner(sock, timeout=0) if sock is not None else None
        if uid is not None and uid != os.geteuid():
            out("log", "refused a connection of %s to the page" % socket_owner.holder(uid))
            return http.HTTPStatus.FORBIDDEN, [], b"another user's\n"
        if parts.path == "/ws":
            if self.admitted:
                return http.HTTPStatus.CONFLICT, [], b"the page is connected already\n"
            self.admitted = True
            return None
        if parts.path == "/":
            return http.HTTPStatus.OK, [("Content-Type", "text/html")], self.html
        return http.HTTPStatus.NOT_FOUND, [], b""

    async def command(self, line):
        """One stdin command, handed to the page."""
        if self.page is None:
            return True
        word, _, rest = line.strip().partition(" ")
        if word == "frame":
            await self.page.send(json.dumps({"kind": "frame"}))
        elif word == "shot" and rest:
            self.shot_path = os.path.abspath(rest)
            await self.page.send(json.dumps({"kind": "shot"}))
        elif word == "leave":
            await self.page.send(json.dumps({"kind": "leave"}))
            try:
                await asyncio.wait_for(self.left.wait(), 5)
            except asyncio.TimeoutError:
                pass
            return False
        return True

    async def serve(self):
        from websockets.legacy.server import WebSocketServerProtocol
        page = open(os.path.join(HERE, "viewer_page.html"), "rb").read()
        extra = os.environ.get("VELMORA_VIEWER_SCRIPT")  # a script added to the page (benchmarks' probes)
        if extra:
            page = page.replace(b"</body>", b"<script>\n" + open(extra, "rb").read() + b"</script>\n</body>", 1)
        self.html = page
        answerer = self

        class PageProtocol(WebSocketServerProtocol):
            async def process_request(self, path, headers):
                return answerer.refusal(path, self.transport.get_extra_info("socket"))

        async def handler(ws, path=None):
            self.page = ws
            try:
                async for raw in ws:
                    await on_page_message(raw)
            except websockets.ConnectionClosed:
                pass  # the browser went away at the end of the test

        async def on_page_message(raw):
            m = json.loads(raw)
            kind = m["kind"]
            if kind == "answer":
                self.waiting[m["cid"]].set_result(m["sdp"])
            elif kind == "candidate":
                await self.senders[m["cid"]](m["mid"], m["index"], m["candidate"])
            elif kind == "shot":
                path, self.shot_path = self.shot_path, None
                if path is None:
                    out("log", "error a picture came that was not asked for")
                    return
                try:
                    with open(path, "wb") as f:
                        f.write(base64.b64decode(m["png"].split(",", 1)[1]))
                    out("shot", path)
                except (OSError, ValueError, IndexError, KeyError) as e:
                    out("log", "error writing %s: %s" % (path, e))
            elif kind == "left":
                self.left.set()
            else:
                out(kind, m.get("text", ""))

        server = await websockets.serve(handler, "127.0.0.1", 0, create_protocol=PageProtocol, max_size=None)
        out("page", "%d %s" % (server.sockets[0].getsockname()[1], self.token))
        while self.page is None:
            await asyncio.sleep(0.05)

    async def answer(self, connection_id, sdp, send_candidate):
        self.senders[connection_id] = send_candidate
        fut = asyncio.get_event_loop().create_future()
        self.waiting[connection_id] = fut
        await self.page.send(json.dumps({"kind": "offer", "cid": connection_id, "sdp": sdp}))
        return await fut

    async def candidate(self, connection_id, mid, index, text):
        await self.page.send(json.dumps({"kind": "candidate", "cid": connection_id, "mid": mid, "index": index,
                                         "candidate": text}))


async def read_commands(answerer, ws):
    """stdin commands until EOF or "leave"; leaving closes the relay socket."""
    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    try:
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    except (OSError, ValueError):
        return  # no pipe to read: nothing will be asked
    while True:
        line = await reader.readline()
        if not line:
            return
        if not await answerer.command(line.decode("utf-8", "replace")):
            out("left", "")
            await ws.close()
            return


async def main():
    answerer = AiortcAnswerer(MODE in ("count", "flood")) if MODE in ("aiortc", "count", "flood") else BrowserAnswerer()
    async with websockets.connect(URL, max_size=None) as ws:
        async def send(kind, payload):
            await ws.send(json.dumps({"type": kind, "payload": payload}))

        if MODE == "chromium":
            await answerer.serve()
        if MODE in ("chromium", "flood"):
            spawn(read_commands(answerer, ws))
        await send("RegisterViewer", {"device_name": "test-viewer", "device_id": VIEWER})
        try:
            await relay_loop(ws, send, answerer)
        except websockets.ConnectionClosed:
            pass  # the viewer left


async def relay_loop(ws, send, answerer):
    """Carries the relay's messages to the answerer and its answers and candidates back."""
    host = None
    asked_data = False
    async for raw in ws:
        m = json.loads(raw)
        kind, p = m.get("type"), m.get("payload") or {}
        out("msg", kind + (" " + p["connection_id"] if p.get("connection_id") else ""))
        if kind == "Registered":
            await send("DirectConnectRequest", {"target_device_id": HOST_DEVICE, "pin": "", "codec": None,
                                                "gamestream_first": False})
            out("asked")
        elif kind == "DirectConnectResult":
            host = p.get("host_client_id")
        elif kind == "ConnectionResponse":
            out("accepted", str(p.get("accepted")))
        elif kind == "SdpOffer":
            cid = p.get("connection_id")

            async def send_candidate(mid, index, text, cid=cid):
                body = {"target_id": host, "candidate": text, "sdp_mid": mid, "sdp_m_line_index": index}
                if cid:
                    body["connection_id"] = cid
                await send("IceCandidate", body)

            answer = await answerer.answer(cid, p["sdp"], send_candidate)
            if os.environ.get("VELMORA_VIEWER_SDP_DIR"):
                # A trace of what was negotiated: the host's offer and this viewer's answer.
                for side, text in (("offer", p["sdp"]), ("answer", answer)):
                    with open(os.path.join(os.environ["VELMORA_VIEWER_SDP_DIR"], "%s-%s.sdp" % (cid or "main", side)), "w") as f:
                        f.write(text)
            body = {"target_id": host, "sdp": answer}
            if cid:
                body["connection_id"] = cid
            await send("SdpAnswer", body)
            if not cid and not asked_data:
                asked_data = True

                async def ask_later():
                    await asyncio.sleep(1.0)
                    await send("StartDataTransport", {"target_id": host})
                    await send("StartDataTransport", {"target_id": host})
                spawn(ask_later())
        elif kind == "IceCandidate":
            await answerer.candidate(p.get("connection_id"), p.get("sdp_mid"), p.get("sdp_m_line_index") or 0,
                                     p.get("candidate", ""))


asyncio.run(main())
