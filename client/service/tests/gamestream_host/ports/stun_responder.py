#!/usr/bin/python3
"""A STUN Binding responder for the tests, with scripted faulty answers.

Listens on 127.0.0.1 (an ephemeral port), or on the address and port given as arguments, and
prints "ready <port> <impostor port>". Commands on stdin, each answered with one line:
  reply <variant> ...   answer every later request with these datagrams, in order  -> "ok"
  silent                answer nothing                                              -> "ok"
  replay                send the last answer again to the last requester            -> "ok"
  count                 requests answered so far                                    -> "count <n>"
  askers                the address:port pairs that asked so far                    -> "askers <a:p> ..."
Variants (each maps to its own address, so a test can tell which one was taken):
  good        XOR-MAPPED-ADDRESS 203.0.113.7:4242 after a MAPPED-ADDRESS and an odd-length attribute
  ipv6        XOR-MAPPED-ADDRESS [2001:db8::1234]:4343
  impostor    a good answer (198.51.100.1) sent from another port
  error       type 0x0111 (198.51.100.2)
  otherid     another transaction id (198.51.100.3)
  badlen      a length field that is not a multiple of 4 (198.51.100.4)
  mapped      MAPPED-ADDRESS only (198.51.100.5)
  reserved    reserved byte set (198.51.100.6)
  port0       port 0 (198.51.100.7)
  v4len       an IPv4 value of 12 bytes (198.51.100.8)
  zerolen     message length 0
  overrun     an attribute running past the message (198.51.100.9)
Ends when stdin closes.
"""
import ipaddress
import socket
import struct
import sys
import threading

COOKIE = 0x2112A442

ADDRESS = sys.argv[1] if len(sys.argv) > 2 else "127.0.0.1"
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind((ADDRESS, int(sys.argv[2]) if len(sys.argv) > 2 else 0))
impostor = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
impostor.bind((ADDRESS, 0))

lock = threading.Lock()
plan = []
requests = 0
askers = set()
last = None  # (datagram, peer)


def xor_value(ip, port, tid, reserved=0, family=None, pad=b""):
    addr = ipaddress.ip_address(ip)
    xport = port ^ (COOKIE >> 16)
    if addr.version == 4:
        x = int(addr) ^ COOKIE
        return struct.pack("!BBHI", reserved, family or 1, xport, x) + pad
    key = struct.pack("!I", COOKIE) + tid
    raw = bytes(a ^ b for a, b in zip(addr.packed, key))
    return struct.pack("!BBH", reserved, family or 2, xport) + raw


def attr(atype, value):
    padded = value + b"\0" * (-len(value) % 4)
    return struct.pack("!HH", atype, len(value)) + padded


def message(mtype, tid, attrs, length=None):
    body = b"".join(attrs)
    return struct.pack("!HHI", mtype, len(body) if length is None else length, COOKIE) + tid + body


def mapped_attr(ip, port):
    return attr(0x0001, struct.pack("!BBH", 0, 1, port) + ipaddress.ip_address(ip).packed)


def build(variant, tid):
    """(socket, datagram) for one variant."""
    if variant == "good":
        return server, message(0x0101, tid, [mapped_attr("192.0.2.99", 9), attr(0x8022, b"odd"),
                                             attr(0x0020, xor_value("203.0.113.7", 4242, tid))])
    if variant == "ipv6":
        return server, message(0x0101, tid, [attr(0x0020, xor_value("2001:db8::1234", 4343, tid))])
    if variant == "impostor":
        return impostor, message(0x0101, tid, [attr(0x0020, xor_value("198.51.100.1", 1001, tid))])
    if variant == "error":
        return server, message(0x0111, tid, [attr(0x0020, xor_value("198.51.100.2", 1002, tid))])
    if variant == "otherid":
        other = bytes(b ^ 0xFF for b in tid)
        return server, message(0x0101, other, [attr(0x0020, xor_value("198.51.100.3", 1003, other))])
    if variant == "badlen":
        m = message(0x0101, tid, [attr(0x0020, xor_value("198.51.100.4", 1004, tid))])
        return server, m[:2] + struct.pack("!H", 14) + m[4:]
    if variant == "mapped":
        return server, message(0x0101, tid, [mapped_attr("198.51.100.5", 1005)])
    if variant == "reserved":
        return server, message(0x0101, tid, [attr(0x0020, xor_value("198.51.100.6", 1006, tid, reserved=1))])
    if variant == "port0":
        return server, message(0x0101, tid, [attr(0x0020, xor_value("198.51.100.7", 0, tid))])
    if variant == "v4len":
        return server, message(0x0101, tid, [attr(0x0020, xor_value("198.51.100.8", 1008, tid, pad=b"\0" * 4))])
    if variant == "zerolen":
        return server, message(0x0101, tid, [])
    if variant == "overrun":
        value = xor_value("198.51.100.9", 1009, tid)
        return server, message(0x0101, tid, [struct.pack("!HH", 0x0020, 12) + value])
    raise ValueError(variant)


def serve():
    global requests, last
    while True:
        data, peer = server.recvfrom(2048)
        if len(data) < 20 or data[0:2] != b"\x00\x01":
            continue
        tid = data[8:20]
        with lock:
            variants = list(plan)
            askers.add(peer)
        for v in variants:
            sock, dgram = build(v, tid)
            sock.sendto(dgram, peer)
            with lock:
                last = (sock, dgram, peer)
        # Counted once its answers are on their way, so a count seen means they were sent.
        with lock:
            requests += 1


threading.Thread(target=serve, daemon=True).start()
print("ready %d %d" % (server.getsockname()[1], impostor.getsockname()[1]), flush=True)
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "reply":
        with lock:
            plan = words[1:]
        print("ok", flush=True)
    elif words[0] == "silent":
        with lock:
            plan = []
        print("ok", flush=True)
    elif words[0] == "replay":
        with lock:
            if last:
                last[0].sendto(last[1], last[2])
        print("ok", flush=True)
    elif words[0] == "count":
        with lock:
            n = requests
        print("count %d" % n, flush=True)
    elif words[0] == "askers":
        with lock:
            seen = sorted("%s:%d" % a for a in askers)
        print(" ".join(["askers"] + seen), flush=True)
