#!/usr/bin/python3
"""aiortc as the viewer of a host's main peer connection, reporting what reaches it.

Lines as in client/common/rtc/tests/peers/peer_lines.py.
  in:  offer <sdp> | candidate <mid>:<candidate text> | quit
  out: answer <sdp> | rtp <fields> | decoded <fields> | log <text>

Mode "playout": the playout-delay URI is added to aiortc's video header extensions, so its
answer accepts the extension. Mode "plain": aiortc as it is, whose answer leaves it out.

Every RTP packet is reported as it arrives, decrypted but before aiortc parses it (aiortc drops
the extensions it does not know):
  rtp pt=<n> seq=<n> ts=<n> m=<0|1> ext=<id>:<hex>,... nal=<type>,...
where nal lists the H.264 NAL types that start in the payload (STAP-A units, the FU-A start).
Every decoded picture:
  decoded kind=video key=<0|1> pict=<I|P|B|..>   or   decoded kind=audio
"""
import asyncio
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../../../common/rtc/tests/peers"))

from aiortc import RTCPeerConnection  # noqa: E402
from aiortc import codecs as aiortc_codecs  # noqa: E402
from aiortc.rtcdtlstransport import RTCDtlsTransport  # noqa: E402
from aiortc.rtcrtpparameters import RTCRtpHeaderExtensionParameters  # noqa: E402

from aiortc_lines import frames, report_state, serve  # noqa: E402
from peer_lines import out  # noqa: E402

PLAYOUT_DELAY_URI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"


def header_extensions(profile, block):
    """(id, bytes) of each element of an RFC 8285 block; a foreign profile gives one pseudo entry."""
    found = []
    i = 0
    if profile == 0xBEDE:
        while i < len(block):
            b = block[i]
            if b == 0:  # padding
                i += 1
                continue
            ext_id, length = b >> 4, (b & 0x0F) + 1
            if ext_id == 15:
                break
            found.append((ext_id, block[i + 1:i + 1 + length]))
            i += 1 + length
    elif profile & 0xFFF0 == 0x1000:
        while i + 1 < len(block):
            ext_id = block[i]
            if ext_id == 0:
                i += 1
                continue
            length = block[i + 1]
            found.append((ext_id, block[i + 2:i + 2 + length]))
            i += 2 + length
    else:
        found.append((-1, struct.pack("!H", profile)))
    return found


def h264_nal_types(payload):
    if not payload:
        return []
    t = payload[0] & 0x1F
    if t == 24:  # STAP-A: 16-bit sizes, each followed by one NAL unit
        types, i = [], 1
        while i + 2 < len(payload):
            size = struct.unpack("!H", payload[i:i + 2])[0]
            types.append(payload[i + 2] & 0x1F)
            i += 2 + size
        return types
    if t == 28:  # FU-A: only the fragment that starts a NAL unit names its type
        return [payload[1] & 0x1F] if len(payload) > 1 and payload[1] & 0x80 else []
    return [t]


def describe_rtp(data):
    first, second = data[0], data[1]
    cc = first & 0x0F
    seq, ts = struct.unpack("!HI", data[2:8])
    pos = 12 + 4 * cc
    exts = []
    if first & 0x10:
        profile, words = struct.unpack("!HH", data[pos:pos + 4])
        exts = header_extensions(profile, data[pos + 4:pos + 4 + 4 * words])
        pos += 4 + 4 * words
    payload = data[pos:]
    if first & 0x20 and payload:
        payload = payload[:-payload[-1]]
    return "pt=%d seq=%d ts=%d m=%d ext=%s nal=%s" % (
        second & 0x7F, seq, ts, second >> 7,
        ",".join("%d:%s" % (i, v.hex()) for i, v in exts),
        ",".join(str(t) for t in h264_nal_types(payload)))


async def main(mode):
    if mode == "playout":
        aiortc_codecs.HEADER_EXTENSIONS["video"].append(
            RTCRtpHeaderExtensionParameters(id=len(aiortc_codecs.HEADER_EXTENSIONS["video"]) + 1,
                                            uri=PLAYOUT_DELAY_URI))

    parse_and_route = RTCDtlsTransport._handle_rtp_data

    async def raw_hook(self, data, arrival_time_ms):
        try:
            out("rtp", describe_rtp(data))
        except (IndexError, struct.error) as exc:
            out("log", "unreadable rtp packet: %s" % exc)
        await parse_and_route(self, data, arrival_time_ms)

    RTCDtlsTransport._handle_rtp_data = raw_hook

    pc = RTCPeerConnection()

    @pc.on("track")
    def on_track(track):
        async def consume():
            async for frame in frames(track):
                if track.kind == "video":
                    pict = getattr(frame.pict_type, "name", str(frame.pict_type))
                    out("decoded", "kind=video key=%d pict=%s" % (1 if frame.key_frame else 0, pict))
                else:
                    out("decoded", "kind=audio")

        asyncio.ensure_future(consume())

    report_state(pc)
    await serve(pc)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "plain"))
