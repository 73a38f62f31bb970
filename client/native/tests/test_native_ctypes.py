"""libvelmora_native.so loaded by name through ctypes, as the app loads it.

Needs LD_LIBRARY_PATH (or VELMORA_NATIVE_LIB_DIR) to reach the library; the X and audio tests
start their own Xvfb and PulseAudio.
"""

import ctypes
import math
import os
import pty
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import native_lib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def lib_env(extra=None, drop=()):
    env = dict(os.environ)
    libdir = os.environ.get("VELMORA_NATIVE_LIB_DIR", "")
    if libdir:
        env["LD_LIBRARY_PATH"] = libdir + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    for k in drop:
        env.pop(k, None)
    env.update(extra or {})
    return env


def run_with_lib(body, extra_env=None, drop=("VELMORA_NATIVE_LOG", "NO_COLOR"), timeout=60, terminal=False):
    """Runs `body` in a fresh process with `lib` loaded; returns (stdout, stderr). With terminal,
    its standard output is a pseudo-terminal's, as in a terminal window."""
    code = "import sys, ctypes\nsys.path.insert(0, %r)\nimport native_lib\nlib = native_lib.load()\n" % HERE
    code += textwrap.dedent(body) if not body.startswith(OPUS_PRELUDE) else OPUS_PRELUDE + textwrap.dedent(
        body[len(OPUS_PRELUDE):])
    if terminal:
        master, slave = pty.openpty()
        p = subprocess.Popen([sys.executable, "-c", code], env=lib_env(extra_env, drop), stdout=slave,
                             stderr=subprocess.PIPE)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the child's end closed
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        err = p.stderr.read()
        p.stderr.close()
        if p.wait(timeout) != 0:
            raise AssertionError("child failed (%d): %s\n%s" % (p.returncode, out.decode(), err.decode()))
        return out.decode("utf-8", "replace").replace("\r\n", "\n"), err.decode("utf-8", "replace")
    p = subprocess.run([sys.executable, "-c", code], env=lib_env(extra_env, drop), capture_output=True,
                       timeout=timeout)
    if p.returncode != 0:
        raise AssertionError("child failed (%d): %s\n%s" % (p.returncode, p.stdout.decode(), p.stderr.decode()))
    return p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


_lib = None


def lib():
    global _lib
    if _lib is None:
        if os.environ.get("VELMORA_NATIVE_LIB_DIR") and "LD_LIBRARY_PATH" not in os.environ:
            # The dynamic loader reads the search path at start: run ourselves again with it.
            raise unittest.SkipTest("LD_LIBRARY_PATH not set")
        _lib = native_lib.load()
    return _lib


class Exports(unittest.TestCase):
    def test_exactly_the_53_names_are_exported(self):
        out = subprocess.run(["nm", "-D", "--defined-only", native_lib.lib_path()], capture_output=True,
                             text=True, check=True).stdout
        names = {line.split()[-1] for line in out.splitlines() if line.strip()}
        self.assertEqual(names, set(native_lib.SIGNATURES))
        self.assertEqual(len(names), 53)

    def test_frame_functions(self):
        l = lib()
        self.assertEqual(l.velmora_version(), l.velmora_version())
        self.assertEqual(ctypes.string_at(l.velmora_version()), b"0.1.0")
        p = l.velmora_get_last_error()
        self.assertEqual(ctypes.string_at(p, 9), b"No error\0")
        l.velmora_free_buffer(p)
        l.velmora_free_buffer(None)
        self.assertEqual(l.velmora_create_decoder_for_codec(1280, 720, 2), -1)
        p = l.velmora_get_last_error()
        self.assertEqual(ctypes.string_at(p), b"No error")
        l.velmora_free_buffer(p)
        for name in ("velmora_keep_host_reachable", "velmora_clear_host_reachable", "velmora_display_is_asleep",
                     "velmora_input_permission_status", "velmora_request_input_permission",
                     "velmora_screen_capture_permission_status", "velmora_request_screen_capture_permission"):
            self.assertEqual(getattr(l, name)(), -1, name)


class Logging(unittest.TestCase):
    BODY = """
        assert lib.velmora_init() == 0
        assert lib.velmora_init() == 0
        n = ctypes.c_int32(5)
        assert lib.velmora_decode_frame(b"x", 1, ctypes.byref(n)) is None and n.value == -1
    """

    def test_default_is_errors_only_with_colour_on_a_terminal_only(self):
        for terminal in (True, False):
            out, _ = run_with_lib(self.BODY, terminal=terminal)
            lines = out.splitlines()
            self.assertEqual(len(lines), 1, out)
            self.assertIn("Failed to decode frame: Codec not initialized", lines[0])
            self.assertIn("velmora_native::ffi", lines[0])
            # A file or pipe the output goes to gets no colour codes.
            self.assertEqual("\x1b[" in lines[0], terminal, lines[0])

    def test_filter_admits_info_once_and_no_color_strips(self):
        out, _ = run_with_lib(self.BODY, {"VELMORA_NATIVE_LOG": "bogus=,info", "NO_COLOR": "1"})
        self.assertEqual(out.count("Velmora Native library initialized"), 1, out)
        self.assertIn("Failed to decode frame: Codec not initialized", out)
        self.assertNotIn("\x1b[", out)

    def test_errors_pass_even_when_the_filter_names_other_targets(self):
        out, _ = run_with_lib(self.BODY, {"VELMORA_NATIVE_LOG": "velmora_native::codec=info"})
        self.assertNotIn("library initialized", out)
        self.assertIn("Failed to decode frame", out)

    def test_nothing_is_written_without_init(self):
        out, _ = run_with_lib("""
            n = ctypes.c_int32(5)
            lib.velmora_decode_frame(b"x", 1, ctypes.byref(n))
        """)
        self.assertEqual(out, "")

    def test_argument_faults_fail_silently_and_leave_outputs(self):
        out, _ = run_with_lib("""
            lib.velmora_init()
            n = ctypes.c_int32(7)
            for w, h, c in ((0, 720, 1), (16385, 720, 1), (1280, 720, 2), (1280, 0, 256)):
                assert lib.velmora_create_decoder_for_codec(w, h, c) == -1
            assert lib.velmora_create_decoder(0, 1) == -1
            assert lib.velmora_decode_frame(b"x", 1, None) is None
            assert lib.velmora_decode_frame(b"x", 0, ctypes.byref(n)) is None and n.value == -1
            n.value = 7
            assert lib.velmora_decode_frame(None, 5, ctypes.byref(n)) is None and n.value == -1
            n.value = 7
            assert lib.velmora_decode_frame(b"x", 33554433, ctypes.byref(n)) is None and n.value == -1
            for args in ((0, 1, 1, 1), (16385, 1, 1, 1), (1, 1, 0, 1), (1, 1, 1001, 1), (1, 1, 1, 0), (1, 1, 1, 1000001)):
                assert lib.velmora_create_encoder(*args) == -1, args
            n.value = 7
            assert lib.velmora_encode_frame(b"x", 0, ctypes.byref(n)) is None and n.value == -1
            assert lib.velmora_encode_frame(b"x", 1, None) is None
            assert lib.velmora_start_capture(0, 1, 1) == -1 and lib.velmora_start_capture(1, 1, 1001) == -1
            assert lib.velmora_get_frame(None) is None
            assert lib.velmora_inject_text(None, 3) == -1
            assert lib.velmora_inject_text(b"a", 0) == -1
            assert lib.velmora_inject_text(b"a" * 65537, 65537) == -1
            assert lib.velmora_inject_text(b"\\xc3\\x28", 2) == -2
            for ln in (0, -1, 16385):
                assert lib.velmora_gamestream_audio_submit(b"x" * 20000, ln) == -1
            assert lib.velmora_gamestream_audio_submit(None, 10) == -1
            w = ctypes.c_int32(3)
            assert lib.velmora_service_start_capture(30, None, ctypes.byref(w)) == -1 and w.value == 3
            assert lib.velmora_service_get_frame(None, None, None, None) is None
        """)
        self.assertEqual(out, "")

    def test_operation_failures_are_logged_with_their_prefix(self):
        out, _ = run_with_lib("""
            lib.velmora_init()
            n = ctypes.c_int32(0)
            lib.velmora_encode_frame(b"x", 1, ctypes.byref(n)); assert n.value == -1
            lib.velmora_get_frame(ctypes.byref(n)); assert n.value == -1
            assert lib.velmora_gamestream_audio_submit(b"x", 1) == -1
            w = ctypes.c_int32(0)
            assert lib.velmora_service_start_capture(30, ctypes.byref(w), ctypes.byref(w)) == -1
        """)
        for text in ("Failed to encode frame: Codec not initialized", "Failed to get frame: Capture not initialized",
                     "Failed to submit GameStream Opus packet: GameStream audio playback is not initialized",
                     "Failed to start service capture: Not connected"):
            self.assertIn(text, out)


def nal_split(data, start_of_unit):
    """Annex-B bytes into access units: a unit starts at each NAL for which start_of_unit(header) holds."""
    starts = []
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        s = j - 1 if j > 0 and data[j - 1] == 0 else j
        starts.append((s, j + 3))
        i = j + 3
    units, cur = [], None
    for idx, (s, h) in enumerate(starts):
        if start_of_unit(data[h]) and cur is not None:
            units.append(data[cur:s])
            cur = s
        elif cur is None:
            cur = s
    if cur is not None:
        units.append(data[cur:])
    return units


def leb128(data, i):
    value = 0
    for k in range(8):
        b = data[i + k]
        value |= (b & 0x7F) << (7 * k)
        if not b & 0x80:
            return value, i + k + 1
    raise ValueError("bad leb128")


def obu_split(data):
    """An AV1 low-overhead OBU stream into temporal units (each starts with a temporal delimiter)."""
    units, cur, i = [], None, 0
    while i < len(data):
        header = data[i]
        kind = (header >> 3) & 0xF
        ext = (header >> 2) & 1
        size, body = leb128(data, i + 1 + ext)
        if kind == 2 and cur is not None:
            units.append(data[cur:i])
            cur = i
        elif cur is None:
            cur = i
        i = body + size
    units.append(data[cur:])
    return units


def bgra_of_nv12(nv12, w, h):
    """The library's integer BT.601 formula, written again from its definition."""
    out = bytearray(w * h * 4)
    luma = w * h
    s = w
    o = 0
    for y in range(h):
        row = y * s
        crow = luma + (y // 2) * s
        for x in range(w):
            Y = nv12[row + x]
            yp = Y if Y >= 17 else 16
            c = crow + (x & ~1)
            D = nv12[c] - 128
            E = nv12[c + 1] - 128
            C = 298 * yp - 4640
            b = (C + 516 * D) >> 8
            g = (C - 100 * D - 208 * E) >> 8
            r = (C + 409 * E) >> 8
            out[o] = 0 if b <= 0 else 255 if b >= 255 else b
            out[o + 1] = 0 if g <= 0 else 255 if g >= 255 else g
            out[o + 2] = 0 if r <= 0 else 255 if r >= 255 else r
            out[o + 3] = 255
            o += 4
    return bytes(out)


@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg not installed")
class Decoder(unittest.TestCase):
    W, H, FRAMES = 1280, 720, 4

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="velmora-native-dec-")

    @classmethod
    def tearDownClass(cls):
        lib().velmora_destroy_decoder()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def make_stream(self, name, args, fmt, size=None):
        path = os.path.join(self.tmp, name)
        w, h = size or (self.W, self.H)
        src = ["-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=30" % (w, h), "-frames:v", str(self.FRAMES),
               "-pix_fmt", "yuv420p"]
        subprocess.run(["ffmpeg", "-v", "error", "-y"] + src + args + ["-f", fmt, path], check=True)
        with open(path, "rb") as f:
            data = f.read()
        ref = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "nv12", "-"],
                             check=True, capture_output=True).stdout
        size = self.W * self.H * 3 // 2
        return data, [ref[i:i + size] for i in range(0, len(ref), size)]

    def decode_all(self, codec, units):
        l = lib()
        self.assertEqual(l.velmora_create_decoder_for_codec(self.W, self.H, codec), 0)
        pictures = []
        for u in units:
            n = ctypes.c_int32(-7)
            p = l.velmora_decode_frame(u, len(u), ctypes.byref(n))
            if p is None:
                self.assertEqual(n.value, 0, "a unit of the stream failed")
                continue
            self.assertEqual(n.value, self.W * self.H * 4)
            pictures.append(native_lib.take(l, p, n.value))
        return pictures

    def check(self, codec, units, refs):
        pictures = self.decode_all(codec, units)
        self.assertGreaterEqual(len(pictures), 2)
        # Decoded in order without reordering: picture i is reference frame i. The first and the
        # last are compared whole, bit for bit.
        for i in (0, len(pictures) - 1):
            self.assertEqual(pictures[i], bgra_of_nv12(refs[i], self.W, self.H), "picture %d" % i)

    def test_mask_has_all_three(self):
        self.assertEqual(lib().velmora_get_available_decoders(), 0x301)

    def test_h264(self):
        data, refs = self.make_stream("a.h264", ["-c:v", "libx264", "-bf", "0", "-x264-params", "aud=1"], "h264")
        self.check(1, nal_split(data, lambda h: h & 0x1F == 9), refs)

    def test_hevc(self):
        data, refs = self.make_stream("a.hevc", ["-c:v", "libx265", "-x265-params", "aud=1:bframes=0:log-level=error"],
                                      "hevc")
        self.check(256, nal_split(data, lambda h: (h >> 1) & 0x3F == 35), refs)

    def test_av1(self):
        data, refs = self.make_stream("a.obu", ["-c:v", "libsvtav1", "-preset", "12", "-svtav1-params", "pred-struct=1"],
                                      "obu")
        self.check(512, obu_split(data), refs)

    def test_failed_create_keeps_the_previous_decoder(self):
        data, refs = self.make_stream("b.h264", ["-c:v", "libx264", "-bf", "0", "-x264-params", "aud=1"], "h264")
        units = nal_split(data, lambda h: h & 0x1F == 9)
        l = lib()
        self.assertEqual(l.velmora_create_decoder_for_codec(self.W, self.H, 1), 0)
        # A size the argument check passes and the decoder refuses.
        self.assertEqual(l.velmora_create_decoder_for_codec(16384, 16384, 1), -1)
        got = 0
        for u in units:
            n = ctypes.c_int32(-7)
            p = l.velmora_decode_frame(u, len(u), ctypes.byref(n))
            if p:
                got += 1
                native_lib.take(l, p, n.value)
        self.assertGreater(got, 0)
        l.velmora_destroy_decoder()
        l.velmora_destroy_decoder()  # the second does nothing
        n = ctypes.c_int32(0)
        self.assertIsNone(l.velmora_decode_frame(units[0], len(units[0]), ctypes.byref(n)))
        self.assertEqual(n.value, -1)


    def test_a_picture_of_another_size_is_refused_and_logged_once(self):
        # The caller's buffer has the created size (the C interface hands out no dimensions): a
        # larger picture would overrun it, a smaller one be read past its end.
        for created, streamed in (((640, 480), (1280, 720)), ((1280, 720), (320, 240))):
            name = "size-%dx%d.h264" % streamed
            self.make_stream(name, ["-c:v", "libx264", "-bf", "0", "-x264-params", "aud=1"], "h264", streamed)
            out, _ = run_with_lib("""
                from test_native_ctypes import nal_split
                assert lib.velmora_init() == 0
                assert lib.velmora_create_decoder_for_codec(%d, %d, 1) == 0
                units = nal_split(open(%r, "rb").read(), lambda h: h & 0x1F == 9)
                failed = 0
                for u in units:
                    n = ctypes.c_int32(7)
                    p = lib.velmora_decode_frame(u, len(u), ctypes.byref(n))
                    assert p is None, "a %dx%d picture was handed out"
                    failed += n.value == -1
                print("failed", failed, "of", len(units))
            """ % (created + (os.path.join(self.tmp, name),) + streamed), {"NO_COLOR": "1"})
            self.assertIn("failed %d of %d" % (self.FRAMES, self.FRAMES), out)
            refusal = "decoded picture is %dx%d, the decoder was created for %dx%d" % (streamed + created)
            self.assertEqual(out.count(refusal), 1, out)
            self.assertNotIn("Failed to decode frame", out)


class Encoder(unittest.TestCase):
    def test_encodes_rgb32_to_annexb_h264(self):
        l = lib()
        self.assertEqual(l.velmora_get_available_encoders(), 1)
        w, h = 320, 240
        self.assertEqual(l.velmora_create_encoder(w, h, 30, 2000), 0)
        frame = bytes([40, 80, 160, 0]) * (w * h)
        out = b""
        for _ in range(3):
            n = ctypes.c_int32(0)
            p = l.velmora_encode_frame(frame, len(frame), ctypes.byref(n))
            self.assertGreaterEqual(n.value, 0)
            if p:
                out += native_lib.take(l, p, n.value)
        n = ctypes.c_int32(0)
        self.assertIsNone(l.velmora_encode_frame(frame, len(frame) - 4, ctypes.byref(n)))  # short frame refused
        self.assertEqual(n.value, -1)
        l.velmora_destroy_encoder()
        self.assertTrue(out.startswith(b"\x00\x00\x00\x01"))
        with tempfile.NamedTemporaryFile(suffix=".h264") as f:
            f.write(out)
            f.flush()
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                    "-of", "csv=p=0", f.name], capture_output=True, text=True, check=True).stdout
        self.assertEqual(probe.strip(), "h264,320,240")


class Fec(unittest.TestCase):
    def test_two_plus_two_from_parity_and_the_shard_limit(self):
        l = lib()
        block = (ctypes.c_uint8 * 8)(0xAA, 0xAA, 0xAA, 0xAA, 0x05, 0x0E, 0x07, 0x08)
        present = (ctypes.c_uint8 * 4)(0, 0, 1, 1)
        self.assertEqual(l.velmora_fec_reconstruct(2, 2, 2, block, present), 0)
        self.assertEqual(bytes(block)[:4], b"\x01\x02\x03\x04")
        big = (ctypes.c_uint8 * (256 * 2))()
        flags = (ctypes.c_uint8 * 256)(*([1] * 256))
        self.assertEqual(l.velmora_fec_reconstruct(2, 254, 1, big, flags), 0)
        # 256 shards use rows 0..255, all distinct: the host sends 255+1 and 213+43 blocks.
        self.assertEqual(l.velmora_fec_reconstruct(2, 255, 1, big, flags), 0)
        self.assertEqual(l.velmora_fec_reconstruct(2, 128, 128, big, flags), 0)
        wider = (ctypes.c_uint8 * (257 * 2))()
        wider_flags = (ctypes.c_uint8 * 257)(*([1] * 257))
        self.assertEqual(l.velmora_fec_reconstruct(2, 255, 2, wider, wider_flags), -1)


class Gcm(unittest.TestCase):
    def test_random_cross_check_against_python_cryptography(self):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        l = lib()
        rng = random.Random(11)
        lengths = list(range(0, 40)) + [rng.randrange(0, 2049) for _ in range(40)] + [2048]
        for n in lengths:
            key = bytes(rng.getrandbits(8) for _ in range(16))
            nonce = bytes(rng.getrandbits(8) for _ in range(12))
            aad = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 64)))
            plain = bytes(rng.getrandbits(8) for _ in range(n))
            sealed = AESGCM(key).encrypt(nonce, plain, aad)
            out = ctypes.create_string_buffer(max(1, n))
            self.assertEqual(l.velmora_gcm128_decrypt(key, nonce, aad or None, len(aad), sealed, len(sealed), out), n)
            self.assertEqual(out.raw[:n], plain)
            bit = rng.randrange(len(sealed) * 8)
            bad = bytearray(sealed)
            bad[bit // 8] ^= 1 << (bit % 8)
            self.assertEqual(l.velmora_gcm128_decrypt(key, nonce, aad, len(aad), bytes(bad), len(bad), out), -1)
            if aad:
                bad_aad = bytearray(aad)
                bad_aad[-1] ^= 0x01
                self.assertEqual(l.velmora_gcm128_decrypt(key, nonce, bytes(bad_aad), len(aad), sealed, len(sealed),
                                                          out), -1)

    def test_tag_only_and_argument_faults(self):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        l = lib()
        key, nonce = b"k" * 16, b"n" * 12
        tag_only = AESGCM(key).encrypt(nonce, b"", None)
        out = ctypes.create_string_buffer(b"\x55" * 4, 4)
        self.assertEqual(l.velmora_gcm128_decrypt(key, nonce, None, 0, tag_only, 16, out), 0)
        self.assertEqual(l.velmora_gcm128_decrypt(key, nonce, b"x", 0, tag_only, 16, out), 0)
        self.assertEqual(l.velmora_gcm128_decrypt(key, nonce, None, 0, tag_only, 15, out), -1)
        self.assertEqual(l.velmora_gcm128_decrypt(key, nonce, None, 0, tag_only, 2 ** 31, out), -1)
        self.assertEqual(l.velmora_gcm128_decrypt(key, nonce, None, 3, tag_only, 16, out), -1)
        self.assertEqual(out.raw, b"\x55" * 4)


class XServer:
    """A private Xvfb of 1920x1080: it admits only the cookie in xauthority, a file in a folder of
    ours alone."""

    def __init__(self):
        self.proc = None
        self.folder = tempfile.mkdtemp(prefix="velmora-native-x-")
        self.xauthority = os.path.join(self.folder, "Xauthority")
        for n in range(140, 200):
            if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
                continue
            self.display = ":%d" % n
            subprocess.run(["xauth", "-q", "-f", self.xauthority, "add", self.display, ".", os.urandom(16).hex()],
                           check=True)
            self.proc = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                          "-noreset", "-auth", self.xauthority],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists("/tmp/.X11-unix/X%d" % n):
                    time.sleep(0.2)
                    return
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
            self.end_server()
        self.stop()
        raise unittest.SkipTest("Xvfb did not start")

    def end_server(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(5)
            self.proc = None

    def stop(self):
        self.end_server()
        shutil.rmtree(self.folder, ignore_errors=True)


def until(pred, seconds=5.0):
    end = time.time() + seconds
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "Xvfb and xdotool needed")
class UnderXvfb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer()
        cls.env = {"DISPLAY": cls.x.display, "XAUTHORITY": cls.x.xauthority}

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def xenv(self):
        return lib_env(self.env)

    def test_capture_returns_stride_by_height_bgra(self):
        subprocess.run(["xdotool", "mousemove", "5", "5"], env=self.xenv(), check=True)
        out, _ = run_with_lib("""
            lib.velmora_init()
            n = ctypes.c_int32(0)
            assert lib.velmora_start_capture(1, 1, 1) == 0
            p = lib.velmora_get_frame(ctypes.byref(n))
            assert p, n.value
            data = native_lib.take(lib, p, n.value)
            print("len", n.value, "alpha", set(data[3::4]) == {255})
            p = lib.velmora_get_frame(ctypes.byref(n))
            print("again", p is None, n.value)
            lib.velmora_stop_capture()
            lib.velmora_stop_capture()
            lib.velmora_get_frame(ctypes.byref(n))
            print("after", n.value)
        """, self.env)
        self.assertIn("len %d alpha True" % (1920 * 4 * 1080), out)
        self.assertIn("again True 0", out)
        self.assertIn("after -1", out)
        self.assertIn("Failed to get frame: Capture not initialized", out)

    def test_absolute_and_relative_moves_place_the_pointer(self):
        run_with_lib("""
            lib.velmora_inject_mouse_move(960, 540, 1)
        """, self.env)
        loc = subprocess.run(["xdotool", "getmouselocation"], env=self.xenv(), capture_output=True, text=True).stdout
        self.assertTrue(loc.startswith("x:960 y:540 "), loc)
        run_with_lib("""
            lib.velmora_inject_mouse_move(1919, 1079, 1)
            lib.velmora_inject_mouse_move(-5, 3, 0)
        """, self.env)
        loc = subprocess.run(["xdotool", "getmouselocation"], env=self.xenv(), capture_output=True, text=True).stdout
        self.assertTrue(loc.startswith("x:1914 y:1082 ") or loc.startswith("x:1914 y:1079 "), loc)

    @unittest.skipUnless(shutil.which("xrandr"), "xrandr needed")
    def test_absolute_moves_follow_a_screen_resize(self):
        env = self.xenv()
        mode = ["74.25", "1280", "1390", "1430", "1650", "720", "725", "730", "750"]
        subprocess.run(["xrandr", "--newmode", "velmora720"] + mode, env=env, capture_output=True)
        subprocess.run(["xrandr", "--addmode", "screen", "velmora720"], env=env, capture_output=True)
        try:
            out, _ = run_with_lib("""
                import subprocess
                def where():
                    return subprocess.run(["xdotool", "getmouselocation"], capture_output=True, text=True).stdout.split()[:2]
                lib.velmora_inject_mouse_move(960, 540, 1)     # the injector now exists
                print("before", *where())
                subprocess.run(["xrandr", "--output", "screen", "--mode", "velmora720"], check=True)
                lib.velmora_inject_mouse_move(640, 360, 1)
                print("after", *where())
            """, self.env)
        finally:
            subprocess.run(["xrandr", "--output", "screen", "--mode", "1920x1080"], env=env, capture_output=True)
        self.assertIn("before x:960 y:540", out)
        self.assertIn("after x:640 y:360", out)

    @unittest.skipUnless(os.environ.get("VELMORA_TEXT_READER"), "velmora_text_reader needed")
    def test_keys_and_text_reach_an_x_client(self):
        # A desktop-like client: it handles MappingNotify and looks keys up with Xutf8LookupString.
        reader = subprocess.Popen([os.environ["VELMORA_TEXT_READER"], self.x.display], env=self.xenv(),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            self.assertEqual(reader.stdout.readline().strip(), "ready")
            run_with_lib("""
                lib.velmora_inject_key(0, 0x1E, 1)
                lib.velmora_inject_key(0, 0x1E, 0)
                lib.velmora_inject_key(0, 0xE01D, 1)
                lib.velmora_inject_key(0, 0xE01D, 0)
                lib.velmora_inject_key(0, 0x72, 0)           # Hangul released: nothing
                assert lib.velmora_inject_text("zé😀".encode(), len("zé😀".encode())) == 0
            """, self.env)
            presses = [reader.stdout.readline().split() for _ in range(5)]  # each line waits for its key
        finally:
            reader.stdin.close()
            reader.wait(10)
            reader.stdout.close()
        keysyms = [p[1] for p in presses]
        self.assertEqual(keysyms[:2], ["61", "ffe4"])   # scan 0x1E: a; E0 1D: right Control
        self.assertEqual(keysyms[2:], ["7a", "e9", "101f600"])
        typed = b"".join(bytes.fromhex(p[2]) for p in presses[2:]).decode()
        self.assertEqual(typed, "zé😀")

    def test_frame_forcer_window_appears_and_goes(self):
        def tree():
            return subprocess.run(["xwininfo", "-root", "-tree"], env=self.xenv(), capture_output=True,
                                  text=True).stdout
        out, _ = run_with_lib("""
            import subprocess, time
            print("start", lib.velmora_start_frame_forcing(), lib.velmora_start_frame_forcing(),
                  lib.velmora_is_frame_forcing_active())
            lib.velmora_force_frame_update()
            time.sleep(0.3)
            print("tree1", "VelmoraFrameForcer" in subprocess.run(["xwininfo", "-root", "-tree"],
                  capture_output=True, text=True).stdout)
            lib.velmora_stop_frame_forcing()
            print("active", lib.velmora_is_frame_forcing_active())
            lib.velmora_stop_frame_forcing()
            time.sleep(0.5)
            print("tree2", "VelmoraFrameForcer" in subprocess.run(["xwininfo", "-root", "-tree"],
                  capture_output=True, text=True).stdout)
        """, self.env)
        self.assertIn("start 1 1 1", out)
        self.assertIn("tree1 True", out)
        self.assertIn("active 0", out)
        self.assertIn("tree2 False", out)
        self.assertNotIn("VelmoraFrameForcer", tree())

    def test_keep_awake_suspends_the_screen_saver(self):
        def timeout():
            q = subprocess.run(["xset", "q"], env=self.xenv(), capture_output=True, text=True).stdout
            return q.split("timeout:")[1].split()[0]
        before = timeout()
        out, _ = run_with_lib("""
            import subprocess
            def timeout():
                q = subprocess.run(["xset", "q"], capture_output=True, text=True).stdout
                return q.split("timeout:")[1].split()[0]
            lib.velmora_keep_display_active()
            print("kept", timeout())
            print("rc", lib.velmora_set_remote_display_active(0))
            print("cleared", timeout())
            lib.velmora_set_remote_display_active(5)
            print("again", timeout())
            lib.velmora_clear_display_active()
            print("dwm", lib.velmora_is_dwm_enabled())
            lib.velmora_force_dwm_flush()
            lib.velmora_force_cursor_refresh()
        """, self.env)
        self.assertIn("kept 0", out)
        self.assertIn("rc 0", out)
        self.assertIn("cleared %s" % before, out)
        self.assertIn("again 0", out)
        self.assertIn("dwm 0", out)  # no compositor on Xvfb
        self.assertEqual(timeout(), before)


class PulseServer:
    def __init__(self):
        # Its socket in folders only we enter; it admits our own uid and our cookie's holders.
        self.dir = tempfile.mkdtemp(prefix="velmora-native-pulse-")
        runtime = os.path.join(self.dir, "run")
        os.makedirs(runtime, mode=0o700)
        self.socket = os.path.join(runtime, "native")
        self.env = {"HOME": self.dir, "XDG_RUNTIME_DIR": runtime, "PULSE_SERVER": "unix:" + self.socket}
        env = lib_env(self.env, drop=("DBUS_SESSION_BUS_ADDRESS",))
        self.proc = subprocess.Popen(
            ["pulseaudio", "--system=false", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
             "--use-pid-file=no", "--log-target=stderr", "-L",
             "module-native-protocol-unix auth-anonymous=0 socket=" + self.socket,
             "-L", "module-null-sink sink_name=vtest rate=48000 channels=2"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ok = until(lambda: subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0, 10)
        if not ok:
            self.stop()
            raise unittest.SkipTest("PulseAudio did not start")
        subprocess.run(["pactl", "set-default-sink", "vtest"], env=env, check=True)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)


OPUS_PRELUDE = """
import math, time, subprocess, ctypes.util
opus = ctypes.CDLL(ctypes.util.find_library("opus"))
opus.opus_encoder_create.restype = ctypes.c_void_p
opus.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
opus.opus_encode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int32]
err = ctypes.c_int(0)
enc = opus.opus_encoder_create(48000, 2, 2049, ctypes.byref(err))   # OPUS_APPLICATION_AUDIO
def packets(count, hz=1000.0):
    out, t = [], 0
    for _ in range(count):
        pcm = (ctypes.c_int16 * 1920)()
        for i in range(960):
            v = int(12000 * math.sin(2 * math.pi * hz * (t + i) / 48000))
            pcm[2 * i] = v
            pcm[2 * i + 1] = v
        t += 960
        buf = (ctypes.c_uint8 * 4000)()
        n = opus.opus_encode(enc, pcm, 960, buf, 4000)
        assert n > 0
        out.append(bytes(buf[:n]))
    return out
"""


def dominant_frequency(raw):
    """The strongest of 50..4000 Hz (50 Hz steps) in the left channel of s16le stereo at 48 kHz."""
    import array
    a = array.array("h")
    a.frombytes(raw[: len(raw) // 4 * 4])
    left = a[0::2]
    # The loudest 4800-sample window, so that start-up silence does not decide.
    best, best_energy = None, -1
    for start in range(0, max(1, len(left) - 4800), 2400):
        w = left[start:start + 4800]
        e = sum(x * x for x in w[::8])
        if e > best_energy:
            best, best_energy = w, e
    if not best or best_energy == 0:
        return 0
    n = len(best)
    top, top_power = 0, -1.0
    for hz in range(50, 4001, 50):
        k = 2 * math.cos(2 * math.pi * hz / 48000)
        s1 = s2 = 0.0
        for x in best:
            s1, s2 = x + k * s1 - s2, s1
        power = s1 * s1 + s2 * s2 - k * s1 * s2
        if power > top_power:
            top, top_power = hz, power
    return top


@unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("parec"), "PulseAudio needed")
class Playback(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pulse = PulseServer()

    @classmethod
    def tearDownClass(cls):
        cls.pulse.stop()

    def test_tone_is_heard_on_the_sink_monitor(self):
        rec_path = os.path.join(self.pulse.dir, "rec.raw")
        env = lib_env(self.pulse.env)
        with open(rec_path, "wb") as f:
            rec = subprocess.Popen(["parec", "-d", "vtest.monitor", "--raw", "--format=s16le", "--rate=48000",
                                    "--channels=2", "--latency-msec=20"], env=env, stdout=f)
            try:
                out, _ = run_with_lib(OPUS_PRELUDE + """
                    lib.velmora_init()
                    assert lib.velmora_gamestream_audio_initialize() == 0
                    assert lib.velmora_gamestream_audio_initialize() == -1
                    t0 = time.monotonic()
                    for i, p in enumerate(packets(100)):
                        r = lib.velmora_gamestream_audio_submit(p, len(p))
                        assert r in (0, 1), r
                        time.sleep(max(0, t0 + (i + 1) * 0.02 - time.monotonic()))
                    lib.velmora_gamestream_audio_destroy()
                """, self.pulse.env)
            finally:
                time.sleep(0.2)
                rec.terminate()
                rec.wait(5)
        self.assertIn("GameStream audio playback is already initialized", out)
        with open(rec_path, "rb") as f:
            raw = f.read()
        self.assertGreater(len(raw), 48000 * 2)  # parec may lose its last buffer when stopped
        self.assertEqual(dominant_frequency(raw), 1000)

    def test_drops_a_bad_packet_and_the_shutdown_window(self):
        out, _ = run_with_lib(OPUS_PRELUDE + """
            lib.velmora_init()
            assert lib.velmora_gamestream_audio_initialize() == 0
            ps = packets(3)
            # An undecodable packet is skipped: playback goes on.
            assert lib.velmora_gamestream_audio_submit(b"\\xff\\xff\\xff", 3) == 0
            time.sleep(0.1)
            assert lib.velmora_gamestream_audio_submit(ps[0], len(ps[0])) == 0
            # Faster than the thread can take them: each 1 is one discard, and the counter agrees.
            ones = 0
            for _ in range(400):
                r = lib.velmora_gamestream_audio_submit(ps[1], len(ps[1]))
                assert r in (0, 1)
                ones += r
            print("ones", ones, "dropped", lib.velmora_gamestream_audio_dropped_packets())
            t0 = time.monotonic()
            lib.velmora_gamestream_audio_destroy()
            print("destroy_ms", int((time.monotonic() - t0) * 1000))
            r = lib.velmora_gamestream_audio_initialize()
            print("reinit", r)   # the reaper may already be done on an idle machine
            print("dropped_after", lib.velmora_gamestream_audio_dropped_packets())
            if r == 0:
                lib.velmora_gamestream_audio_destroy()
            time.sleep(1.0)
            print("later", lib.velmora_gamestream_audio_initialize(), lib.velmora_gamestream_audio_dropped_packets())
            lib.velmora_gamestream_audio_destroy()
            lib.velmora_gamestream_audio_destroy()
        """, dict(self.pulse.env, VELMORA_NATIVE_LOG="warn"))
        fields = dict(zip(out.split()[::2], out.split()[1::2]))
        line = [l for l in out.splitlines() if l.startswith("ones ")][0].split()
        self.assertEqual(line[1], line[3])
        self.assertGreater(int(line[1]), 0)
        self.assertIn("GameStream Opus decode failed: libopus decode failed with code", out)
        destroy_ms = int([l for l in out.splitlines() if l.startswith("destroy_ms")][0].split()[1])
        self.assertLess(destroy_ms, 50)
        if "reinit -1" in out:
            self.assertIn("GameStream audio playback is still shutting down", out)
        else:
            self.assertIn("reinit 0", out)
        self.assertIn("dropped_after 0", out)
        self.assertIn("later 0 0", out)
        del fields


if __name__ == "__main__":
    unittest.main()
