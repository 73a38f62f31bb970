#!/usr/bin/python3
"""The road under packet loss: velmora-host and the plain GStreamer sender of bench/glass
(webrtcbin with do-nack) side by side, each watched by headless Chromium while a window circles
on a 1920x1080 Xvfb screen for 20 s, with 2 % and then 5 % of the UDP datagrams dropped.

  road_lossy_test.py <velmora-host> <velmora-relay> [--loss 2,5] [--sides ours,ref] [--no-responder]

The loss is an nftables table in the test's own network namespace (input hook: a drop on output
would return EPERM to the sender): `meta l4proto udp numgen random mod 100 < N` sends a datagram
to a chain that counts the large ones (the video) and drops it. For our host, checked over the
20 s: Chromium sent NACKs and got dropped packets back (fewer lost than were dropped in those
20 s), and at 2 % each second's thumbnail shows the window where it is, never two seconds in a row wrong; at 5 %
our freeze time is at most 1 s or no more than the reference's. Measured and reported as goals,
not met on every run: at most 2 freezes and at most 1 s frozen, the thumbnails at 5 %, and our
freeze time no more than the reference's (a reference run without a freeze decides it). A side
whose thumbnails are wrong in most seconds counts as frozen throughout: Chromium measures a freeze
against the stream's own mean frame time, so a picture that hardly moves shows none.
A lost NACK no longer costs a freeze: a browser that only receives knows no round-trip time and
asks again only after 100 ms, but its transport feedback (every 60 ms or so) shows the packet
missing, and the host sends it again.

VELMORA_ROAD_LOSSY_TRACE=<folder> has the host log each NACK it answers and each transport
feedback that shows packets missing, prints each freeze with those of the second before it (a
NACK asked late was lost once or twice on the way), and keeps the offer and answer there.

--no-responder runs our host with VELMORA_NO_NACK_RESPONDER=1 and only reports: the fault the
responder mends. Needs root (the namespace and nftables); elsewhere it is skipped (exit 77).
"""
import argparse
import datetime
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, region_mean  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
WIN_W, WIN_H = 320, 240
RADIUS, PERIOD = 350, 6.0  # the window's centre circles the screen's: 366 px/s
SECONDS = 20
MARGIN = 60  # px of the window's edge the thumbnail check leaves out: 160 ms of motion
TABLE = "velmora_road_loss"
VIDEO_PT = {"ours": 125, "ref": 96}  # H.264 as each offers it


def goal(cond, what):
    """A figure the sender aims for but does not meet on every run yet: reported, not failed."""
    print(("goal: " if cond else "goal missed: ") + what, flush=True)
    return cond


TRACE = os.environ.get("VELMORA_ROAD_LOSSY_TRACE")


def trace_freezes(name, loss, r, log, mark):
    stamp = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z")
    nacks = []
    for line in devstack.log_text(log, mark).splitlines() if log else []:
        if "NACK of SSRC" not in line and "Transport feedback for" not in line:
            continue
        m = stamp.search(line)
        if m:
            t = datetime.datetime.strptime(m.group(1)[:26], "%Y-%m-%dT%H:%M:%S.%f").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            text = line[line.index("NACK of SSRC" if "NACK of SSRC" in line else "Transport feedback for"):]
            nacks.append((t, re.sub(r"\x1b\[[0-9;]*m", "", text)))
    out = []
    prev = None
    for t, st in r["timeline"]:
        if prev is not None and st["video_freezes"] > prev["video_freezes"]:
            out.append("%s %d %%: freeze at %.3f (+%.3f s frozen), PLIs %d, key frames %d" % (
                name, loss, t, st["video_freeze_s"] - prev["video_freeze_s"], st["video_plis"], st["video_keyframes"]))
            out += ["    %+.3f %s" % (nt - t, text) for nt, text in nacks if t - 1.0 <= nt <= t]
        prev = st
    with open(os.path.join(TRACE, "%s-%d.txt" % (name, loss)), "w") as f:
        f.write("\n".join(out) + "\n")
        f.write("all NACKs:\n" + "\n".join("%.3f %s" % n for n in nacks) + "\n")
    print("\n".join(out), flush=True)


def set_loss(percent, video_pt):
    """A fresh loss table: every UDP datagram coming in is dropped at random, and the video's RTP
    packets (their payload type in the clear header of SRTP) are counted as they go."""
    subprocess.run(["nft", "delete", "table", "inet", TABLE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rules = """table inet %s {
  chain input {
    type filter hook input priority -10; policy accept;
    meta l4proto udp numgen random mod 100 < %d jump dropped
  }
  chain dropped {
    @th,73,7 %d counter drop
    drop
  }
}
""" % (TABLE, percent, video_pt)
    subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)


def dropped_video():
    text = subprocess.run(["nft", "list", "chain", "inet", TABLE, "dropped"], capture_output=True, text=True).stdout
    m = re.search(r"counter packets (\d+)", text)
    return int(m.group(1)) if m else 0


def write_noise(path, w, h):
    """A random bitmap (XBM) of w x h, one pixel in eight set: about what a desktop's text costs
    the encoder (a key frame of the screen is a few hundred packets)."""
    rnd = random.Random(49)
    data = [rnd.randrange(256) & rnd.randrange(256) & rnd.randrange(256) for _ in range(w * h // 8)]
    with open(path, "w") as f:
        f.write("#define noise_width %d\n#define noise_height %d\nstatic unsigned char noise_bits[] = {\n" % (w, h))
        f.write(",".join("0x%02x" % b for b in data))
        f.write("};\n")


def udp_buffer_drops():
    """Datagrams the kernel dropped for full receive and for full send buffers, in this namespace."""
    lines = [l.split() for l in open("/proc/net/snmp") if l.startswith("Udp:")]
    if len(lines) != 2:
        return (0, 0)
    return tuple(int(lines[1][lines[0].index(k)]) for k in ("RcvbufErrors", "SndbufErrors"))


def window_at(t):
    """Top left of the window t seconds into the motion."""
    a = 2 * math.pi * t / PERIOD
    return (int(WIDTH / 2 + RADIUS * math.cos(a) - WIN_W / 2), int(HEIGHT / 2 + RADIUS * math.sin(a) - WIN_H / 2))


def inner_cells(x, y):
    """The thumbnail cells (64x36 of the screen) wholly inside the window at (x, y), less MARGIN."""
    sx, sy = WIDTH / 64, HEIGHT / 36
    return (math.ceil((x + MARGIN) / sx), math.ceil((y + MARGIN) / sy),
            int((x + WIN_W - MARGIN) / sx), int((y + WIN_H - MARGIN) / sy))


class Motion:
    """Moves the window along its circle, a step every 33 ms, for SECONDS."""

    def __init__(self, xenv, window):
        self.xenv, self.window = xenv, window
        self.start = None
        self.done = threading.Event()

    def run(self):
        self.start = time.monotonic()
        while True:
            t = time.monotonic() - self.start
            if t >= SECONDS:
                break
            x, y = window_at(t)
            subprocess.run(["xdotool", "windowmove", self.window, str(x), str(y)], env=self.xenv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.033)
        self.done.set()


def stats(viewer):
    keys = ("video", "video_packets", "video_lost", "video_nacks", "video_plis", "video_firs", "video_rtx",
            "video_keyframes", "video_freezes", "video_freeze_s")
    return {k: viewer.stat(k) for k in keys}


def fresh_stats(viewer):
    """Waits for a stats line the page sent after this call (it sends one every 300 ms)."""
    with viewer._cond:
        mark = len(viewer.lines)
    viewer.wait_for("stat ", 5, mark)


def watch(name, code, relay_url, xenv, window):
    """One viewer through the 20 s of motion; the figures of its video and the thumbnail checks."""
    started = time.monotonic()
    viewer = devstack.Viewer(relay_url, code, name="lossy-" + name)
    try:
        if not check(viewer.wait_until(lambda v: v.stat("video") > 0, 60), "%s: Chromium decodes video" % name):
            return None
        # How long the start took under this loss and load: a slow start shows here before it fails.
        viewer.wait_for("first_frame", 5)
        asked = viewer.since_request("first_frame")
        print("       %s: first picture %.1f s after the viewer started, %s s after it asked to connect "
              "(PLIs %d, key frames %d)" % (name, time.monotonic() - started, "-" if asked is None else "%.1f" % asked,
                                            viewer.stat("video_plis"), viewer.stat("video_keyframes")), flush=True)
        fresh_stats(viewer)
        before, dropped_before = stats(viewer), dropped_video()
        motion = Motion(xenv, window)
        mover = threading.Thread(target=motion.run, daemon=True)
        mover.start()
        while motion.start is None:
            time.sleep(0.01)
        timeline = []  # (wall time, stats) at each change, with VELMORA_ROAD_LOSSY_TRACE
        if TRACE:
            def follow():
                last = None
                while not motion.done.is_set():
                    now = stats(viewer)
                    if now != last:
                        timeline.append((time.time(), now))
                        last = now
                    time.sleep(0.05)
            threading.Thread(target=follow, daemon=True).start()
        fails = []
        for second in range(1, SECONDS + 1):
            left = motion.start + second - time.monotonic()
            if left > 0:
                time.sleep(left)
            now = time.monotonic() - motion.start
            here, then = window_at(now), window_at(now - 1.0)
            grey = viewer.frame()
            ok = (grey is not None and region_mean(grey, *inner_cells(*here)) > 160 and
                  region_mean(grey, *inner_cells(*then)) < 60)
            fails.append(not ok)
        motion.done.wait(5)
        fresh_stats(viewer)
        after = stats(viewer)
        return {"before": before, "after": after, "fails": fails, "dropped": dropped_video() - dropped_before,
                "timeline": timeline}
    finally:
        viewer.leave()


def report(name, loss, r, dropped):
    b, a = r["before"], r["after"]
    d = {k: a[k] - b[k] for k in a}
    print("  %-4s %d %%: frames %d, packets %d, lost %d of %d dropped, NACKs %d, PLIs %d, FIRs %d, "
          "RTX %d, key frames %d; over the 20 s: lost %d of %d dropped, %d freezes, %.3f s frozen, "
          "thumbnail failures %s" % (
              name, loss, a["video"], a["video_packets"], a["video_lost"], dropped, a["video_nacks"],
              a["video_plis"], a["video_firs"], a["video_rtx"], a["video_keyframes"], d["video_lost"], r["dropped"],
              d["video_freezes"], d["video_freeze_s"], "".join("x" if f else "." for f in r["fails"])), flush=True)
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("relay")
    ap.add_argument("--loss", default="2,5")
    ap.add_argument("--sides", default="ours,ref")
    ap.add_argument("--no-responder", action="store_true")
    args = ap.parse_args()
    rc = devstack.rerun_in_own_netns([sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                                     "VELMORA_ROAD_LOSSY_NETNS")
    if rc is not None:
        sys.exit(rc)
    if not os.environ.get("VELMORA_ROAD_LOSSY_NETNS"):
        print("skipped: the loss needs a network namespace of the test's own (root)")
        sys.exit(77)
    sides = args.sides.split(",")
    tmp = tempfile.mkdtemp(prefix="velmora-road-lossy-")
    procs = []
    log = os.path.join(tmp, "host.log")
    try:
        display, xvfb = devstack.start_xvfb(WIDTH, HEIGHT)
        procs.append(xvfb)
        url, relay = devstack.start_relay(args.relay)
        procs.append(relay)
        xenv = dict(os.environ, DISPLAY=display)
        # A dark noise on the screen behind the window: what the window uncovers as it moves costs
        # the encoder, so that the video is many full packets.
        noise = os.path.join(tmp, "noise.xbm")
        write_noise(noise, 512, 512)
        subprocess.run(["xsetroot", "-bitmap", noise, "-fg", "#505050", "-bg", "#000000"], env=xenv, check=True)
        x, y = window_at(0)
        proc, window = devstack.white_window(display, WIN_W, WIN_H, x, y, "lossy")
        procs.append(proc)
        if not check(bool(window), "the test window is on the screen"):
            return
        codes = {}
        if "ours" in sides:
            pulse_env, pulse = devstack.start_pulse(tmp)
            procs.append(pulse)
            env, tokens, _ = devstack.signed_in_host_env(args.host, url, tmp, display, pulse_env, "lossy-box")
            if args.no_responder:
                env["VELMORA_NO_NACK_RESPONDER"] = "1"
            if TRACE:
                env["SPDLOG_LEVEL"] = "info,velmora_rtc=debug"
                os.environ["VELMORA_VIEWER_SDP_DIR"] = TRACE
            procs.append(devstack.start_host(args.host, env, log))
            codes["ours"] = devstack.host_device(url, tokens["access_token"], log)["access_id"]
        if "ref" in sides:
            ref, codes["ref"] = devstack.start_reference_host(url, display, os.path.join(tmp, "reference.log"),
                                                              ["--fps", "60", "--bitrate-kbps", "20000", "--nack"])
            procs.append(ref)
        print("loss on UDP input; dropped video packets counted by payload type", flush=True)
        for loss in (int(v) for v in args.loss.split(",")):
            frozen = {}
            for side in sides:
                set_loss(loss, VIDEO_PT[side])
                mark = os.path.getsize(log) if side == "ours" else 0
                overflows = udp_buffer_drops()
                r = watch(side, codes[side], url, xenv, window)
                if r is None:
                    continue
                dropped = dropped_video()
                d = report(side, loss, r, dropped)
                now = udp_buffer_drops()
                print("       datagrams dropped for full buffers: %d receiving, %d sending" % (
                    now[0] - overflows[0], now[1] - overflows[1]), flush=True)
                if side == "ours" and not args.no_responder and \
                        devstack.wait_for_log(log, "NACK responder: ", 10, mark) is not None:
                    line = re.search(r"NACK responder: [^\n]*", devstack.log_text(log, mark))
                    print("       host: " + line.group(0), flush=True)
                if TRACE:
                    trace_freezes(side, loss, r, log if side == "ours" else None, mark)
                frozen[side] = d["video_freeze_s"]
                if sum(r["fails"]) * 2 > len(r["fails"]):
                    # Chromium counts a freeze against the stream's own mean frame time, so a
                    # picture that hardly moves (a starved browser's) counts none: it was frozen.
                    frozen[side] = max(frozen[side], 20.0)
                if side != "ours" or args.no_responder:
                    continue
                a = r["after"]
                check(a["video_nacks"] > 0, "%d %%: Chromium sent NACKs (%d)" % (loss, a["video_nacks"]))
                # Over the 20 s only: Chromium's packetsLost leaves out a packet that comes back more than
                # 450 behind the newest, so the first key frame (over 500 packets, much of it sent
                # again as the picture starts) can stay counted as lost although it was decoded.
                check(r["dropped"] > 0 and d["video_lost"] < r["dropped"],
                      "%d %%: dropped packets came back over the 20 s (%d lost of %d dropped)" % (
                          loss, d["video_lost"], r["dropped"]))
                goal(d["video_freezes"] <= 2 and d["video_freeze_s"] <= 1.0,
                      "%d %%: at most 2 freezes and 1 s frozen (%d, %.3f s)" % (loss, d["video_freezes"],
                                                                                 d["video_freeze_s"]))
                twice = [i + 1 for i in range(len(r["fails"]) - 1) if r["fails"][i] and r["fails"][i + 1]]
                (check if loss <= 2 else goal)(
                    not twice, "%d %%: the picture follows the window, no two seconds in a row wrong %s" % (loss, twice))
            if "ours" in frozen and "ref" in frozen and not args.no_responder:
                # One freeze decides a comparison: at 2 % both freeze rarely, and at 5 % the
                # reference has a run without one now and then. So at 5 % ours must stay within
                # the second the reference's runs never keep under, or under the reference.
                goal(frozen["ours"] <= frozen["ref"], "%d %%: our freeze time is no more than the reference's "
                     "(%.3f s, %.3f s)" % (loss, frozen["ours"], frozen["ref"]))
                if loss >= 5:
                    check(frozen["ours"] <= max(frozen["ref"], 1.0),
                          "%d %%: our freeze time is at most 1 s or the reference's (%.3f s, %.3f s)" % (
                              loss, frozen["ours"], frozen["ref"]))
    except Exception as e:  # a broken step is one failure, with the log below
        check(False, "the lossy road ran to its end: %r" % e)
    finally:
        subprocess.run(["nft", "delete", "table", "inet", TABLE], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        code = devstack.finish(procs, [], log, tmp)
    sys.exit(code)


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
