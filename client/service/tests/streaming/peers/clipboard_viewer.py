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

from aiortc import RTCPeerConnection  # noqa: E402

from aiortc_lines import serve  # noqa: E402
from peer_lines import out  # noqa: E402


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

    async def on_send(kind, text):
        if kind == "send" and "ch" in reliable:
            reliable["ch"].send(text)

    await serve(pc, on_send)


if __name__ == "__main__":
    asyncio.run(main())
