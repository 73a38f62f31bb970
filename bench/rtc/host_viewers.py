#!/usr/bin/python3
"""Viewers of one host: the host's whole-process CPU and every viewer's frame rate with 1, 2, 4
and 8 viewers watching one velmora-host run through the development relay.

  host_viewers.py [--quick] [--build DIR] [--counts 1,2,4,8] [--repeats N] [--seconds S]
                  [--size WxH] [--pattern P] [--stall] [--slow] [--keep] [--reference HOST] [--profile]

The host streams an Xvfb screen whose every pixel pans each frame (the capture bench's painter,
pattern "full"; --pattern picks another of its patterns), at its default 20 Mbit/s and 60 fps. The viewers are aiortc peers that neither
reassemble nor decode (relay_viewer.py count): they keep their receiver reports and NACKs and
count packets, frames (marker bits), key frames and bytes. Viewers are added one round at a
time (1, then 2, 4, 8), so each count is measured beside the others in the same run; with
--repeats the whole sequence runs again with fresh viewers. Each round waits until every viewer
streams, lets the join's key frames pass, then measures a window of --seconds: the host's CPU
(all its threads, from /proc) over the window, each viewer's frames, key frames and bytes over
the same window, and the load average at its end. The cost of an added viewer is the CPU with n
viewers less the CPU with one, over n - 1, taken within one sequence; it holds only where the
host sent the same frame rate and bit rate in both rounds (a loaded machine slows capture and
encode, which then hides the viewers' cost; the encode's cost follows the bits it makes, and a
figure whose round ran at another bit rate than the round of one viewer is marked *), so the CPU
of the threads GStreamer runs for the peers (named after their elements) is also given per
viewer, which does not depend on it. On loopback, a
sender's system call also carries the receiving socket's delivery in the kernel.

--reference runs another velmora-host (an earlier build's) in turns with the build's one: each
repeat runs the sequence once against each, on the same screen, relay and machine, the one that
goes first changing from repeat to repeat; the report gives the medians side by side. Each
sequence has a host of its own, started for it.

--profile samples the host with perf after the window of the largest count (a window of its own,
so the sampling does not weigh on the figures) and gives where the viewers' send threads spent
their CPU (viewer_profile.py).

--stall adds a last round: the viewers of the largest count with one of them stopped (SIGSTOP,
so it reads nothing and answers nothing), the others' frame rate measured beside it. --slow adds
a round with one more viewer that decodes in Python (relay_viewer.py aiortc) and falls behind: it
loses packets, asks for them again and asks for key frames, which the host sends to every viewer.
Its jitter buffer holds 128 packets, so a key frame that takes more (the full pattern's take about
160 at 640x360) is never whole: that viewer decodes nothing and keeps asking.

Each window also gives the datagrams the namespace's sockets dropped for want of room (a
viewer that did not read in time), so a short count tells a starved viewer from a lost send.

Exits 1 when a counting viewer received no stream in a round (fewer than a third of the frames
the host sent, or frames too small to be real pictures) or less than 90 % of them. --quick
(640x360, 1 and 2 viewers, 3 s windows, 75 %) has the slow and the stopped round too.
"""
import argparse
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "devstack"))
import devstack  # noqa: E402
import viewer_profile  # noqa: E402

FPS = 60
PROFILE_SECONDS = 8


def fail(text):
    print("FAILED: " + text, flush=True)
    sys.exit(1)


def process_cpu(pid):
    """CPU seconds (user and system) of the process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def media_thread_cpu(pid):
    """CPU seconds by thread of the threads GStreamer names after its elements (appsrc, nicesrc,
    queue, rtpsession...): the peers' send paths, apart from capture, encode and the run time."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                head, rest = f.read().rsplit(")", 1)
        except OSError:
            continue
        name = head.split("(", 1)[1]
        if name in ("velmora-host", "threaded-ml") or name.startswith("pool"):
            continue
        fields = rest.split()
        out[tid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return out


class CountingViewer:
    """relay_viewer.py count (or flood, which takes commands: send()), its cumulative counts kept
    as they come, and each report (monotonic, {key: value}) in history."""

    def __init__(self, relay_url, code, name, mode="count"):
        tokens = devstack.sign_in_device(relay_url, name)
        device = devstack._request(relay_url + "/api/devices/access/" + code, token=tokens["access_token"])
        ws = relay_url.replace("http://", "ws://", 1)
        self.name = name
        self.proc = devstack._spawn([devstack.PYTHON, os.path.join(ROOT, "tools", "devstack", "relay_viewer.py"),
                                     mode, ws + "/ws?token=" + tokens["access_token"], device["id"], name],
                                    stdout=subprocess.PIPE,
                                    stdin=subprocess.PIPE if mode == "flood" else subprocess.DEVNULL)
        self.last = None  # (monotonic, {key: value})
        self.history = []
        self.first = None  # when the first count came
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.lock:
                if line.startswith("count "):
                    parts = line.split()
                    self.last = (float(parts[1]), {k: float(v) for k, v in (p.split("=") for p in parts[2:])})
                    self.history.append(self.last)
                elif line.startswith("stat video="):  # a decoding viewer: the frames it decoded
                    self.first = self.first or time.monotonic()
                    self.last = (time.monotonic(), {"frames": float(line.split()[1].split("=")[1]),
                                                    "keyframes": 0, "bytes": 0, "host_fps": 0, "host_stats": 0})
                else:
                    self.lines.append(line)

    def counts(self):
        with self.lock:
            return self.last

    def reports(self):
        with self.lock:
            return list(self.history)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def saw(self, text):
        with self.lock:
            return text in self.lines

    def frames(self):
        c = self.counts()
        return int(c[1]["frames"]) if c else 0

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        devstack.stop(self.proc, 5)


def socket_drops():
    """Datagrams this network namespace's UDP sockets dropped, their receive buffers full."""
    with open("/proc/self/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(dict(zip(rows[0][1:], rows[1][1:]))["RcvbufErrors"])


def measure(host, viewers, seconds, stalled=()):
    """One window: host cores, and per viewer (fps, key frames, Mbit/s), with the load average."""
    live = [v for v in viewers if v not in stalled]
    before = [v.counts() for v in live]
    d0 = socket_drops()
    c0, m0, t0 = process_cpu(host.pid), media_thread_cpu(host.pid), time.monotonic()
    time.sleep(seconds)
    c1, m1, t1 = process_cpu(host.pid), media_thread_cpu(host.pid), time.monotonic()
    drops = socket_drops() - d0
    media = sum(v - m0.get(tid, 0.0) for tid, v in m1.items()) / (t1 - t0)
    after = [v.counts() for v in live]
    rates = []
    for v, a, b in zip(live, before, after):
        span = b[0] - a[0]
        frames = b[1]["frames"] - a[1]["frames"]
        rates.append({"viewer": v.name, "fps": frames / span, "keyframes": int(b[1]["keyframes"] - a[1]["keyframes"]),
                      "mbps": (b[1]["bytes"] - a[1]["bytes"]) * 8 / span / 1e6,
                      "bytes_per_frame": (b[1]["bytes"] - a[1]["bytes"]) / max(frames, 1)})
    # What the host itself sent a second over the window, from its host_stats messages.
    reports = [(b[1]["host_fps"] - a[1]["host_fps"], b[1]["host_stats"] - a[1]["host_stats"])
               for a, b in zip(before, after)]
    sent = [f / n for f, n in reports if n > 0]
    return {"cores": (c1 - c0) / (t1 - t0), "media": media, "viewers": rates, "load": os.getloadavg(), "drops": drops,
            "sent": statistics.median(sent) if sent else float("nan")}


def measure_fps(viewer, seconds):
    """The frame rate a viewer reported over the last window (its first and last report in it)."""
    c = viewer.counts()
    return c[1]["frames"] / max(c[0] - viewer.first, 1e-3) if c and viewer.first else 0.0


def wait_streaming(viewers, timeout=60):
    """Until every viewer's frame count moves; False when one never does."""
    deadline = time.monotonic() + timeout
    start = {v.name: None for v in viewers}
    while time.monotonic() < deadline:
        moving = 0
        for v in viewers:
            f = v.frames()
            if f > 0 and start[v.name] is None:
                start[v.name] = f
            if start[v.name] is not None and f > start[v.name] + FPS // 2:
                moving += 1
        if moving == len(viewers):
            return True
        time.sleep(0.2)
    return False


def describe(name, m):
    fps = [r["fps"] for r in m["viewers"]]
    keys = sum(r["keyframes"] for r in m["viewers"])
    mbps = statistics.median(r["mbps"] for r in m["viewers"])
    print("  %-10s host %.3f cores (GStreamer threads %.3f), sends %.1f fps; viewers' fps min %.1f median %.1f "
          "max %.1f; key frames %d; %.1f Mbit/s each; %d datagrams dropped unread; load %.2f %.2f %.2f"
          % (name, m["cores"], m["media"], m["sent"], min(fps), statistics.median(fps), max(fps), keys, mbps,
             m["drops"], *m["load"]), flush=True)
    if "slow_fps" in m:
        print("  %-10s the slow viewer decoded %.1f fps since it joined" % ("", m["slow_fps"]), flush=True)


# The share of the host's frames each counting viewer must receive. The quick form's 3 s windows
# and Python viewers on a loaded test machine lose a tenth to starved readers now and then; a
# slow viewer that held the others back would cost them far more.
KEEP = 0.9


def check_real(name, m, seconds):
    # A loaded machine can slow the host's own capture far below 60 fps: a viewer is measured
    # against what the host sent where its reports came.
    expected = FPS if math.isnan(m["sent"]) else m["sent"]
    for r in m["viewers"]:
        if r["fps"] * seconds < expected * seconds / 3:
            return "%s: %s received %.1f fps" % (name, r["viewer"], r["fps"])
        # Each counting viewer keeps every frame the host sent, beside a slow or stopped one too.
        if r["fps"] < KEEP * m["sent"]:
            return "%s: %s received %.1f fps of the %.1f the host sent" % (name, r["viewer"], r["fps"], m["sent"])
        if r["bytes_per_frame"] < 1000:
            return "%s: %s received frames of %.0f bytes: no moving picture" % (name, r["viewer"], r["bytes_per_frame"])
    return None


def run_sequence(host, relay_url, code, rounds, seconds, label, rep, host_log, profile=False):
    """The rounds against one host: (their measurements, the first failure or None). With profile,
    the round of the most viewers is followed by a perf sample of the host."""
    largest = max(n for _, n, _ in rounds)
    viewers, sequence, failure = [], [], None
    slow = None
    try:
        for name, n, kind in rounds:
            while len(viewers) < n:
                viewers.append(CountingViewer(relay_url, code, "v%s%d-%d" % (label, rep, len(viewers))))
            if kind == "slow" and slow is None:
                slow = CountingViewer(relay_url, code, "v%s%d-slow" % (label, rep), mode="aiortc")
                viewers.append(slow)
            stall = kind == "stall"
            if slow is not None and stall:
                viewers.remove(slow)
                slow.stop()
                slow = None
            if not wait_streaming([v for v in viewers if v is not slow]):
                quiet = [v.name for v in viewers if v.frames() == 0]
                failure = "%s: no stream at %s (see %s)" % (name, ", ".join(quiet) or "some viewer", host_log)
                break
            time.sleep(3)  # the joins' key frames
            stalled = (slow,) if slow is not None else ()
            if stall:
                stalled = (viewers[-1],)
                os.killpg(viewers[-1].proc.pid, signal.SIGSTOP)
                time.sleep(2)
            m = measure(host, viewers, seconds, stalled)
            m["name"], m["n"], m["stall"] = name, n, kind is not None
            if slow is not None:
                m["slow_fps"] = measure_fps(slow, seconds)
            describe(("%s " % label if label else "") + name, m)
            if profile and n == largest and kind is None:
                p = viewer_profile.profile(host.pid, PROFILE_SECONDS, n, os.path.dirname(host_log))
                print(viewer_profile.describe(p, "  %s%s: " % ("%s " % label if label else "", name)) if p
                      else "  perf could not sample the host", flush=True)
            sequence.append(m)
            failure = failure or check_real(name, m, seconds)
    finally:
        for v in viewers:
            v.stop()
    return sequence, failure


def main():
    rc = devstack.rerun_in_own_netns([sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                                     "VELMORA_VIEWERS_NETNS")
    if rc is not None:
        sys.exit(rc)
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--counts", default=None)
    ap.add_argument("--repeats", type=int, default=None)
    ap.add_argument("--seconds", type=float, default=None)
    ap.add_argument("--size", default=None)
    ap.add_argument("--pattern", default="full", help="the painter's pattern (full, desktop, video, ...)")
    ap.add_argument("--stall", action="store_true")
    ap.add_argument("--slow", action="store_true")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--profile", action="store_true", help="perf samples of the host after the largest round")
    ap.add_argument("--reference", help="another velmora-host to run in turns with the build's, in the same windows")
    args = ap.parse_args()
    if args.quick:
        args.stall = args.slow = True
        global KEEP
        KEEP = 0.75
    counts = [int(c) for c in (args.counts or ("1,2" if args.quick else "1,2,4,8")).split(",")]
    repeats = args.repeats or (1 if args.quick else 2)
    seconds = args.seconds or (3 if args.quick else 10)
    size = args.size or ("640x360" if args.quick else "1920x1080")
    width, height = (int(v) for v in size.split("x"))
    build = os.path.abspath(args.build)
    painter = os.path.join(build, "bench", "capture", "velmora_frame_bench")
    for b in (painter, os.path.join(build, "lib", "velmora-host"), os.path.join(build, "tools", "relay", "velmora-relay")):
        if not os.access(b, os.X_OK):
            fail("missing %s: build first" % b)

    work = tempfile.mkdtemp(prefix="velmora-viewers-")
    procs, results = [], []
    failure = None
    try:
        display, xvfb = devstack.start_xvfb(width, height)
        procs.append(xvfb)
        paint = devstack._spawn([painter, "paint", display, args.pattern, str(FPS)], stdout=subprocess.PIPE)
        procs.append(paint)
        if not paint.stdout.readline().startswith(b"ready"):
            fail("the painter did not start")
        relay_url, relay = devstack.start_relay(os.path.join(build, "tools", "relay", "velmora-relay"))
        procs.append(relay)
        rounds = [("%d viewer%s" % (n, "" if n == 1 else "s"), n, None) for n in counts]
        if args.slow:
            rounds.append(("%d, 1 slow" % counts[-1], counts[-1], "slow"))
        if args.stall:
            rounds.append(("%d, 1 stopped" % counts[-1], counts[-1], "stall"))
        hosts = [("", os.path.join(build, "lib", "velmora-host"))]
        if args.reference:
            hosts.insert(0, ("ref", os.path.abspath(args.reference)))
        for rep in range(repeats):
            # With a reference, the two hosts take turns, the first changing each repeat.
            for label, exe in (hosts if rep % 2 == 0 else hosts[::-1]):
                folder = os.path.join(work, "%s%d" % (label or "host", rep))
                os.makedirs(folder)
                host_log = os.path.join(folder, "host.log")
                try:
                    host, pulse, code = devstack.start_signed_in_host(exe, relay_url, folder, display,
                                                                      "viewers-host-%s%d" % (label, rep), host_log)
                except RuntimeError as e:
                    fail(str(e))
                try:
                    sequence, failure = run_sequence(host, relay_url, code, rounds, seconds, label, rep, host_log,
                                                     args.profile)
                finally:
                    devstack.stop(host)
                    devstack.stop(pulse)
                results.append((label, sequence))
                if failure:
                    break
            if failure:
                break
    finally:
        for p in reversed(procs):
            devstack.stop(p)
        if args.keep or failure:
            print("work folder: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    report(results, size, seconds, args.pattern)
    if failure:
        fail(failure)


def same_rate(m, one):
    """Whether two rounds' streams ran within 10 % of one bit rate. The encoder's output rate
    changes with how the capture meets the painter's frames, and its CPU with it: a round of one
    viewer at 11 Mbit/s beside one of two at 18 showed a quarter of a core for the second viewer."""
    a = statistics.median(r["mbps"] for r in m["viewers"])
    b = statistics.median(r["mbps"] for r in one["viewers"])
    return abs(a - b) <= 0.1 * max(a, b)


def at_20(m):
    """The GStreamer threads' cores a viewer, scaled to 20 Mbit/s from the round's median rate:
    their work goes by the packet. (A loaded machine or an easy picture sends less.)"""
    mbps = statistics.median(r["mbps"] for r in m["viewers"])
    return m["media"] / m["n"] * 20 / mbps if mbps > 0 else float("nan")


def report(results, size, seconds, pattern):
    print("\nviewers of one host, %s pattern %s, %d fps, 20 Mbit/s, %d windows of %.0f s, %d cores"
          % (size, pattern, FPS, sum(len(s) for _, s in results), seconds, os.cpu_count()))
    print("%-18s %10s %10s %10s %10s %9s %8s %10s %8s %7s  %s"
          % ("round", "host cores", "per added", "gst/viewer", "at 20 Mb/s", "host fps", "fps min", "fps median", "key fr.",
             "Mbit/s", "load (1, 5, 15 min)"))
    added = {}  # (label, round) -> per added viewer, each sequence
    unequal = False
    for label, seq in results:
        one = next((m for m in seq if m["n"] == 1 and not m["stall"]), None)
        for m in seq:
            fps = [r["fps"] for r in m["viewers"]]
            per = "-"
            if one is not None and m["n"] > 1 and not m["stall"]:
                value = (m["cores"] - one["cores"]) / (m["n"] - 1)
                added.setdefault((label, m["name"]), []).append(value)
                per = "%.3f" % value
                if not same_rate(m, one):
                    per += "*"
                    unequal = True
            print("%-18s %10.3f %10s %10.3f %10.3f %9.1f %8.1f %10.1f %8d %7.1f  %.2f %.2f %.2f"
                  % ((label + " " if label else "") + m["name"], m["cores"], per, m["media"] / m["n"], at_20(m), m["sent"],
                     min(fps), statistics.median(fps), sum(r["keyframes"] for r in m["viewers"]),
                     statistics.median(r["mbps"] for r in m["viewers"]), *m["load"]))
    if unequal:
        print("* the encoder's stream ran at another bit rate than with one viewer (over 10 % apart): the "
              "encode's cost follows its bits, so the difference is not the added viewers' alone")
    labels = sorted({label for label, _ in results})
    if len(labels) > 1:
        print("\nmedian over the sequences, reference beside the build:")
        print("%-14s %22s %22s %24s %18s" % ("round", "per added: ref / build", "gst/viewer: ref / build",
                                              "at 20 Mbit/s: ref / build", "fps: ref / build"))
        names = [m["name"] for m in results[0][1] if not m["stall"]]

        def median(label, name, f):
            return statistics.median(f(m) for lab, seq in results for m in seq if lab == label and m["name"] == name)
        for name in names:
            gst = {label: median(label, name, lambda m: m["media"] / m["n"]) for label in labels}
            norm = {label: median(label, name, at_20) for label in labels}
            fps = {label: median(label, name, lambda m: m["sent"]) for label in labels}
            per = {label: ("%.3f" % statistics.median(added[(label, name)]) if (label, name) in added else "-")
                   for label in labels}
            print("%-14s %22s %22s %24s %18s" % (name, "%s / %s" % (per["ref"], per[""]), "%.3f / %.3f" % (gst["ref"], gst[""]),
                                                 "%.3f / %.3f" % (norm["ref"], norm[""]),
                                                 "%.1f / %.1f" % (fps["ref"], fps[""])))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
