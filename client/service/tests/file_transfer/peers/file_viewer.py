#!/usr/bin/python3
"""aiortc as the viewer of the file channels, written to the client's rules.

Lines "<kind> <hex payload>" (see client/common/rtc/tests/peers/peer_lines.py).
  in:  offer <conn>|<sdp> | candidate <conn>|<mid>:<candidate> | download <label>|<id>|<path>[|<window>]
       | send <label>|<text> | close <label> | quit
  out: answer <conn>|<sdp> | open <label> | start <label>|<id>|<json>
       | done <label>|<id>|<bytes>|<sha256> | error <label>|<id>|<text> | chunks <label>|<id>|<n> | closed <label>
       | text <label>|<json> (any other text message, e.g. tcp_transfer_info)
Chunk frames: 36-byte id, 4-byte big-endian index, data. A download with a window is never
acknowledged, so the host stops at the window; "chunks" reports each chunk's arrival.
"""
import asyncio
import hashlib
import json
import struct
import sys

from aiortc import RTCPeerConnection

from aiortc_lines import add_candidate, answer_offer
from peer_lines import messages, out


class Download:
    def __init__(self, label, tid):
        self.label, self.tid = label, tid
        self.sha = hashlib.sha256()
        self.size = 0
        self.next_index = 0
        self.bad = None


async def main():
    pcs = {}
    channels = {}
    downloads = {}

    def watch(ch):
        label = ch.label
        channels[label] = ch

        @ch.on("message")
        def on_message(msg):
            if isinstance(msg, str):
                m = json.loads(msg)
                d = downloads.get(m.get("transfer_id"))
                if m.get("type") == "transfer_start":
                    out("start", f"{label}|{m['transfer_id']}|{msg}")
                elif m.get("type") == "transfer_complete" and d:
                    if d.bad:
                        out("error", f"{label}|{d.tid}|{d.bad}")
                    else:
                        out("done", f"{label}|{d.tid}|{d.size}|{d.sha.hexdigest()}")
                elif m.get("type") == "transfer_error":
                    out("error", f"{label}|{m.get('transfer_id')}|{m.get('error')}")
                else:
                    out("text", f"{label}|{msg}")
                return
            tid = msg[:36].decode()
            d = downloads.get(tid)
            if not d:
                return
            index = struct.unpack(">I", msg[36:40])[0]
            if index != d.next_index and not d.bad:
                d.bad = f"chunk {index} where {d.next_index} was due"
            d.next_index += 1
            d.sha.update(msg[40:])
            d.size += len(msg) - 40
            out("chunks", f"{label}|{tid}|{d.next_index}")

        @ch.on("close")
        def on_close():
            out("closed", label)

        if ch.readyState == "open":
            out("open", label)
        else:
            ch.on("open", lambda: out("open", label))

    def pc_for(conn):
        if conn not in pcs:
            pc = RTCPeerConnection()
            pc.on("datachannel", watch)
            pcs[conn] = pc
        return pcs[conn]

    async def channel(label):
        # The channel may be announced a moment after the test sees the peer connected.
        for _ in range(500):
            if label in channels:
                break
            await asyncio.sleep(0.02)
        return channels[label]

    async for kind, text in messages():
        if kind == "offer":
            conn, _, sdp = text.partition("|")
            out("answer", conn + "|" + await answer_offer(pc_for(conn), sdp))
        elif kind == "candidate":
            conn, _, rest = text.partition("|")
            await add_candidate(pc_for(conn), rest)
        elif kind == "download":
            parts = text.split("|")
            label, tid, path = parts[0], parts[1], parts[2]
            downloads[tid] = Download(label, tid)
            req = {"type": "download_request", "transfer_id": tid, "remote_path": path}
            if len(parts) > 3:
                req["disk_ack_window_bytes"] = int(parts[3])
            (await channel(label)).send(json.dumps(req))
        elif kind == "send":
            label, _, body = text.partition("|")
            (await channel(label)).send(body)
        elif kind == "close":
            channels[text].close()
    for pc in pcs.values():
        await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
