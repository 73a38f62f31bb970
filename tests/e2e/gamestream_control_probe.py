#!/usr/bin/python3
"""A GameStream client's end of the control datagrams, for tests of the host.

Written from the format alone: type byte, little-endian 32-bit sequence, payload, then the
first 16 bytes of HMAC-SHA256 over those bytes, keyed with SHA-256(label + session key + IV).
The label is read from the GameStream doc's protocol notes, so the two cannot drift apart.

Run with --session-key and --iv (hex). It binds a UDP socket on 127.0.0.1 and prints
{"port": N}; then each JSON line on stdin is one command and gets one JSON line back:

  {"op": "tag", "type": T, "seq": S, "payload": HEX}            -> {"datagram": HEX}
  {"op": "send", "port": P, "type": T, "seq": S, "payload": HEX,
   "mangle": "last-byte" | "first-byte" | "truncate-20"}         -> {"sent": N}
  {"op": "recv", "timeout": SECONDS}                             -> the parsed answer, or
                                                                    {"error": "timeout"}

As "https --port P --pin HEX [--host H] [--tls 1.2|1.3] --request-hex HEX" it is the client's
pinned HTTPS end: no chain or name check, the SHA-256 of the peer's DER certificate compared with
the pin before a byte is sent, then the raw request bytes and everything until the host closes.
It prints {"peer_sha256": HEX, "reply": HEX}, or {"error": "certificate pin mismatch", ...} and
exits with 3.
"""

import argparse
import hashlib
import hmac
import json
import os
import re
import socket
import ssl
import struct
import sys

NOTES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "gamestream.md")

TYPE_ACK = 16
TYPE_DISPLAY_MODES = 17
TYPE_DISPLAY_CHANGE_RESULT = 18
TYPE_QUALITY_COMMIT = 19


def notes_label(path=NOTES):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"control MAC label is the 22 ASCII bytes\s+`([^`]+)`", text)
    if not m:
        raise SystemExit("docs/gamestream.md has no control MAC label")
    label = m.group(1).encode("ascii")
    if len(label) != 22:
        raise SystemExit("docs/gamestream.md's control MAC label is not 22 bytes")
    return label


def control_key(label, session_key, iv):
    return hashlib.sha256(label + session_key + iv).digest()


def tag(key, body):
    return hmac.new(key, body, hashlib.sha256).digest()[:16]


def datagram(key, msg_type, seq, payload=b""):
    body = struct.pack("<BI", msg_type, seq) + payload
    return body + tag(key, body)


def verify(key, data):
    if len(data) < 21:
        return False
    return hmac.compare_digest(tag(key, data[:-16]), data[-16:])


def parse(key, data):
    """The answer's fields as the format gives them, with whether its tag and size are right."""
    out = {"length": len(data), "verified": verify(key, data)}
    if len(data) < 21:
        return out
    body = data[:-16]
    msg_type, seq = struct.unpack_from("<BI", body)
    out.update({"type": msg_type, "seq": seq})
    size_ok = False
    if msg_type == TYPE_ACK:
        size_ok = len(body) == 5
    elif msg_type == TYPE_DISPLAY_MODES and len(body) >= 10:
        cw, ch, n = struct.unpack_from("<HHB", body, 5)
        size_ok = len(body) == 10 + 6 * n
        out.update({"current_width": cw, "current_height": ch, "count": n})
        if size_ok:
            out["modes"] = [list(struct.unpack_from("<HHH", body, 10 + 6 * i)) for i in range(n)]
    elif msg_type == TYPE_DISPLAY_CHANGE_RESULT and len(body) == 10:
        applied, w, h = struct.unpack_from("<BHH", body, 5)
        size_ok = True
        out.update({"applied": applied, "width": w, "height": h})
    elif msg_type == TYPE_QUALITY_COMMIT and len(body) == 13:
        w, h = struct.unpack_from("<II", body, 5)
        size_ok = True
        out.update({"width": w, "height": h})
    out["well_formed"] = size_ok
    return out


def mangled(data, how):
    if how == "last-byte":
        return data[:-1] + bytes([data[-1] ^ 1])
    if how == "first-byte":
        return bytes([data[0] ^ 1]) + data[1:]
    if how == "truncate-20":
        return data[:20]
    return data


class ControlEnd:
    """One session's end of the control datagrams: a UDP socket of its own and the key."""

    def __init__(self, key, ip="127.0.0.1"):
        self.key = key
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, 0))

    def send(self, dest, msg_type, seq, payload=b"", mangle=None):
        return self.sock.sendto(mangled(datagram(self.key, msg_type, seq, payload), mangle), dest)

    def recv(self, timeout):
        """The next answer parsed, or None once timeout seconds pass without one."""
        self.sock.settimeout(timeout)
        try:
            data, _ = self.sock.recvfrom(65536)
        except (socket.timeout, BlockingIOError):
            return None
        return parse(self.key, data)

    def close(self):
        self.sock.close()


def pinned_exchange(host, port, pin, request, tls=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    # The host closes without close-notify once its reply is out.
    ctx.options |= getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    if tls:
        version = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[tls]
        ctx.minimum_version = version
        ctx.maximum_version = version
    with socket.create_connection((host, port), timeout=30) as raw:
        with ctx.wrap_socket(raw) as tls_sock:
            peer = hashlib.sha256(tls_sock.getpeercert(binary_form=True)).hexdigest()
            if peer != pin.lower():
                return {"error": "certificate pin mismatch", "peer_sha256": peer}
            tls_sock.sendall(request)
            chunks = []
            while True:
                try:
                    data = tls_sock.recv(65536)
                except (ssl.SSLEOFError, ConnectionResetError):
                    break
                if not data:
                    break
                chunks.append(data)
            return {"peer_sha256": peer, "tls": tls_sock.version(), "reply": b"".join(chunks).hex()}


def https_main(argv):
    ap = argparse.ArgumentParser(prog="gamestream_control_probe.py https")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pin", required=True)
    ap.add_argument("--tls", choices=["1.2", "1.3"])
    ap.add_argument("--request-hex", required=True)
    args = ap.parse_args(argv)
    out = pinned_exchange(args.host, args.port, args.pin, bytes.fromhex(args.request_hex), args.tls)
    print(json.dumps(out), flush=True)
    if "error" in out:
        sys.exit(3)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "https":
        https_main(sys.argv[2:])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--session-key", required=True)
    ap.add_argument("--iv", required=True)
    args = ap.parse_args()
    key = control_key(notes_label(), bytes.fromhex(args.session_key), bytes.fromhex(args.iv))

    end = ControlEnd(key)
    print(json.dumps({"port": end.sock.getsockname()[1]}), flush=True)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "tag":
            data = mangled(datagram(key, cmd["type"], cmd["seq"], bytes.fromhex(cmd.get("payload", ""))),
                           cmd.get("mangle"))
            reply = {"datagram": data.hex()}
        elif op == "send":
            reply = {"sent": end.send(("127.0.0.1", cmd["port"]), cmd["type"], cmd["seq"],
                                      bytes.fromhex(cmd.get("payload", "")), cmd.get("mangle"))}
        elif op == "recv":
            reply = end.recv(cmd.get("timeout", 10)) or {"error": "timeout"}
        else:
            reply = {"error": "unknown op " + op}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
