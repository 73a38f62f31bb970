#!/usr/bin/python3
"""A scripted control port for the client's tests: `capture_server.py <scenario>` listens on a free
loopback port, prints it, then serves one connection, printing every command body it reads
("cmd <body>") and, once the client has gone, how many further connections came ("extra <n>").

Scenarios: exact, split, merged, len0, len262145, frame_uncaptured, frame_captured, silent, error,
nobody (listens as uid 65534 and never answers).
"""
import json
import os
import socket
import struct
import sys

scenario = sys.argv[1]
if scenario == "nobody":
    os.setuid(65534)
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.bind(("127.0.0.1", 0))
srv.listen(8)
print(srv.getsockname()[1], flush=True)


def frame(reply):
    body = reply if isinstance(reply, bytes) else json.dumps(reply, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


def exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


STATUS = {"WebRtcStatus": {"connected": True, "viewer_connected": False, "connection_code": "123456789",
                           "device_id": "dev-1"}}


def reply_for(body, count):
    command = json.loads(body)
    name = command if isinstance(command, str) else next(iter(command))
    if scenario == "error":
        return frame({"Error": {"message": "boom"}})
    if scenario == "exact":
        if name == "ListViewers":
            return frame({"Viewers": {"viewers": [{"id": "v1", "name": "", "connected": False, "connected_secs": 12.7},
                                                  {"id": "v2", "name": "Desk", "connected": True,
                                                   "connected_secs": 3725}]}})
        if name == "StartAlwaysOn":
            return frame({"AlwaysOnStarted": {"device_id": "dev-1"}})
        return frame("Pong")
    if scenario == "split":
        return frame(STATUS)
    if scenario == "merged":
        # This command's reply and one nobody asked for, in one write.
        return frame(dict(STATUS, **{}) if count == 1 else {"Error": {"message": "second"}}) + \
            (frame("Pong") if count == 1 else b"")
    if scenario == "len0":
        return struct.pack("<I", 0)
    if scenario == "len262145":
        return struct.pack("<I", 262145) + b"x" * 16
    if scenario == "frame_uncaptured":
        return frame({"Frame": {"width": 4, "height": 2, "stride": 16, "timestamp_us": 1, "data_len": 32}})
    if scenario == "frame_captured":
        if count == 1:
            return frame({"CaptureStarted": {"width": 4, "height": 2}})
        header = frame({"Frame": {"width": 4, "height": 2, "stride": 16, "timestamp_us": 1, "data_len": 32}})
        return header + b"\x01" * 32 + frame(STATUS)
    return b""


conn, _ = srv.accept()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
count = 0
while True:
    head = exact(conn, 4)
    if head is None:
        break
    body = exact(conn, struct.unpack("<I", head)[0])
    if body is None:
        break
    count += 1
    print("cmd " + body.decode(), flush=True)
    out = reply_for(body, count)
    if scenario == "split":
        for i in range(len(out)):
            conn.send(out[i:i + 1])
    elif out:
        conn.sendall(out)
conn.close()
srv.setblocking(False)
extra = 0
while True:
    try:
        srv.accept()[0].close()
        extra += 1
    except BlockingIOError:
        break
print("extra %d" % extra, flush=True)
