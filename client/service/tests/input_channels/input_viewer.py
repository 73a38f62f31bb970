#!/usr/bin/python3
"""aiortc as a viewer of the input channels: answers the host's offer and, once input-realtime
is open, sends 1,000 absolute moves with x = 0..999 on a 65536-wide picture, then says so.

Lines as the rtc tests' peers speak them: "<kind> <hex payload>".
  in:  offer <sdp> | candidate <mid>:<candidate text> | quit
  out: answer <sdp> | stat sent
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.environ["VELMORA_SOURCE_DIR"], "client/common/rtc/tests/peers"))

from aiortc import RTCPeerConnection  # noqa: E402
from aiortc_lines import serve  # noqa: E402
from peer_lines import out  # noqa: E402


async def main():
    pc = RTCPeerConnection()

    @pc.on("datachannel")
    def on_channel(ch):
        if ch.label != "input-realtime":
            return

        async def burst():
            while ch.readyState != "open":
                await asyncio.sleep(0.01)
            for i in range(1000):
                ch.send(json.dumps({"type": "mouse", "action": "move", "x": i, "y": 0,
                                    "screenWidth": 65536, "screenHeight": 1080}))
                if i % 50 == 49:
                    await asyncio.sleep(0.005)  # let SCTP drain: the channel has no retransmissions
            out("stat", "sent")

        asyncio.ensure_future(burst())

    await serve(pc)


if __name__ == "__main__":
    asyncio.run(main())
