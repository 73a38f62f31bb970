"""A host's file channel made of aiortc: offers "file-bulk" and answers the viewer's file
messages as the host service does. Lines as the rtc tests' peers speak them.

  in:  answer <sdp> | candidate <mid>:<candidate> | close | quit
  out: offer <sdp> | upload <json> | ack <written bytes> | log <text>

Downloads by path: /ooo sends chunks 0, 1 and 3; /big sends 9 MiB in 61,440-byte chunks.
Uploads are confirmed once "upload_complete" arrives; the upload line reports the little-endian
index fields of the frames and the bytes received.
"""
import asyncio
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.environ["VELMORA_SOURCE_DIR"], "client/common/rtc/tests/peers"))

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402

from aiortc_lines import add_candidate, report_state  # noqa: E402
from peer_lines import messages, out  # noqa: E402

BIG = 9 * 1024 * 1024


async def main():
    pc = RTCPeerConnection()
    report_state(pc)
    ch = pc.createDataChannel("file-bulk")
    uploads = {}

    def say(obj):
        ch.send(json.dumps(obj))

    def frame(tid, index, data):
        return tid.encode() + struct.pack(">I", index) + data

    async def serve_download(tid, path):
        if path == "/ooo":
            say({"type": "transfer_start", "transfer_id": tid, "total_size": 300})
            for i in (0, 1, 3):
                ch.send(frame(tid, i, bytes([i]) * 100))
            return
        say({"type": "transfer_start", "transfer_id": tid, "total_size": BIG})
        sent, i = 0, 0
        while sent < BIG:
            n = min(61440, BIG - sent)
            ch.send(frame(tid, i, bytes([(sent // 61440) % 251]) * n))
            sent += n
            i += 1
            if ch.bufferedAmount > 4 * 1024 * 1024:
                while ch.bufferedAmount > 1024 * 1024:
                    await asyncio.sleep(0.005)
        say({"type": "transfer_complete", "transfer_id": tid})

    @ch.on("message")
    def on_message(msg):
        if isinstance(msg, bytes):
            tid = msg[:36].decode()
            u = uploads.setdefault(tid, {"indices": [], "bytes": 0})
            u["indices"].append(struct.unpack("<I", msg[36:40])[0])
            u["bytes"] += len(msg) - 40
            return
        m = json.loads(msg)
        t = m.get("type")
        if t == "tcp_transfer_info":
            say({"type": "tcp_transfer_info", "error": "no direct server here"})
        elif t == "upload_start":
            uploads.setdefault(m["transfer_id"], {"indices": [], "bytes": 0})
            say({"type": "transfer_start", "transfer_id": m["transfer_id"], "total_size": m["file_size"]})
        elif t == "upload_complete":
            out("upload", json.dumps(uploads.get(m["transfer_id"], {})))
            say({"type": "transfer_complete", "transfer_id": m["transfer_id"]})
        elif t == "download_request":
            asyncio.ensure_future(serve_download(m["transfer_id"], m["remote_path"]))
        elif t == "download_disk_ack":
            out("ack", str(m["written_bytes"]))
        elif t == "list_directory":
            out("log", "listing asked")

    await pc.setLocalDescription(await pc.createOffer())
    out("offer", pc.localDescription.sdp)
    async for kind, text in messages():
        if kind == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(text, "answer"))
        elif kind == "candidate":
            await add_candidate(pc, text)
        elif kind == "close":
            ch.close()
    await pc.close()


asyncio.run(main())
