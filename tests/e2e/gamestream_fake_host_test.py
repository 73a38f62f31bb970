#!/usr/bin/python3
"""The GameStream client session against a host written here from the wire format alone, beside
the host road's probes and sharing their reading of it (gamestream_media_probe's GF(2^8) code,
gamestream_control_probe's MAC), importing nothing of the product. Over TLS with a pinned
self-signed certificate it serves /serverinfo, /launch and /cancel and checks their queries in
order; it checks the hello byte by byte and the tagged punches from the client's video and audio
sockets; then it sends an ffmpeg-made H.264 stream as plain frames, one-block FEC frames missing
data shards, multi-block frames of 256-shard blocks missing shards, a duplicate, a stale frame, a
flipped tag bit and a datagram from another port, and a 1 kHz Opus tone (ffmpeg's). Pass: the client's sink gets exactly the sent
access units (ffprobe reads them), the recoveries and the decryption failure are counted, a
heartbeat comes each second, the unacknowledged key-frame request is sent 7 times at 0, 25, 85,
205, 455, 955 and 1955 ms, the route's inputs arrive as the host reads them, and disconnect sends
the terminate and /cancel, and the tone is the loudest pitch on the client's null sink (parec).

  gamestream_fake_host_test.py <velmora_gamestream_client_driver>
"""
import hashlib
import json
import math
import os
import random
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
import numpy as np  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

import devstack  # noqa: E402
import gamestream_control_probe as control  # noqa: E402
import gamestream_media_probe as wire  # noqa: E402

DRIVER = sys.argv[1]
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
failures = []


def check(cond, what):
    print(("ok:   " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)


def free_block():
    """A TCP port P on loopback with UDP P+9, P+10 and P+11 free too, the sockets bound."""
    for _ in range(200):
        p = random.randrange(20000, 40000)
        socks = []
        try:
            t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            t.bind(("127.0.0.1", p))
            socks.append(t)
            for off in (9, 10, 11):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.bind(("127.0.0.1", p + off))
                socks.append(u)
            return p, socks
        except OSError:
            for s in socks:
                s.close()
    raise SystemExit("no free port block")


class Host:
    def __init__(self, tmp):
        self.cert, self.key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.key, "-out", self.cert, "-days", "1", "-subj", "/CN=fake-host"],
                       check=True, capture_output=True)
        der = subprocess.run(["openssl", "x509", "-in", self.cert, "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.pin = hashlib.sha256(der).hexdigest()
        self.port, (self.tcp, self.video, self.control, self.audio) = free_block()
        self.session_key, self.audio_key, self.iv = (os.urandom(16) for _ in range(3))
        self.mac = control.control_key(control.readme_label(), self.session_key, self.iv)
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
                    "<ServerCodecModeSupport>1</ServerCodecModeSupport><EncoderName>x264</EncoderName></root>")
        if path == "/launch":
            b64 = lambda b: __import__("base64").b64encode(b).decode()  # noqa: E731
            return ("<root><sessionkey>%s</sessionkey><iv>%s</iv><audiokey>%s</audiokey><codec>1</codec>"
                    "<width>320</width><height>240</height><gamesession>42</gamesession></root>" %
                    (b64(self.session_key), b64(self.iv), b64(self.audio_key)))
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
            if msg_type != 2 and msg_type <= 8:  # key-frame requests stay unanswered
                self.control.sendto(control.datagram(self.mac, 16, seq), src)

    def serve_punches(self):
        import select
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


def h264_units(tmp):
    path = os.path.join(tmp, "src.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-frames:v", "12",
                    "-c:v", "libx264", "-bf", "0", "-x264-params", "aud=1:keyint=6:min-keyint=6:scenecut=0",
                    "-f", "h264", path], check=True)
    data = open(path, "rb").read()
    starts = []
    i = data.find(b"\x00\x00\x00\x01\x09")
    while i >= 0:
        starts.append(i)
        i = data.find(b"\x00\x00\x00\x01\x09", i + 1)
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def main():
    tmp = tempfile.mkdtemp(prefix="velmora-gsfake-")
    host = Host(tmp)
    units = h264_units(tmp)
    check(len(units) == 12, "ffmpeg made 12 access units")
    tone = opus_tone(tmp)
    check(len(tone) >= 400, "ffmpeg made 8 s of Opus packets: %d" % len(tone))
    client_pulse, pulse = devstack.start_pulse(os.path.join(tmp, "client"))
    # The stream, sealed before the client comes (the host's clock readings then stay exact):
    # 1-3 plain, 4-6 one-block FEC missing data shards, 7-8 a 256-shard block and 9 two of them
    # missing 43 shards each, 10-12 plain with the odd datagrams around them.
    plan = []
    for n, au in enumerate(units, start=1):
        key = (n - 1) % 6 == 0
        if n <= 3:
            grams = host.plain(n, au, key)
        elif n <= 6:
            grams = host.fec_single(n, au, key, lambda d, p: set(range(min(p, d))))
        elif n <= 9:
            grams = host.fec_multi(n, au, key, 2 if n == 9 else 1)
        else:
            grams = host.plain(n, au, key)
        grams = [("host", g) for g in grams]
        if n == 2:
            grams = grams[:1] + grams[:1] + grams[1:]  # a duplicate
        if n == 10:
            bad = bytearray(grams[0][1])
            bad[-1] ^= 0x01  # a flipped tag bit, then the good copy
            grams.insert(0, ("host", bytes(bad)))
        if n == 11:
            grams.insert(0, ("other", host.plain(11, b"\x00\x00\x00\x01\x09\xf0junk", False)[0]))  # another port
            grams += [("host", g) for g in host.plain(5, b"\x00\x00\x00\x01\x09\xf0stale", False)]  # older
        plan.append(grams)
    out = os.path.join(tmp, "sink.h264")
    expires = int(time.time() * 1000) + 100000
    driver = subprocess.Popen([DRIVER, "127.0.0.1", str(host.port), host.pin.upper(), "viewer-fake", "host-fake",
                               host.token, str(expires), out, "", "12", "audio"], stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, **client_pulse),
                              stderr=open(os.path.join(tmp, "driver.log"), "w"))
    lines = devstack.JsonLines(driver.stdout)
    said, read_until = lines.said, lines.until

    try:
        ok = host.wait(lambda: host.client_video is not None and len(host.punches["audio"]) > 0)
        check(ok, "punches reach the video and audio ports")
        paths = [(p, [k for k, _ in q]) for p, q, _ in host.requests]
        base = ["uniqueid", "hostid", "launch_token"]
        check(paths[:2] == [("/serverinfo", base),
                            ("/launch", base + ["appid", "mode", "bitrate", "codec", "localAudioPlayMode",
                                                "surroundAudioInfo", "fec", "fecmb"])],
              "the set-up queries in order: %s" % paths[:2])
        launch = dict(host.requests[1][1])
        check(launch.get("launch_token") == host.token and launch.get("codec") == "1" and launch.get("mode") == "640x480x30",
              "the launch names the token, H.264 and the mode")
        hello = host.control_log[0][4] if host.control_log else b""
        want = b"\x00" + struct.pack("<I", 0)
        check(hello == want + control.tag(host.mac, want), "the hello is type 0, sequence 0 and its tag, byte for byte")
        punch = b"\x00" + struct.pack("<I", 42)
        check(all(d == punch for d, _ in host.punches["video"] + host.punches["audio"]), "punches are 00 + gamesession LE32")

        check(read_until("audio") is True, "the client's audio playback starts")
        audio_dest = host.punches["audio"][-1][1]

        def play():
            start = time.monotonic()
            for seq, packet in enumerate(tone):
                try:
                    host.audio.sendto(host.audio_datagram(seq, packet), audio_dest)
                except OSError:  # the client closed its audio socket
                    return
                time.sleep(max(0.0, start + (seq + 1) * 0.02 - time.monotonic()))
        threading.Thread(target=play, daemon=True).start()

        dest = host.client_video
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind(("127.0.0.1", 0))
        for n, grams in enumerate(plan, start=1):
            for sender, g in grams:  # sealed beforehand: a frame leaves well within its 150 ms
                (other if sender == "other" else host.video).sendto(g, dest)
            time.sleep(0.01)
        check(read_until("keyFrames") is not None and said.get("frames") == 12, "the sink gets 12 frames: %s" % said)
        pitch, level = devstack.null_sink_tone(client_pulse)
        check(abs(pitch - 1000) < 20 and level > 0.02, "the tone plays on the client's sink: %.0f Hz, %.3f" % (pitch, level))
        check(read_until("decryptionFailures") is not None and said["decryptionFailures"] >= 1,
              "the flipped tag counts as a decryption failure: %s" % said)
        check(said.get("fecRecoveries", 0) >= 7, "FEC recoveries counted (3 single-block, 4 256-shard blocks): %s" % said)
        check(read_until("disconnected") is True, "the driver disconnects")
        driver.wait(10)
        sink = open(out, "rb").read()
        check(sink == b"".join(units), "the sink's bytes are exactly the access units sent (%d of %d bytes)" %
              (len(sink), len(b"".join(units))))
        probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                "stream=codec_name,nb_read_frames", "-of", "json", out], capture_output=True, text=True)
        s = (json.loads(probe.stdout or "{}").get("streams") or [{}])[0]
        check(s.get("codec_name") == "h264" and s.get("nb_read_frames") == "12", "ffprobe reads them: %s" % s)

        log = list(host.control_log)
        idr = [e for e in log if e[1] == 2]
        first = [e for e in idr if e[2] == idr[0][2]] if idr else []
        at = [round((e[0] - first[0][0]) * 1000) for e in first]
        # Each resend is due its delay after the one before, so a late one moves the rest: the gaps
        # are checked, never early and at most 80 ms late (a busy machine's scheduling). The
        # schedule itself is checked exactly on the client clock by the unit tests.
        gaps = [b - a for a, b in zip(at, at[1:])]
        want = [25, 60, 120, 250, 500, 1000]
        check(len(at) == 7 and all(w - 3 <= g <= w + 80 for g, w in zip(gaps, want)),
              "the unacknowledged key-frame request is sent 7 times at %s ms" % at)
        beats = [e[0] for e in log if e[1] == 4]
        gaps = [b - a for a, b in zip(beats, beats[1:])]
        check(len(beats) >= 3 and all(0.9 <= g <= 1.1 for g in gaps), "a heartbeat each second: %s" % len(beats))
        inputs = [e[3] for e in log if e[1] == 1]
        key_down = [e for e in log if e[1] == 1 and e[3] == bytes.fromhex("041e000000")]
        check(len(key_down) == 1 and key_down[0][4][:10] == b"\x01" + struct.pack("<I", key_down[0][2]) +
              bytes.fromhex("041e000000"), "key down 0x1E is 01, the sequence, 04 1E 00 00 00")
        check(bytes.fromhex("0600800080") in inputs, "(0.5, 0.5) arrives as 32768, 32768")
        texts = [p for p in inputs if p[:1] == b"\x07"]
        check(any(p[1:3] == struct.pack("<H", 4096) and p[3:] == b"x" * 4096 for p in texts), "5000 ASCII bytes → 4096")
        cut = [p for p in texts if p[1:3] == struct.pack("<H", 4095)]
        ok = bool(cut)
        if ok:
            try:
                cut[0][3:].decode("utf-8")
            except UnicodeDecodeError:
                ok = False
        check(ok, "a cut multi-byte text is valid UTF-8 of 4095 bytes")
        check(any(e[1] == 5 for e in log), "disconnect sends the terminate")
        check(host.requests[-1][0] == "/cancel", "and /cancel")
        check(host.token not in open(os.path.join(tmp, "driver.log"), errors="replace").read(),
              "the launch token never reaches the client's log")
    finally:
        if driver.poll() is None:
            driver.kill()
            driver.wait()
        devstack.stop(pulse)
        if not failures:
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
