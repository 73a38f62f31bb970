#!/usr/bin/env python3
"""A GameStream client's receiving end, written from the wire format alone, against the host's
session output driven by a small program (argv[1]) over its standard input.

It binds the client's video and audio ports (47998, 48000) on a loopback address of its own,
checks every datagram's header fields (little-endian), opens it with AES-128-GCM under the nonce
IV[0..5] | BE frame | BE packet field (video) or IV[0..5] | BE timestamp | BE sequence (audio) with
the clear header as AAD, recomputes the Reed-Solomon parity with its own GF(2^8)/0x11D Vandermonde
code, drops up to p shards of each block at random and rebuilds every frame bit-exactly. It also
checks the Opus size rule, the audio sequence wrap, the fallback ports and the punch rules.

    gamestream_media_probe.py <driver>
"""

import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

import numpy as np
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

DRIVER = None
CLIENT_IP = "127.0.0.77"
OTHER_IP = "127.0.0.79"
HOST_IP = "127.0.0.78"
HOST_VIDEO, HOST_AUDIO = 48998, 49000  # the second port block
SHARD = 1168
SHARD_PAYLOAD = 1166

# ---- GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, generator 2 ----
EXP = np.zeros(512, dtype=np.int32)
LOG = np.zeros(256, dtype=np.int32)
_x = 1
for _i in range(255):
    EXP[_i] = _x
    LOG[_x] = _i
    _x <<= 1
    if _x & 0x100:
        _x ^= 0x11D
EXP[255:510] = EXP[0:255]
MUL = np.zeros((256, 256), dtype=np.uint8)
for _a in range(1, 256):
    MUL[_a, 1:] = EXP[LOG[_a] + LOG[1:256]]


def gf_pow(r, c):
    if c == 0:
        return 1
    if r == 0:
        return 0
    return int(EXP[(LOG[r] * c) % 255])


def gf_matmul(a, b):
    out = np.zeros((a.shape[0], b.shape[1]), dtype=np.uint8)
    for j in range(a.shape[1]):
        out ^= MUL[a[:, j][:, None], b[j][None, :]]
    return out


def gf_inv(m):
    k = m.shape[0]
    aug = np.concatenate([m.copy(), np.eye(k, dtype=np.uint8)], axis=1)
    for col in range(k):
        pivot = next(r for r in range(col, k) if aug[r, col])
        if pivot != col:
            aug[[col, pivot]] = aug[[pivot, col]]
        inv = int(EXP[255 - LOG[aug[col, col]]])
        aug[col] = MUL[inv, aug[col]]
        factors = aug[:, col].copy()
        factors[col] = 0
        aug ^= MUL[factors[:, None], aug[col][None, :]]
    return aug[:, k:]


_MATRICES = {}


def encoding_matrix(d, n):
    """V * inverse(top d x d of V), V[r][c] = r^c: systematic, rows 0..n-1."""
    if (d, n) not in _MATRICES:
        v = np.array([[gf_pow(r, c) for c in range(d)] for r in range(n)], dtype=np.uint8)
        _MATRICES[(d, n)] = gf_matmul(v, gf_inv(v[:d]))
    return _MATRICES[(d, n)]


# ---- The host side, through the driver ----

class Driver:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.dir = tempfile.mkdtemp(prefix="gs-probe-")
        self.n = 0

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def file(self, data):
        self.n += 1
        path = os.path.join(self.dir, "f%d" % self.n)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


class Receiver:
    """Receives on one socket in a thread, so large frames never overflow it."""

    def __init__(self, sock):
        self.sock = sock
        self.items = []
        self.cv = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, src = self.sock.recvfrom(4096)
            except OSError:
                return
            with self.cv:
                self.items.append((data, src))
                self.cv.notify_all()

    def take(self, count):
        with self.cv:
            self.cv.wait_for(lambda: len(self.items) >= count)
            out, self.items = self.items[:count], self.items[count:]
            return out


def udp(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
    s.bind((ip, port))
    return s


def open_video(datagram, key, iv):
    flags, ftype, pidx, findex, ts, count, fec = struct.unpack("<BBHIIHH", datagram[:16])
    nonce = iv[:6] + struct.pack(">IH", findex, pidx)
    plain = AESGCM(key).decrypt(nonce, datagram[16:], datagram[:16])
    return dict(flags=flags, type=ftype, index=pidx, frame=findex, ts=ts, count=count, fec=fec), plain


def open_audio(datagram, key, iv):
    seq, ts, a, b = struct.unpack("<HIBB", datagram[:8])
    nonce = iv[:6] + struct.pack(">IH", ts, seq)
    return dict(seq=seq, ts=ts, fixed=(a, b)), AESGCM(key).decrypt(nonce, datagram[8:], datagram[:8])


def rebuild_video(items, key, iv, rng, frames_wanted=None):
    """The Annex B of the complete frames from index 0 on, each FEC block rebuilt from d of its
    shards after dropping up to p at random; checks the parity against our own on the way.

    Returns (frame indexes, Annex B bytes, first headers) or raises AssertionError."""
    frames = {}
    for datagram, _ in items:
        h, plain = open_video(datagram, key, iv)
        frames.setdefault(h["frame"], []).append((h, plain))
    complete = [i for i in sorted(frames) if len(frames[i]) == frames[i][0][0]["count"]]
    start = complete[0] if complete else 0
    run = []
    for i in complete:
        if i != start + len(run):
            break
        run.append(i)
    if frames_wanted is not None:
        run = run[:frames_wanted]
    annexb = b""
    heads = []
    for i in run:
        packets = frames[i]
        heads.append(packets[0][0])
        blocks = {}
        for h, plain in packets:
            if h["flags"] & 0x08:  # several blocks: each names its own shape
                blocks.setdefault(h["index"] // 512, {})[h["index"] % 512] = (h, plain)
            else:
                blocks.setdefault(0, {})[h["index"]] = (h, plain)
        for b in sorted(blocks):
            shards = blocks[b]
            h = shards[0][0]
            if not h["flags"] & 0x04:
                annexb += b"".join(shards[s][1] for s in sorted(shards))
                continue
            if h["flags"] & 0x08:
                d, p = h["fec"] & 0xFF, h["fec"] >> 8
            else:
                d, p = h["fec"], h["count"] - h["fec"]
            assert sorted(shards) == list(range(d + p)), "frame %d block %d is whole" % (i, b)
            stack = np.stack([np.frombuffer(shards[s][1], dtype=np.uint8) for s in range(d + p)])
            e = encoding_matrix(d, d + p)
            assert np.array_equal(gf_matmul(e[d:], stack[:d]), stack[d:]), "parity of frame %d" % i
            lost = set(rng.sample(range(d + p), rng.randint(1, p)))
            kept = [s for s in range(d + p) if s not in lost][:d]
            data = gf_matmul(gf_inv(e[kept]), stack[kept])
            assert np.array_equal(data, stack[:d]), "frame %d rebuilt bit-exactly" % i
            for s in range(d):
                length = int(data[s, 0]) | int(data[s, 1]) << 8
                annexb += data[s, 2:2 + length].tobytes()
    return run, annexb, heads


class Probe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rng = random.Random(2024)
        cls.video_key = bytes(cls.rng.randrange(256) for _ in range(16))
        cls.audio_key = bytes(cls.rng.randrange(256) for _ in range(16))
        cls.iv = bytes(cls.rng.randrange(256) for _ in range(16))
        cls.video = Receiver(udp(CLIENT_IP, 47998))
        cls.audio = Receiver(udp(CLIENT_IP, 48000))
        cls.driver = Driver(DRIVER)

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()

    def output(self, fec=True, multi=True, percent=20):
        keys = (self.video_key + self.audio_key + self.iv).hex()
        self.assertEqual(self.driver.ask("output %s %s %d %d %d %d %d 0 %s" % (
            CLIENT_IP, HOST_IP, HOST_VIDEO, HOST_AUDIO, fec, multi, percent, keys)), "ok")

    def send_frame(self, data, index, key, capture_us):
        return self.driver.ask("video %d %d %d %s" % (index, key, capture_us, self.driver.file(data)))

    def receive_frame(self, data, index, key, capture_us, blocks):
        """blocks: [(d, p)] for FEC frames, [] for plain packets."""
        n = sum(d + p for d, p in blocks) if blocks else -(-len(data) // SHARD)
        got = self.video.take(n)
        multi = len(blocks) > 1
        rebuilt = b""
        i = 0
        for b, (d, p) in enumerate(blocks or [(n, 0)]):
            shards = []
            for place in range(d + p):
                datagram, src = got[i]
                self.assertEqual(src, (HOST_IP, HOST_VIDEO))
                h, plain = open_video(datagram, self.video_key, self.iv)
                edge = (1 if i == 0 else 0) | (2 if i == n - 1 else 0)
                self.assertEqual(h["flags"], (0x0C if multi else 0x04) | edge)
                self.assertEqual(h["type"], 1 if key else 2)
                self.assertEqual(h["index"], b * 512 + place if multi else i)
                self.assertEqual(h["frame"], index % 2**32)
                self.assertEqual(h["ts"], (capture_us * 90 // 1000) % 2**32)
                self.assertEqual(h["count"], n)
                self.assertEqual(h["fec"], (d | p << 8) if multi else (d if blocks else 0))
                if blocks:
                    self.assertEqual(len(datagram), 1200)
                    shards.append(np.frombuffer(plain, dtype=np.uint8))
                else:
                    rebuilt += plain
                i += 1
            if not blocks:
                break
            # Our own parity equals the host's.
            e = encoding_matrix(d, d + p)
            stack = np.stack(shards)
            parity = gf_matmul(e[d:], stack[:d])
            self.assertTrue(np.array_equal(parity, stack[d:]), "parity of %d+%d" % (d, p))
            # Lose up to p shards at random and rebuild the data from any d of the rest.
            lost = set(self.rng.sample(range(d + p), self.rng.randint(1, p)))
            kept = [s for s in range(d + p) if s not in lost][:d]
            data_shards = gf_matmul(gf_inv(e[kept]), stack[kept])
            for s in range(d):
                length = int(data_shards[s, 0]) | int(data_shards[s, 1]) << 8
                self.assertLessEqual(length, SHARD_PAYLOAD)
                rebuilt += data_shards[s, 2:2 + length].tobytes()
        self.assertEqual(rebuilt, data)

    def test_video_layouts_parity_and_rebuild(self):
        cases = [  # length, fec, multi, blocks
            (1166, True, True, [(1, 1)]),
            (1167, True, True, [(2, 1)]),
            (100000, True, True, [(86, 18)]),
            (248358, True, True, [(213, 43)]),
            (297330, True, True, [(255, 1)]),
            (297331, True, True, [(128, 26), (128, 26)]),
            (1000000, True, True, [(172, 35)] * 5),
            (297331, True, False, []),
            (5000, False, False, []),
            (50000, True, True, [(43, 9)]),
        ]
        index = 2**32 - len(cases) - 1
        for length, fec, multi, blocks in cases:
            with self.subTest(length=length, fec=fec, multi=multi):
                self.output(fec, multi)
                data = bytes(self.rng.randrange(256) for _ in range(length))
                index += 1
                key = index % 2 == 0
                capture = 10**12 + index * 16667
                self.assertEqual(self.send_frame(data, index, key, capture), "ok")
                self.receive_frame(data, index, key, capture, blocks)
        self.assertEqual(index, 2**32 - 1)  # the last one used the largest index
        # 2^32 is refused and nothing leaves; the marker after it is the next datagram.
        self.assertEqual(self.send_frame(b"x" * 10, 2**32, True, 0), "err Video frame index exhausted; re-key")
        self.assertEqual(self.send_frame(b"marker", 5, True, 0), "ok")
        self.receive_frame(b"marker", 5, True, 0, [(1, 1)])

    def test_parity_of_sampled_shapes(self):
        # Frames whose length gives d data shards; p from the parity percent.
        self.output(True, False, 50)
        for d in (1, 2, 7, 33, 100, 170, 171):
            with self.subTest(d=d):
                p = max(1, -(-d * 50 // 100))
                p = min(p, 256 - d)
                data = bytes(self.rng.randrange(256) for _ in range(d * SHARD_PAYLOAD - self.rng.randrange(SHARD_PAYLOAD)))
                self.assertEqual(self.send_frame(data, d, False, 0), "ok")
                self.receive_frame(data, d, False, 0, [(d, p)])

    def audio_packet(self, length, capture_us):
        return self.driver.ask("audio %d %s" % (capture_us, self.driver.file(bytes([length % 251]) * length)))

    def test_audio_sizes_sequence_and_wrap(self):
        self.output()
        self.assertEqual(self.audio_packet(1168, 20000), "ok")
        datagram, src = self.audio.take(1)[0]
        self.assertEqual(src, (HOST_IP, HOST_AUDIO))
        self.assertEqual(len(datagram), 1192)
        h, plain = open_audio(datagram, self.audio_key, self.iv)
        self.assertEqual((h["seq"], h["ts"], h["fixed"], len(plain)), (0, 960, (0x13, 0x00), 1168))
        self.assertEqual(self.audio_packet(1169, 40000),
                         "err Encoded audio packet is too large: 1169 bytes (maximum 1168)")
        # 65535 more packets, then one more: the sequence is 0 again; only the timestamp tells the
        # two nonces with sequence 0 apart.
        path = self.driver.file(b"\x01\x02\x03")
        self.assertEqual(self.driver.ask("audio-repeat 65535 20000 %s" % path), "ok")
        seqs = [open_audio(d, self.audio_key, self.iv)[0]["seq"] for d, _ in self.audio.take(65535)]
        self.assertEqual(seqs, list(range(1, 65536)))  # the refused packet used no number
        self.assertEqual(self.audio_packet(3, 1000000), "ok")
        h, _ = open_audio(self.audio.take(1)[0][0], self.audio_key, self.iv)
        self.assertEqual((h["seq"], h["ts"]), (0, 48000))

    def test_punches_move_the_destination(self):
        self.output(fec=False)  # one datagram per frame
        for kind, receiver, host_port in (("video", self.video, HOST_VIDEO), ("audio", self.audio, HOST_AUDIO)):
            with self.subTest(kind=kind):
                send = (lambda: self.send_frame(b"v" * 100, 1, True, 0)) if kind == "video" else \
                    (lambda: self.audio_packet(10, 0))
                new = udp(CLIENT_IP, 0)
                other = udp(OTHER_IP, 0)
                # Ignored: a 2-byte punch, a 5-byte one starting 0x01, one from another address.
                new.sendto(b"\x00\x00", (HOST_IP, host_port))
                new.sendto(b"\x01\x07\x00\x00\x00", (HOST_IP, host_port))
                other.sendto(b"\x00", (HOST_IP, host_port))
                self.assertEqual(send(), "ok")
                self.assertEqual(len(receiver.take(1)), 1)  # still at the fixed port
                # A 5-byte tagged punch from the client's address moves it.
                new.sendto(b"\x00" + struct.pack("<I", 1234), (HOST_IP, host_port))
                self.assertEqual(send(), "ok")
                data, src = new.recvfrom(4096)
                self.assertEqual(src, (HOST_IP, host_port))
                new.close()
                other.close()
        self.output()  # a fresh output forgets the punches


def main():
    global DRIVER
    DRIVER = sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
