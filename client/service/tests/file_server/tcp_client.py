#!/usr/bin/python3
"""A client of the direct TCP file port, written to its wire rules, for the file server tests.

    download PORT TOKEN PATH OUT        -> "len=N got=M sha=HEX reset=0|1"
    upload PORT TOKEN KIND PATH FILE [SEND_BYTES [reset]]
                                        -> "status=S" (or "status=none"); SEND_BYTES < size then
                                           waits for stdin to close before closing (a stall), or
                                           with "reset" resets the connection at once
    raw PORT HEX                        -> sends the bytes, "closed got=N" once the server closes
    hold PORT N [TOKEN DIR]             -> opens N connections, "ready", keeps them until stdin
                                           closes; with a token each starts a 1-byte upload into DIR
"""
import hashlib
import socket
import struct
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
    return s


def handshake(token, kind, path, size=None):
    p = path.encode()
    out = token.encode() + bytes([kind]) + struct.pack(">H", len(p)) + p
    if size is not None:
        out += struct.pack(">Q", size)
    return out


def recv_all(s):
    chunks, reset = [], 0
    while True:
        try:
            b = s.recv(1 << 20)
        except ConnectionResetError:
            reset = 1
            break
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks), reset


def main():
    cmd = sys.argv[1]
    if cmd == "download":
        port, token, path, out = sys.argv[2:6]
        s = connect(port)
        # The client sends a size for every kind; 0 for a download.
        s.sendall(handshake(token, 2, path, 0))
        data, reset = recv_all(s)
        length = struct.unpack(">Q", data[:8])[0] if len(data) >= 8 else -1
        body = data[8:]
        with open(out, "wb") as f:
            f.write(body)
        print(f"len={length} got={len(body)} sha={hashlib.sha256(body).hexdigest()} reset={reset}", flush=True)
    elif cmd == "upload":
        port, token, kind, path, file = sys.argv[2:7]
        data = open(file, "rb").read()
        send = int(sys.argv[7]) if len(sys.argv) > 7 else len(data)
        s = connect(port)
        s.sendall(handshake(token, int(kind), path, len(data)) + data[:send])
        if send < len(data) and len(sys.argv) > 8 and sys.argv[8] == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            print("reset", flush=True)
            return
        if send < len(data):
            print("sent", flush=True)
            sys.stdin.read()
            s.close()
            return
        got, _ = recv_all(s)
        print(f"status={got[0] if got else 'none'}", flush=True)
    elif cmd == "raw":
        port, hexbytes = sys.argv[2:4]
        s = connect(port)
        s.sendall(bytes.fromhex(hexbytes))
        start = time.monotonic()
        got, reset = recv_all(s)
        print(f"closed got={len(got)} after={time.monotonic() - start:.1f}", flush=True)
    elif cmd == "hold":
        port, n = sys.argv[2], int(sys.argv[3])
        socks = [connect(port) for _ in range(n)]
        if len(sys.argv) > 5:
            token, folder = sys.argv[4:6]
            for i, s in enumerate(socks):
                s.sendall(handshake(token, 3, f"{folder}/hold{i}.bin", 1))
        print("ready", flush=True)
        sys.stdin.read()
        for s in socks:
            s.close()


if __name__ == "__main__":
    main()
