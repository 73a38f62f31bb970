#!/usr/bin/python3
"""Glass-to-glass latency: from a colour change drawn on the Xvfb screen to the first frame that
headless Chromium decoded showing it, through our host and through a plain GStreamer pipeline.

  glass_bench.py [--quick] [--build DIR] [--changes N] [--interval MS] [--sides ours,ref[,inapp]]
                 [--size WxH] [--repeats N] [--keep]

Both senders register at the development relay as hosts and the same viewer page (the devstack
viewer with the probe of glass_probe.js added) connects to each in turn. The drawer prints the
CLOCK_REALTIME instant of each change; the page reports the wall-clock instant of each decoded
frame whose block changed colour. Same machine, same clock. Exits 1 when a side produced too few
detections (fewer than 90 % of the changes) or a figure that cannot be right (a latency under
one millisecond). The side "inapp" is the app's local hosting (velmora_in_app_host_driver: the
app's services without screens), compared with ours.
"""
import argparse
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import json

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "devstack"))
import devstack  # noqa: E402


class Proc:
    """A child process whose stdout lines are collected by a reader thread."""

    def __init__(self, argv, env=None, stdin=False, log=None):
        self.argv = argv
        self.lines = queue.Queue()
        self.all = []
        self.p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stdin=subprocess.PIPE if stdin else None,
                                  stderr=log or subprocess.DEVNULL, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            line = line.rstrip("\n")
            self.all.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_line(self, pred, timeout):
        """The first line from now on that pred accepts, or None at the timeout or end of output."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                self.lines.put(None)
                return None
            if pred(line):
                return line

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Failed(Exception):
    pass


def fail(text):
    raise Failed(text)


def probe_script(path, cfg):
    """The page's probe with the block's place in front of it."""
    probe = open(os.path.join(HERE, "glass_probe.js")).read()
    with open(path, "w") as f:
        f.write("window.GLASS = %s;\n%s" % (json.dumps(cfg), probe))
    return path


def percentile(sorted_values, q):
    """Nearest rank."""
    if not sorted_values:
        return float("nan")
    k = max(0, min(len(sorted_values) - 1, int(-(-q * len(sorted_values) // 1)) - 1))
    return sorted_values[k]


def match(changes, detections):
    """For each change, the first detection of its colour whose callback came after it and before
    the same colour was drawn again; None where none came."""
    out = []
    for i, (_, colour, t) in enumerate(changes):
        until = changes[i + 3][2] if i + 3 < len(changes) else t + 2_000_000
        out.append(next((d for d in detections if d[0] == colour and t < d[3] < until), None))
    return out


def run_side(name, args, stack, drawer_argv, start_sender):
    work = stack["work"]
    log = open(os.path.join(work, name + "-drawer.log"), "w")
    drawer = Proc(drawer_argv, env=stack["env"], stdin=True, log=log)
    viewer, senders = None, []
    try:
        ready = drawer.wait_line(lambda l: l.startswith("ready"), 10)
        if not ready:
            fail(name + ": the drawer did not start")
        _, bx, by, bsize = ready.split()
        senders, code = start_sender()
        script = probe_script(os.path.join(work, name + "-probe.js"),
                              {"x": int(bx), "y": int(by), "size": int(bsize), "screen_w": args.width})
        viewer = devstack.Viewer(stack["relay"], code, name="glass-viewer-" + name, extra_script=script)
        # Decoding, and the probe sees the block in its first colour.
        if not viewer.wait_for("glass red", 60):
            fail(name + ": the page decoded no frame showing the block (--keep keeps the logs)")
        if not viewer.wait_until(lambda v: v.stat("video") >= 30, 20):
            fail(name + ": the page decodes too few frames")
        drawer.p.stdin.write("go\n")
        drawer.p.stdin.flush()
        drawer.p.wait(args.changes * args.interval * 1.3 / 1000 + 30)
        time.sleep(1.5)  # the last change's frames
        frames = int(viewer.stat("video"))
        lines = list(viewer.lines)
    finally:
        if viewer:
            with open(os.path.join(work, name + "-viewer.log"), "w") as f:
                f.write(viewer.dump())
            viewer.close()
        for p in senders:
            devstack.stop(p)
        drawer.stop()
        log.close()
    changes = []
    for l in drawer.all:
        if l.startswith("change "):
            _, k, colour, t = l.split()
            changes.append((int(k), colour, int(t)))
    detections = []
    for l in lines:
        if l.startswith("glass ") and len(l.split()) == 6:
            _, colour, ready_us, recv_us, cb_us, _frames = l.split()
            detections.append((colour, int(ready_us), int(recv_us), int(cb_us)))
    return changes, detections, frames


def tree_cpu(pid):
    """CPU seconds (user and system, with waited-for children) of pid and all its descendants."""
    tick = os.sysconf("SC_CLK_TCK")
    parent, times = {}, {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parent[int(d)] = int(fields[1])
        times[int(d)] = sum(int(v) for v in fields[11:15])
    total = 0
    for p in times:
        q = p
        while q > 1 and q != pid:
            q = parent.get(q, 0)
        if q == pid:
            total += times[p]
    return total / tick


def grab_png(display, w, h, path):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "%dx%d" % (w, h), "-i",
                    display, "-frames:v", "1", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# The viewer's window on its own screen, the same size for the app and for Chromium's page; with a
# 1080p host the picture fills it exactly.
VIEW_W, VIEW_H = 1280, 720
VIEW_SCREEN = (1600, 900)


def run_screen_side(name, args, stack, drawer_argv, start_sender, n):
    """One run with a viewer on the viewer's screen: the app ("remote") or Chromium showing the
    devstack page ("chromium"). Detections come from the watcher on that screen."""
    work = stack["work"]
    log = open(os.path.join(work, "%s-%d-drawer.log" % (name, n)), "w")
    wlog = open(os.path.join(work, "%s-%d-watcher.log" % (name, n)), "w")
    drawer = Proc(drawer_argv, env=stack["env"], stdin=True, log=log)
    viewer = runner = watcher = None
    senders = []
    cpu = 0.0
    try:
        if not drawer.wait_line(lambda l: l.startswith("ready"), 10):
            fail(name + ": the drawer did not start")
        senders, code = start_sender()
        if name == "remote":
            runner = devstack.Runner(stack["client"], os.path.join(work, "runner-%d" % n), stack["view_display"],
                                     stack["relay"], stack["view_pulse"])
            if not runner.wait_for("[ROUTER] -> / (from splash)", 30):
                fail("remote: the app did not reach its home screen")
            runner.connect(code)
            if not runner.wait_for("[RemoteScreen] First remote video frame rendered", 60):
                grab_png(stack["view_display"], *VIEW_SCREEN, os.path.join(work, "remote-%d.png" % n))
                fail("remote: the app showed no picture (--keep keeps remote-%d.png)" % n)
            pid = runner.proc.pid
        else:
            viewer = devstack.Viewer(stack["relay"], code, headless=False, display=stack["view_display"],
                                     name="glass-screen-viewer",
                                     browser_args=["--window-position=0,0", "--window-size=%d,%d" % (VIEW_W, VIEW_H)])
            if not viewer.wait_until(lambda v: v.stat("video") >= 30, 60):
                fail("chromium: the page decodes too few frames")
            pid = viewer.browser.pid
        time.sleep(2)  # past the start's first key frames and layout
        watcher = Proc([stack["watcher"], stack["view_display"], "30"], stdin=True, log=wlog)
        found = watcher.wait_line(lambda l: l.startswith("found"), 35)
        grab_png(stack["view_display"], *VIEW_SCREEN, os.path.join(work, "%s-%d.png" % (name, n)))
        if not found:
            fail("%s: the block is not on the viewer's screen (--keep keeps %s-%d.png)" % (name, name, n))
        cpu0, wall0 = tree_cpu(pid), time.monotonic()
        drawer.p.stdin.write("go\n")
        drawer.p.stdin.flush()
        drawer.p.wait(args.changes * args.interval * 1.3 / 1000 + 30)
        time.sleep(1.5)
        cpu = (tree_cpu(pid) - cpu0) / (time.monotonic() - wall0)
    finally:
        if watcher:
            watcher.stop()
        if runner:
            runner.stop()
        if viewer:
            viewer.close()
        for p in senders:
            devstack.stop(p)
        drawer.stop()
        log.close()
        wlog.close()
    changes = []
    for l in drawer.all:
        if l.startswith("change "):
            _, k, colour, t = l.split()
            changes.append((int(k), colour, int(t)))
    detections = [(l.split()[1], 0, 0, int(l.split()[2])) for l in watcher.all if l.startswith("seen ")]
    with open(os.path.join(work, "%s-%d-times.log" % (name, n)), "w") as f:
        f.write("\n".join(drawer.all + watcher.all) + "\n")  # the instants, for a look with --keep
    return changes, detections, cpu, found


def stats(values):
    v = sorted(values)
    if not v:
        return {"median": float("nan"), "p95": float("nan"), "min": float("nan"), "max": float("nan")}
    return {"median": statistics.median(v), "p95": percentile(v, 0.95), "min": v[0], "max": v[-1]}


def summary(name, changes, detections, runs=()):
    """Figures over one run, or over runs: a list of (changes, detections)."""
    runs = list(runs) or [(changes, detections)]
    hits = [(c[2], d) for ch, de in runs for c, d in zip(ch, match(ch, de)) if d]
    changes = [c for ch, _ in runs for c in ch]
    # The page's callback: the decoded frame is in the page's hands. The frame's last packet in:
    # the sender's part (capture, encode, send) alone. presentationTime is left out of the
    # figures: with the host's zero playout delay Chromium stamps it at receipt, before decoding.
    shown = stats((d[3] - t) / 1000.0 for t, d in hits)
    # A receiveTime before the change belongs to an older packet (seen on frames decoded after a
    # key-frame wait): such frames are left out of the two split figures, and counted.
    split = [(t, d) for t, d in hits if d[2] > t]
    received = stats((d[2] - t) / 1000.0 for t, d in split)
    to_page = stats((d[3] - d[2]) / 1000.0 for _, d in split)
    return {"name": name, "count": len(hits), "changes": len(changes), "shown": shown, "received": received,
            "to_page": to_page, "split": len(split)}


# Sides timed to the viewer's screen (the watcher) rather than to the page's decoded frame; both
# watch velmora-host run.
SCREEN_SIDES = ("remote", "chromium")

# The host's WebRTC defaults when the viewer asks for no profile; the reference is set the same.
FPS = 60
BITRATE_KBPS = 20000


# As root the bench runs in a network namespace of its own with a veth pair (the addresses the
# host and Chromium gather candidates on), so that the firewall rule velmora-host run registers
# stays out of the machine's ruleset and both sides see the same network.
NETNS_SETUP = ("ip link set lo up && ip link add glass0 type veth peer name glass1 && "
               "ip addr add 10.78.0.1/24 dev glass0 && ip addr add 10.78.0.2/24 dev glass1 && "
               "ip link set glass0 up && ip link set glass1 up")


def in_own_netns():
    """Runs the bench again in a new network namespace; its exit code, or None to run in place."""
    if os.environ.get("VELMORA_GLASS_NETNS") or os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    probe = subprocess.run(["unshare", "-n", "sh", "-c", NETNS_SETUP], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        print("note: no network namespace with a veth pair here; running in place", flush=True)
        return None
    env = dict(os.environ, VELMORA_GLASS_NETNS="1")
    return subprocess.run(["unshare", "-n", "sh", "-c", NETNS_SETUP + ' && exec "$0" "$@"', sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:], env=env).returncode


def main():
    rc = in_own_netns()
    if rc is not None:
        sys.exit(rc)
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--changes", type=int)
    ap.add_argument("--interval", type=int, default=300)
    ap.add_argument("--sides", default="ours,ref",
                    help="ours, ref (Chromium's decoded frame, headless); remote, chromium (the viewer's screen)")
    ap.add_argument("--size", default=None)
    ap.add_argument("--repeats", type=int, default=1, help="runs of each side, interleaved")
    ap.add_argument("--keep", action="store_true", help="keep the work folder with the logs")
    args = ap.parse_args()
    args.changes = args.changes or (8 if args.quick else 40)
    args.size = args.size or ("640x360" if args.quick else "1920x1080")
    args.width, args.height = (int(v) for v in args.size.split("x"))
    build = os.path.abspath(args.build)
    drawer_bin = os.path.join(build, "bench", "glass", "velmora_glass_drawer")
    host_bin = os.path.join(build, "lib", "velmora-host")
    relay_bin = os.path.join(build, "tools", "relay", "velmora-relay")
    sides = args.sides.split(",")
    screen_sides = [x for x in sides if x in SCREEN_SIDES]
    inapp_bin = os.path.join(build, "client", "lib", "tests", "host", "velmora_in_app_host_driver")
    needed = [drawer_bin, host_bin, relay_bin]
    if screen_sides:
        needed += [os.path.join(build, "bench", "glass", "velmora_glass_watcher"),
                   os.path.join(build, "lib", "velmora_remote")]
    if "inapp" in sides:
        needed.append(inapp_bin)
    for b in needed:
        if not os.access(b, os.X_OK):
            fail("missing %s: build first" % b)

    work = tempfile.mkdtemp(prefix="velmora-glass-")
    procs = []
    results = []
    threads = encoder_threads(build, args)
    try:
        display, xvfb = devstack.start_xvfb(args.width, args.height)
        procs.append(xvfb)
        relay_url, relay = devstack.start_relay(relay_bin)
        procs.append(relay)
        stack = {"work": work, "relay": relay_url, "env": dict(os.environ, DISPLAY=display)}
        if screen_sides:
            stack["view_display"], view_xvfb = devstack.start_xvfb(*VIEW_SCREEN)
            procs.append(view_xvfb)
            stack["view_pulse"], view_pulse = devstack.start_pulse(os.path.join(work, "viewer-audio"))
            procs.append(view_pulse)
            stack["watcher"], stack["client"] = needed[3], needed[4]
        drawer_argv = [drawer_bin, display, str(args.changes), str(args.interval)]
        if args.quick:
            drawer_argv += ["32", "32", "128"]

        def start_ref():
            try:
                p, code = devstack.start_reference_host(
                    relay_url, display, os.path.join(work, "reference.log"),
                    ["--fps", str(FPS), "--bitrate-kbps", str(BITRATE_KBPS), "--threads", str(threads)])
            except RuntimeError as e:
                fail(str(e))
            return [p], code

        def start_ours():
            # A log per run: the host is found by the registration line in it.
            host_log = os.path.join(work, "host-%d.log" % sum(len(r) for r in runs.values()))
            try:
                host, pulse, code = devstack.start_signed_in_host(host_bin, relay_url, work, display, "glass-host",
                                                                  host_log)
            except RuntimeError as e:
                fail(str(e))
            return [host, pulse], code

        def start_inapp():
            tokens = devstack.sign_in_device(relay_url, "glass-inapp")
            driver = Proc([inapp_bin, "--server", relay_url, "--token", tokens["access_token"], "--name", "glass-inapp"],
                          env=stack["env"], stdin=True, log=open(os.path.join(work, "inapp.log"), "a"))
            if not driver.wait_line(lambda l: l.startswith("state waiting"), 30):
                driver.stop()
                fail("inapp: local hosting did not start: %s" % driver.all[-5:])
            online = [d for d in devstack._request(relay_url + "/api/devices", token=tokens["access_token"])
                      if d.get("is_online") and d.get("name") == "glass-inapp"]
            if not online:
                driver.stop()
                fail("inapp: not online at the relay")
            return [driver.p], online[0]["access_id"]

        starters = {"ours": start_ours, "ref": start_ref, "inapp": start_inapp}
        # Sides interleaved (ours, ref, ours, ref, ...) so that a change in the machine's load
        # falls on both.
        runs = {side: [] for side in sides}
        frames = dict.fromkeys(runs, 0)
        cpu = {side: [] for side in sides}
        for i in range(args.repeats):
            for side in runs:
                if side in SCREEN_SIDES:
                    changes, detections, load, found = run_screen_side(side, args, stack, drawer_argv, start_ours, i)
                    cpu[side].append(load)
                    print("  %s run %d: block %s, %d of %d changes seen, viewer CPU %.0f %%"
                          % (side, i + 1, found[6:], len(detections), len(changes), 100 * load), flush=True)
                else:
                    changes, detections, n = run_side(side, args, stack, drawer_argv, starters[side])
                    frames[side] += n
                runs[side].append((changes, detections))
        results = [(summary(side, None, None, r), frames[side]) for side, r in runs.items()]
        for s_, _ in results:
            s_["cpu"] = statistics.median(cpu[s_["name"]]) if cpu[s_["name"]] else None
    finally:
        for p in reversed(procs):
            devstack.stop(p)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work folder: " + work)
    report(args, results, threads)


def encoder_threads(build, args):
    tool = os.path.join(build, "bench", "capture", "velmora_frame_bench")
    if not os.access(tool, os.X_OK):
        return 1
    r = subprocess.run([tool, "threads", str(args.width), str(args.height), str(FPS)], capture_output=True,
                       text=True)
    return int(r.stdout.strip() or 1)


def report(args, results, threads):
    load = os.getloadavg()
    print("glass to glass: %d runs of %d changes every %d+ ms, %s at %d fps, %d kbit/s, libx264 ultrafast zerolatency, "
          "%d encoder thread(s), %d cores, load average %.1f %.1f %.1f"
          % (args.repeats, args.changes, args.interval, args.size, FPS, BITRATE_KBPS, threads, os.cpu_count(), *load)
          + (", own network namespace" if os.environ.get("VELMORA_GLASS_NETNS") else ""))
    print("  %-10s %-26s %8s %8s %8s %8s %9s" % ("", "ms from the change", "median", "p95", "min", "max", "count"))
    bad = False
    by = {}
    for s, frames in results:
        by[s["name"]] = s
        if s["name"] in SCREEN_SIDES:
            f = s["shown"]
            label = "velmora_remote" if s["name"] == "remote" else "chromium"
            print("  %-10s %-26s %8.1f %8.1f %8.1f %8.1f %5d/%-3d  viewer CPU %.0f %% (median of runs)" % (
                label, "to the viewer's screen", f["median"], f["p95"], f["min"], f["max"], s["count"],
                s["changes"], 100 * (s["cpu"] or 0)))
        for key, what in ([] if s["name"] in SCREEN_SIDES else
                          [("shown", "to the decoded frame"), ("received", "to its last packet in"),
                           ("to_page", "last packet in to frame")]):
            label = {"ours": "ours", "inapp": "in-app"}.get(s["name"], "gstreamer")
            f = s[key]
            n = s["count"] if key == "shown" else s["split"]
            print("  %-10s %-26s %8.1f %8.1f %8.1f %8.1f %5d/%-3d" % (
                label if key == "shown" else "", what, f["median"], f["p95"], f["min"], f["max"], n, s["changes"]))
        if s["name"] not in SCREEN_SIDES:
            print("  %-10s %d frames decoded in all" % ("", frames))
        if s["count"] < max(1, int(0.9 * s["changes"])):
            print("CHECK FAILED: %s: %d of %d changes detected" % (s["name"], s["count"], s["changes"]), file=sys.stderr)
            bad = True
        if s["count"] and s["shown"]["min"] < 1.0:
            print("CHECK FAILED: %s: a latency of %.2f ms cannot be right" % (s["name"], s["shown"]["min"]),
                  file=sys.stderr)
            bad = True
    if "ours" in by and "ref" in by and by["ref"]["count"] and by["ours"]["count"]:
        o, r = by["ours"], by["ref"]
        print("  ours / gstreamer, to the decoded frame: median %.2f, p95 %.2f; to the last packet: median %.2f"
              % (o["shown"]["median"] / r["shown"]["median"], o["shown"]["p95"] / r["shown"]["p95"],
                 o["received"]["median"] / r["received"]["median"]))
    if "remote" in by and "chromium" in by and by["remote"]["count"] and by["chromium"]["count"]:
        o, r = by["remote"], by["chromium"]
        print("  velmora_remote / chromium, to the viewer's screen: median %.2f, p95 %.2f"
              % (o["shown"]["median"] / r["shown"]["median"], o["shown"]["p95"] / r["shown"]["p95"]))
    if "ours" in by and "inapp" in by and by["ours"]["count"] and by["inapp"]["count"]:
        a, o = by["inapp"], by["ours"]
        print("  in-app / ours, to the decoded frame: median %.2f, p95 %.2f; to the last packet: median %.2f"
              % (a["shown"]["median"] / o["shown"]["median"], a["shown"]["p95"] / o["shown"]["p95"],
                 a["received"]["median"] / o["received"]["median"]))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    try:
        main()
    except Failed as e:
        print("glass_bench: %s" % e, file=sys.stderr)
        sys.exit(1)
