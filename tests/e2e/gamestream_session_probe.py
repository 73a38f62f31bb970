#!/usr/bin/env python3
"""One GameStream session end to end, received from the wire format alone: a host program
(argv[1]) publishes one session whose output names this probe's ports and lets its media task
start an in-process capture of a private Xvfb, on which velmora_glass_drawer (argv[2]) paints a
red block, with the shared audio of a private PulseAudio playing a 1 kHz tone.

The probe opens every video datagram, drops up to p shards of each block at random and rebuilds
every frame bit-exactly against the host's own parity; the Annex B it rebuilds must pass
ffprobe -show_frames (key frame first) and show the block when ffmpeg decodes it; frame indexes
are consecutive and the 90 kHz timestamps start at 0. The audio datagrams' Opus packets (20 ms
each, first timestamp 0), wrapped in Ogg and decoded by ffmpeg, carry the tone at its pitch.

    gamestream_session_probe.py <session driver> <glass drawer>
"""

import json
import os
import random
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
import gamestream_media_probe as wire  # noqa: E402

DRIVER = DRAWER = None
CLIENT_IP, HOST_IP, TWIN_IP, SECOND_IP = "127.0.0.77", "127.0.0.78", "127.0.0.80", "127.0.0.79"
WIDTH, HEIGHT, FPS = 640, 480, 30
BLOCK = (64, 64, 256)  # x, y, size of the drawer's red block
FRAMES_WANTED, PACKETS_WANTED = 45, 100


def opus_frame_ms(toc):
    """Duration of one Opus frame from its TOC byte's configuration."""
    config = toc >> 3
    if config < 12:
        return (10, 20, 40, 60)[config % 4]
    if config < 16:
        return (10, 20)[config % 2]
    return (2.5, 5, 10, 20)[config % 4]


def ogg_crc(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def ogg_page(packet, granule, sequence, flags):
    lacing = [255] * (len(packet) // 255) + [len(packet) % 255]
    head = b"OggS" + bytes([0, flags]) + granule.to_bytes(8, "little") + (1).to_bytes(4, "little") + \
        sequence.to_bytes(4, "little") + b"\0\0\0\0" + bytes([len(lacing)]) + bytes(lacing)
    page = bytearray(head + packet)
    page[22:26] = ogg_crc(page).to_bytes(4, "little")
    return bytes(page)


def ogg_opus(packets):
    """The packets (20 ms each) as an Ogg Opus stream, 48 kHz stereo."""
    head = b"OpusHead" + bytes([1, 2]) + (312).to_bytes(2, "little") + (48000).to_bytes(4, "little") + b"\0\0\0"
    tags = b"OpusTags" + (5).to_bytes(4, "little") + b"probe" + (0).to_bytes(4, "little")
    pages = [ogg_page(head, 0, 0, 2), ogg_page(tags, 0, 1, 0)]
    for i, p in enumerate(packets):
        pages.append(ogg_page(p, 960 * (i + 1), i + 2, 4 if i == len(packets) - 1 else 0))
    return b"".join(pages)


def tone_of(packets, path):
    """Decodes 20 ms Opus packets through Ogg and ffmpeg: (seconds after the first 200 ms, the
    loudest pitch in Hz, the RMS level)."""
    with open(path, "wb") as f:
        f.write(ogg_opus(packets))
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "48000", "-"],
                         check=True, capture_output=True).stdout
    samples = np.frombuffer(pcm, dtype=np.int16).astype(float)[48000 // 5:]
    if len(samples) < 4800:
        return len(samples) / 48000, 0.0, 0.0
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    peak = np.argmax(spectrum[1:]) + 1
    return len(samples) / 48000, peak * 48000 / len(samples), float(np.sqrt(np.mean(samples ** 2)))


class SessionProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rng = random.Random(39)
        cls.video_key = bytes(cls.rng.randrange(256) for _ in range(16))
        cls.audio_key = bytes(cls.rng.randrange(256) for _ in range(16))
        cls.iv = bytes(cls.rng.randrange(256) for _ in range(16))
        cls.tmp = tempfile.mkdtemp(prefix="gs-session-")
        cls.procs = []
        cls.display, xvfb = devstack.start_xvfb(WIDTH, HEIGHT)
        cls.procs.append(xvfb)
        pulse_env, pulse = devstack.start_pulse(cls.tmp)
        cls.procs.append(pulse)
        cls.procs.append(devstack.play_tone(pulse_env, os.path.join(cls.tmp, "tone.wav"), 1000, 60))
        drawer = subprocess.Popen([DRAWER, cls.display, "1", "1000"] + [str(v) for v in BLOCK],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.procs.append(drawer)
        assert drawer.stdout.readline().startswith("ready")  # the block is up; it stays red
        cls.video = wire.Receiver(wire.udp(CLIENT_IP, 47998))
        cls.audio = wire.Receiver(wire.udp(CLIENT_IP, 48000))
        env = dict(os.environ, DISPLAY=cls.display, **pulse_env)
        cls.log = open(os.path.join(cls.tmp, "driver.log"), "w")
        keys = (cls.video_key + cls.audio_key + cls.iv).hex()
        # A twin session launches with the first: one of the two starts the capture, the other
        # waits for that start and joins it.
        driver = subprocess.Popen([DRIVER, CLIENT_IP, HOST_IP, str(WIDTH), str(HEIGHT), str(FPS), "1", keys, TWIN_IP],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=cls.log, text=True)
        assert driver.stdout.readline().strip() == "ready"
        # Streams until enough frames and packets arrived (the test's own time limit bounds it);
        # a third session, of half the size, launched meanwhile joins that capture too.
        second = False
        while len(cls.frame_indexes()) < FRAMES_WANTED or len(cls.audio.items) < PACKETS_WANTED:
            assert driver.poll() is None, "the driver ended early"
            if not second and len(cls.frame_indexes()) >= 5:
                driver.stdin.write("second %s\n" % SECOND_IP)
                driver.stdin.flush()
                assert driver.stdout.readline().strip() == "ok"
                second = True
            time.sleep(0.1)
        driver.stdin.write("stop\n")
        driver.stdin.flush()
        cls.done = driver.stdout.readline().strip()
        driver.wait()
        cls.log.close()
        with cls.video.cv:
            cls.video_items = list(cls.video.items)
        with cls.audio.cv:
            cls.audio_items = list(cls.audio.items)
        for p in reversed(cls.procs):
            devstack.stop(p)

    @classmethod
    def frame_indexes(cls):
        with cls.video.cv:
            return {d[4:8] for d, _ in cls.video.items if d[0] & 0x01}

    def driver_log(self):
        with open(os.path.join(self.tmp, "driver.log")) as f:
            return f.read()

    def test_session_ends_normally(self):
        self.assertEqual(self.done, "done ok", self.driver_log())
        log = self.driver_log()
        for line, times in (("Starting standalone GameStream direct capture at exact 640x480", 1),
                            ("Started standalone GameStream shared capture: H.264 30fps 4000kbps (shared audio: yes)", 1),
                            ("Joining the running standalone GameStream capture and its shared audio "
                             "(2 active session(s))", 1),
                            ("Joining the running standalone GameStream capture and its shared audio "
                             "(3 active session(s))", 1),
                            ("GameStream media capture stopped for session 1", 1),
                            ("GameStream media capture stopped for session 2", 1),
                            ("GameStream media capture stopped for session 3", 1),
                            ("Stopped standalone GameStream shared capture (last holder released)", 1)):
            self.assertEqual(log.count(line), times, line)

    def test_video_rebuilds_decodes_and_shows_the_block(self):
        for datagram, src in self.video_items:
            self.assertEqual(src, (HOST_IP, 48998))
            self.assertEqual(datagram[0] & 0x04, 0x04)  # FEC
        complete, annexb, heads = wire.rebuild_video(self.video_items, self.video_key, self.iv, self.rng)
        self.assertEqual(complete[0], 0, "frame indexes are consecutive from 0")
        # The last frame may be cut short by the stop.
        self.assertGreaterEqual(len(complete), FRAMES_WANTED - 1)
        self.assertEqual(heads[0]["type"], 1, "the first frame is a key frame")
        stamps = [h["ts"] for h in heads]
        self.assertEqual(stamps[0], 0)
        self.assertEqual(stamps, sorted(stamps))
        path = os.path.join(self.tmp, "video.h264")
        with open(path, "wb") as f:
            f.write(annexb)
        shown = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_frames", "-of", "json", path],
                                          check=True, capture_output=True, text=True).stdout)["frames"]
        self.assertEqual(len(shown), len(complete))
        self.assertEqual(shown[0]["key_frame"], 1)
        self.assertEqual((shown[0]["width"], shown[0]["height"]), (WIDTH, HEIGHT))
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                             check=True, capture_output=True).stdout
        last = np.frombuffer(raw[-WIDTH * HEIGHT * 3:], dtype=np.uint8).reshape(HEIGHT, WIDTH, 3).astype(int)
        x, y, size = BLOCK
        inside = last[y + 16:y + size - 16, x + 16:x + size - 16].reshape(-1, 3).mean(axis=0)
        self.assertGreater(inside[0], 180, inside)
        self.assertLess(max(inside[1], inside[2]), 80, inside)
        outside = last[HEIGHT - 60:HEIGHT - 20, WIDTH - 120:WIDTH - 20].reshape(-1, 3).mean(axis=0)
        self.assertLess(abs(outside[0] - outside[2]), 60, outside)  # the grey desktop, not red

    def test_audio_carries_the_tone(self):
        packets = []
        stamps = []
        for n, (datagram, src) in enumerate(self.audio_items):
            self.assertEqual(src, (HOST_IP, 49000))
            h, plain = wire.open_audio(datagram, self.audio_key, self.iv)
            self.assertEqual(h["seq"], n % 65536)
            stamps.append(h["ts"])
            self.assertEqual(opus_frame_ms(plain[0]), 20)
            self.assertEqual(plain[0] & 0x03, 0, "one frame per packet")
            packets.append(plain)
        # 48 kHz stamps from 0, following the capture clock.
        self.assertEqual(stamps[0], 0)
        self.assertTrue(all(b > a for a, b in zip(stamps, stamps[1:])), stamps)
        seconds, pitch, rms = tone_of(packets, os.path.join(self.tmp, "audio.opus"))
        self.assertGreater(seconds, 1)
        self.assertAlmostEqual(pitch, 1000, delta=10)
        self.assertGreater(rms, 1000, "the tone, not silence")


def main():
    global DRIVER, DRAWER
    DRIVER, DRAWER = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
