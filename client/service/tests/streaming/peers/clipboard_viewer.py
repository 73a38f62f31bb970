#!/usr/bin/python3
"""aiortc as a viewer of the host's clipboard, over the test's line protocol.

  in:  offer <sdp> | candidate <mid>:<candidate text> | send <text> | quit
  out: answer <sdp> | open <label> | recv <text>

Answers the host's offer; every text message on "input-reliable" is reported as "recv", and
"send" puts a text on that channel.
"""
import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.environ["VELMORA_SOURCE_DIR"], "client/common/rtc/tests/peers"))

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

from peer_lines import messages, out  # noqa: E402


async def main():
    pc = RTCPeerConnection()
    reliable = {}

    @pc.on("datachannel")
    def on_channel(ch):
        if ch.label != "input-reliable":
            return
        reliable["ch"] = ch
        out("open", ch.label)

        @ch.on("message")
        def on_message(msg):
            if isinstance(msg, str):
                out("recv", msg)

    async for kind, text in messages():
        if kind == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(text, "offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            out("answer", pc.localDescription.sdp)
        elif kind == "candidate":
            mid, _, cand = text.partition(":")
            if cand.startswith("candidate:"):
                cand = cand[len("candidate:"):]
            c = candidate_from_sdp(cand)
            c.sdpMid = mid
            await pc.addIceCandidate(c)
        elif kind == "send" and "ch" in reliable:
            reliable["ch"].send(text)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
