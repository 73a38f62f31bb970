#!/usr/bin/python3
"""A GameStream host written from the wire format alone, for the client's tests; it imports
nothing of the product and shares the host road's reading of the format (gamestream_media_probe's
GF(2^8) code, gamestream_control_probe's MAC).

`Host` serves /serverinfo, /launch and /cancel over TLS with a pinned self-signed certificate on
a free loopback port P, acknowledges the client's control datagrams on P+10 (key-frame requests
only when asked to) and records its punches on P+9 (video) and P+11 (audio); `probe_plan` seals
an ffmpeg-made H.264 stream (`h264_units`) as plain and FEC datagrams with odd ones among them,
`send_plan` sends it to the client's video socket, and `serve_probe` sends it as a host would.
"""
import base64
import hashlib
import math
import os
import random
import select
import socket
import ssl
import struct
import subprocess
import threading
import time
import urllib.parse

import numpy as np
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import gamestream_control_probe as control
import gamestream_media_probe as wire

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def free_block():
    """A TCP port P on loopback with UDP P+9, P+10 and P+11 free too, the sockets bound."""
    for _ in range(200):
        p = random.randrange(20000, 40000)
        socks = []
        try:
            t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            socks.append(t)
            t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            t.bind(("127.0.0.1", p))
            for off in (9, 10, 11):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(u)
                u.bind(("127.0.0.1", p + off))
            return p, socks
        except OSError:
            for s in socks:
                s.close()
    raise SystemExit("no free port block")


class Host:
    """One session's host; `size` is its desktop in /serverinfo and the picture /launch names; key-frame requests are
    acknowledged only with `answer_key_frames` (unanswered, the client's resends show)."""

    def __init__(self, tmp, size=(320, 240), answer_key_frames=False):
        self.size = size
        self.answer_key_frames = answer_key_frames
        self.cert, self.key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.key, "-out", self.cert, "-days", "1", "-subj", "/CN=fake-host"],
                       check=True, capture_output=True)
        der = subprocess.run(["openssl", "x509", "-in", self.cert, "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.pin = hashlib.sha256(der).hexdigest()
        self.port, (self.tcp, self.video, self.control, self.audio) = free_block()
        self.session_key, self.audio_key, self.iv = (os.urandom(16) for _ in range(3))
        self.mac = control.control_key(control.notes_label(), self.session_key, self.iv)
        self.token = "".join(random.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
                             for _ in range(43))
        self.requests = []
        self.control_log = []  # (receive time s, type, seq, payload, raw)
        self.punches = {"video": [], "audio": []}
        self.client_video = self.client_control = None
        self.lock = threading.Condition()
        for target in (self.serve_https, self.serve_control, self.serve_punches):
            threading.Thread(target=target, daemon=True).start()

    # ---- HTTPS ----
    def serve_https(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        self.tcp.listen(8)
        while True:
            conn, _ = self.tcp.accept()
            conn.settimeout(10)  # a client that connects and says nothing must not hold the host
            try:
                tls = ctx.wrap_socket(conn, server_side=True)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                line = data.split(b"\r\n", 1)[0].decode()
                target = line.split(" ")[1]
                path, _, query = target.partition("?")
                pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
                with self.lock:
                    self.requests.append((path, pairs, data.decode(errors="replace")))
                    self.lock.notify_all()
                body = self.answer(path, pairs).encode()
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: %d\r\n"
                            b"Connection: close\r\n\r\n" % len(body) + body)
                tls.close()
            except (OSError, ssl.SSLError):
                conn.close()

    def answer(self, path, pairs):
        if path == "/serverinfo":
            return ("<root><hostname>fake-host</hostname><PairStatus>1</PairStatus>"
                    "<ServerCodecModeSupport>1</ServerCodecModeSupport><EncoderName>x264</EncoderName>"
                    "<DesktopWidth>%d</DesktopWidth><DesktopHeight>%d</DesktopHeight></root>" % self.size)
        if path == "/launch":
            b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
            return ("<root><sessionkey>%s</sessionkey><iv>%s</iv><audiokey>%s</audiokey><codec>1</codec>"
                    "<width>%d</width><height>%d</height><gamesession>42</gamesession></root>" %
                    (b64(self.session_key), b64(self.iv), b64(self.audio_key), self.size[0], self.size[1]))
        return "<root/>"

    # ---- UDP ----
    def serve_control(self):
        # The kernel's receive time, not this thread's: sealing in Python holds the interpreter.
        self.control.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        while True:
            data, anc, _, src = self.control.recvmsg(65536, 1024)
            now = time.time()
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    now = sec + nsec / 1e9
            if not control.verify(self.mac, data) and not (len(data) >= 17 and
                                                           control.tag(self.mac, data[:-16]) == data[-16:]):
                continue
            msg_type, seq = struct.unpack("<BI", data[:5])
            with self.lock:
                self.client_control = src
                self.control_log.append((now, msg_type, seq, data[5:-16], data))
                self.lock.notify_all()
            if msg_type <= 8 and (msg_type != 2 or self.answer_key_frames):
                self.control.sendto(control.datagram(self.mac, 16, seq), src)

    def serve_punches(self):
        while True:
            ready, _, _ = select.select([self.video, self.audio], [], [])
            for s in ready:
                data, src = s.recvfrom(2048)
                kind = "video" if s is self.video else "audio"
                with self.lock:
                    self.punches[kind].append((data, src))
                    if kind == "video":
                        self.client_video = src
                    self.lock.notify_all()

    def wait(self, pred, timeout=15):
        with self.lock:
            return self.lock.wait_for(pred, timeout)

    # ---- video ----
    def seal(self, header, payload):
        nonce = self.iv[:6] + struct.pack(">IH", struct.unpack("<I", header[4:8])[0], struct.unpack("<H", header[2:4])[0])
        return header + AESGCM(self.session_key).encrypt(nonce, payload, header)

    def header(self, flags, key, index, frame, count, fec):
        return struct.pack("<BBHIIHH", flags, 1 if key else 2, index, frame, frame * 3000, count, fec)

    def plain(self, frame, au, key):
        parts = [au[i:i + 1000] for i in range(0, len(au), 1000)]
        return [self.seal(self.header(0, key, i, frame, len(parts), 0), p) for i, p in enumerate(parts)]

    @staticmethod
    def shards(chunks, parity):
        size = max(len(c) for c in chunks) + 2
        data = np.zeros((len(chunks), size), dtype=np.uint8)
        for i, c in enumerate(chunks):
            data[i, :2] = list(struct.pack("<H", len(c)))
            data[i, 2:2 + len(c)] = np.frombuffer(c, dtype=np.uint8)
        e = wire.encoding_matrix(len(chunks), len(chunks) + parity)
        par = wire.gf_matmul(e[len(chunks):], data)
        return [bytes(r) for r in data] + [bytes(r) for r in par]

    def fec_single(self, frame, au, key, drop):
        chunks = [au[i:i + 900] for i in range(0, len(au), 900)]
        d = len(chunks)
        p = max(2, math.ceil(d * 0.2))
        shards = self.shards(chunks, p)
        return [self.seal(self.header(0, key, i, frame, d + p, d), s) for i, s in enumerate(shards) if i not in drop(d, p)]

    def fec_multi(self, frame, au, key, blocks):
        """`blocks` blocks of 213 data + 43 parity shards (256 in all), 43 data shards lost in each."""
        per = math.ceil(len(au) / blocks)
        out = []
        for b in range(blocks):
            part = au[b * per:(b + 1) * per]
            step = max(1, math.ceil(len(part) / 213))
            chunks = [part[i * step:(i + 1) * step] for i in range(213)]
            shards = self.shards(chunks, 43)
            lost = set(range(10, 53))
            for s, payload in enumerate(shards):
                if s in lost:
                    continue
                out.append(self.seal(self.header(0x08, key, b << 9 | s, frame, 256 * blocks, 213 | 43 << 8), payload))
        return out

    # ---- audio ----
    def audio_datagram(self, seq, packet):
        ts = seq * 960  # 20 ms at 48 kHz
        header = struct.pack("<HIBB", seq, ts, 0x13, 0x00)
        return header + AESGCM(self.audio_key).encrypt(self.iv[:6] + struct.pack(">IH", ts, seq), packet, header)


def opus_tone(tmp, seconds=8):
    """The Opus packets of a 1 kHz stereo tone in 20 ms frames, read out of ffmpeg's Ogg pages."""
    path = os.path.join(tmp, "tone.ogg")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=%d" % seconds,
                    "-ac", "2", "-c:a", "libopus", "-b:a", "128k", "-frame_duration", "20", "-application", "lowdelay",
                    "-f", "ogg", path], check=True)
    data = open(path, "rb").read()
    packets, cur, i = [], b"", 0
    while i + 27 <= len(data) and data[i:i + 4] == b"OggS":
        lacing = data[i + 27:i + 27 + data[i + 26]]
        j = i + 27 + len(lacing)
        for n in lacing:
            cur += data[j:j + n]
            j += n
            if n < 255:  # a lacing value below 255 ends a packet
                packets.append(cur)
                cur = b""
        i = j
    return packets[2:]  # after OpusHead and OpusTags


def h264_units(tmp, source="testsrc=size=320x240:rate=30", extra=()):
    """12 access units of `source` (an lavfi graph) by libx264, each with its delimiter, a key
    frame each 6; `extra` ffmpeg output options. Also written whole to tmp/src.h264."""
    path = os.path.join(tmp, "src.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "12",
                    "-c:v", "libx264", "-bf", "0", *extra, "-x264-params", "aud=1:keyint=6:min-keyint=6:scenecut=0",
                    "-f", "h264", path], check=True)
    data = open(path, "rb").read()
    starts = []
    i = data.find(b"\x00\x00\x00\x01\x09")
    while i >= 0:
        starts.append(i)
        i = data.find(b"\x00\x00\x00\x01\x09", i + 1)
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def probe_plan(host, units, first=1):
    """The 12 units sealed as the client is to get them as frames first.., a list of (sender,
    datagram) per frame ("host", or "other" for another port), by unit: 1-3 plain, 4-6 one-block FEC missing data shards, 7-8
    a 256-shard block and 9 two of them missing 43 shards each, 10-12 plain with the odd datagrams
    around them (a duplicate in 2, a flipped tag bit before 10's good copy, a datagram from
    another port and a stale frame in 11). Sealing beforehand keeps each frame's sending short."""
    plan = []
    for n, au in enumerate(units, start=1):
        key = (n - 1) % 6 == 0
        frame = first - 1 + n
        if n <= 3:
            grams = host.plain(frame, au, key)
        elif n <= 6:
            grams = host.fec_single(frame, au, key, lambda d, p: set(range(min(p, d))))
        elif n <= 9:
            grams = host.fec_multi(frame, au, key, 2 if n == 9 else 1)
        else:
            grams = host.plain(frame, au, key)
        grams = [("host", g) for g in grams]
        if n == 2:
            grams = grams[:1] + grams[:1] + grams[1:]  # a duplicate
        if n == 10:
            bad = bytearray(grams[0][1])
            bad[-1] ^= 0x01  # a flipped tag bit, then the good copy
            grams.insert(0, ("host", bytes(bad)))
        if n == 11:
            grams.insert(0, ("other", host.plain(frame, b"\x00\x00\x00\x01\x09\xf0junk", False)[0]))  # another port
            grams += [("host", g) for g in host.plain(first + 4, b"\x00\x00\x00\x01\x09\xf0stale", False)]  # older
        plan.append(grams)
    return plan


def send_plan(host, plan, dest, pause):
    """Each frame's datagrams to dest, `pause` seconds after each frame."""
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    try:
        for grams in plan:
            for sender, g in grams:
                (other if sender == "other" else host.video).sendto(g, dest)
            time.sleep(pause)
    finally:
        other.close()


def serve_probe(host, units, pause, stop):
    """The probe stream as a host sends it, until `stop` (an Event) is set: once the client's video
    punch is in, then again under the next frame numbers after each key-frame request (the client
    asks when it dropped frames, as it does while its decoder starts, and when the picture has
    been still for a while), so the last picture is always the last unit's, reached the same way."""
    if not host.wait(lambda: host.client_video is not None or stop.is_set(), 30) or stop.is_set():
        return
    first, answered = 1, 0
    while not stop.is_set():
        send_plan(host, probe_plan(host, units, first), host.client_video, pause)
        first += len(units)
        asks = lambda: sum(1 for e in host.control_log if e[1] == 2)  # noqa: E731
        while not stop.is_set() and not host.wait(lambda: asks() > answered, 0.5):
            pass
        answered = asks()
