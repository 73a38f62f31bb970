#!/usr/bin/python3
"""aiortc as an independent WebRTC peer for the tests.

Talks to the test over stdin/stdout, one message per line: "<kind> <hex payload>".
  in:  offer <sdp> | answer <sdp> | candidate <mid>:<candidate text> | quit
  out: answer <sdp> | offer <sdp> | stat <text> | channel <label> | log <text>

Mode "answer": answers our offer, counts decoded video frames, echoes data channel messages.
Mode "offer": offers a send-only H.264 video track and waits for our answer.
"""
import asyncio
import fractions
import sys

import av
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
from aiortc.rtcrtpsender import RTCRtpSender

from aiortc_lines import frames, report_state, serve
from peer_lines import out


class Pattern(VideoStreamTrack):
    def __init__(self):
        super().__init__()
        self.n = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = av.VideoFrame(320, 240, "yuv420p")
        for i, plane in enumerate(frame.planes):
            size = plane.line_size * plane.height
            plane.update(bytes(((x + self.n * 4 + i * 50) % 256) for x in range(size)))
        self.n += 1
        frame.pts = pts
        frame.time_base = time_base
        return frame


async def main(mode):
    pc = RTCPeerConnection()
    decoded = 0

    @pc.on("datachannel")
    def on_channel(ch):
        out("channel", ch.label)

        @ch.on("message")
        def on_message(msg):
            if isinstance(msg, str):
                ch.send("echo " + msg)
            else:
                ch.send(bytes(reversed(msg)))

    @pc.on("track")
    def on_track(track):
        async def consume():
            nonlocal decoded
            async for frame in frames(track):
                if track.kind == "video":
                    decoded += 1
                    if decoded % 10 == 0:
                        out("stat", "video_decoded=%d %dx%d" % (decoded, frame.width, frame.height))
                else:
                    out("stat", "audio_frame")

        asyncio.ensure_future(consume())

    report_state(pc)

    if mode == "offer":
        transceiver = pc.addTransceiver(Pattern(), direction="sendonly")
        caps = RTCRtpSender.getCapabilities("video")
        transceiver.setCodecPreferences([c for c in caps.codecs if c.mimeType == "video/H264"])
        ch = pc.createDataChannel("aiortc-chan")

        @ch.on("message")
        def on_message(msg):
            out("log", "got " + (msg if isinstance(msg, str) else msg.hex()))

        @ch.on("open")
        def on_open():
            ch.send("hello from aiortc")

        await pc.setLocalDescription(await pc.createOffer())
        out("offer", pc.localDescription.sdp)

    async def on_answer(kind, text):
        if kind == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(text, "answer"))

    await serve(pc, on_answer)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "answer"))
