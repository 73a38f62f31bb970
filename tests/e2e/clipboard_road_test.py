#!/usr/bin/python3
"""The clipboard between the client program and velmora-host through a real session.

  clipboard_road_test.py <velmora_remote> <velmora-relay> <velmora-host>

Two Xvfb displays, the host's and the runner's, each with xclip as the clipboard's owner:
- text copied on either side is on the other (the time it took is printed) and is not echoed
  back: the side's own xclip still owns its clipboard afterwards;
- an opaque PNG padded to exactly 6,290,688 bytes copied on the viewer reaches the host with the
  same pixels (ffmpeg decodes both to RGBA; the host encodes images again), and one byte more is
  reported once and never sent;
- an image copied on the host arrives with the same pixels and is not sent back;
- with the setting clipboardSync off (the runner started again), nothing moves either way.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import uuid
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures, wait  # noqa: E402
sys.path.insert(0, HERE)
import client_support  # noqa: E402

CLIENT, RELAY, HOST = sys.argv[1:4]
LIMIT = 6290688
QUIET = 3.0  # past several 700 ms polls and a round trip: an echo would have come


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def padded_png(path, size, w=640, h=480, seed=1):
    """An opaque RGB picture of noise, padded to exactly size bytes with a private chunk."""
    rnd = random.Random(seed)
    rows = b"".join(b"\x00" + rnd.randbytes(w * 3) for _ in range(h))
    head = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    body = png_chunk(b"IDAT", zlib.compress(rows, 9))
    end = png_chunk(b"IEND", b"")
    pad = size - len(head) - len(body) - len(end) - 12
    assert pad >= 0, "the picture alone is larger than %d bytes" % size
    data = head + body + png_chunk(b"vlPd", b"\x00" * pad) + end
    with open(path, "wb") as f:
        f.write(data)
    assert len(data) == size
    return path


def rgba(path):
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout if r.returncode == 0 and r.stdout else None


class Side:
    """One display's CLIPBOARD through xclip."""

    def __init__(self, name, display, tmp):
        self.name, self.tmp = name, tmp
        self.env = dict(os.environ, DISPLAY=display)
        self.owner = None

    def copy(self, data, target="UTF8_STRING"):
        """xclip owns the clipboard with data until something else takes it."""
        self.release()
        self.owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"],
                                      env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
        self.owner.stdin.write(data)
        self.owner.stdin.close()
        # Owning once it answers for its own content (a 6 MB answer is slow on a loaded machine).
        wait(lambda: self.paste(target) == data, 30, 0.05)

    def still_owner(self):
        return self.owner is not None and self.owner.poll() is None

    def release(self):
        devstack.stop(self.owner)
        self.owner = None

    def targets(self):
        out = self.paste("TARGETS")
        return out.decode("latin-1").split() if out else []

    def paste(self, target="UTF8_STRING"):
        """None while nothing answers: an owner busy with another requestor's large transfer
        answers late, and the callers' waits decide how late is too late."""
        try:
            r = subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"], env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
        except subprocess.TimeoutExpired:
            return None
        return r.stdout if r.returncode == 0 else None

    def image(self):
        if "image/png" not in self.targets():
            return None
        data = self.paste("image/png")
        if not data:
            return None
        path = os.path.join(self.tmp, "%s-%s.png" % (self.name, uuid.uuid4().hex[:6]))
        with open(path, "wb") as f:
            f.write(data)
        return rgba(path)


def connected_runner(tmp, view_display, url, pulse_env, code, sync):
    runner = devstack.Runner(CLIENT, tmp, view_display, url, pulse_env)
    if not sync:
        with open(os.path.join(tmp, "config", "VelmoraRemote", "settings.ini"), "a") as f:
            f.write("clipboardSync=false\n")
    check(runner.wait_for("[ROUTER] -> / (from splash)", 30), "the runner signs in and shows its home")
    runner.connect(code)
    check(runner.wait_for("[RemoteScreen] First remote video frame rendered", 60), "the runner shows the host's picture")
    return runner


def main():
    # The host's fixed control port and firewall table stay off the machine.
    devstack.rerun_alone("VELMORA_CLIPBOARD_ROAD_NETNS")
    tmp = tempfile.mkdtemp(prefix="velmora-clipboard-road-")
    procs, runner = [], None
    log = os.path.join(tmp, "host.log")
    try:
        host_display, view_display, pulse_env, url = client_support.start_viewer_screens(RELAY, tmp, procs)
        _, _, device = client_support.signed_in_host(HOST, url, tmp, host_display, pulse_env, "clipboard-box", log, procs)
        host_side, viewer = Side("host", host_display, tmp), Side("viewer", view_display, tmp)

        runner = connected_runner(os.path.join(tmp, "on"), view_display, url, pulse_env, device["access_id"], True)

        def moves(src, dst, data, what):
            start = time.monotonic()
            src.copy(data)
            ok = wait(lambda: dst.paste() == data, 20, 0.05)
            took = time.monotonic() - start
            check(ok, "%s: on the %s (after %.2f s)" % (what, dst.name, took))
            time.sleep(QUIET)  # nothing may come back meanwhile
            check(src.still_owner() and src.paste() == data, "%s: not echoed back to the %s" % (what, src.name))
            return took

        times = [moves(viewer, host_side, ("viewer text %s ✓" % uuid.uuid4().hex).encode(), "viewer text"),
                 moves(host_side, viewer, ("host text %s ✓" % uuid.uuid4().hex).encode(), "host text")]
        print("text took %s s" % ", ".join("%.2f" % t for t in times), flush=True)

        # The largest image the sync sends, from the viewer.
        big = padded_png(os.path.join(tmp, "limit.png"), LIMIT)
        want = rgba(big)
        viewer.copy(open(big, "rb").read(), "image/png")
        check(wait(lambda: host_side.image() == want, 60, 0.5), "a %d-byte PNG reaches the host with its pixels" % LIMIT)
        time.sleep(QUIET)
        check(viewer.still_owner(), "and is not echoed back to the viewer")

        # One byte more: reported once, never sent.
        out = runner.text  # its output and its log files: the line stands in one of them, once
        too_large = "Clipboard image is too large to sync"
        before = out().count(too_large)
        host_side.copy(b"before the large one")
        wait(lambda: viewer.paste() == b"before the large one", 20, 0.05)
        over = padded_png(os.path.join(tmp, "over.png"), LIMIT + 1, seed=2)
        viewer.copy(open(over, "rb").read(), "image/png")
        check(runner.wait_for("Clipboard image is too large to sync (%d > 6290688 bytes)" % (LIMIT + 1), 20),
              "one byte more is reported")
        time.sleep(QUIET)
        check(out().count(too_large) - before == 1, "once (%d)" % (out().count(too_large) - before))
        check(host_side.paste() == b"before the large one" and "image/png" not in host_side.targets(),
              "and never sent: the host keeps its text")

        # An image from the host.
        pic = padded_png(os.path.join(tmp, "host.png"), 300000, w=200, h=150, seed=3)
        want = rgba(pic)
        host_side.copy(open(pic, "rb").read(), "image/png")
        check(wait(lambda: viewer.image() == want, 30, 0.5), "an image copied on the host arrives with its pixels")
        time.sleep(QUIET)
        check(host_side.still_owner(), "and is not sent back to the host")

        # The setting off: nothing moves.
        runner.stop()
        runner = connected_runner(os.path.join(tmp, "off"), view_display, url, pulse_env, device["access_id"], False)
        viewer.copy(b"viewer keeps this")
        host_side.copy(b"host keeps this")
        time.sleep(QUIET)
        check(host_side.paste() == b"host keeps this" and viewer.paste() == b"viewer keeps this",
              "with clipboardSync off nothing moves (host %r, viewer %r)" % (host_side.paste(), viewer.paste()))
        check("Clipboard sent to host" not in runner.text(), "and the runner sends nothing")
        host_side.release()
        viewer.release()
    except Exception as e:
        check(False, "the road ran to its end: %r" % e)
    finally:
        if runner is not None:
            runner.stop()
            if failures:
                sys.stdout.write("---- client ----\n" + runner.text()[-15000:] + "\n")
        code = devstack.finish(procs, [], log, tmp)
    sys.exit(code)


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
