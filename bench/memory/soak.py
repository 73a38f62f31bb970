#!/usr/bin/python3
"""Sessions one after another against one host: the host's resident memory after each leave.

  soak.py [--build DIR] [--host EXE] [--routes webrtc,browser,gamestream] [--sessions N]
          [--browser-sessions N] [--size WxH] [--keep]

One velmora-host run (the build's, or --host: an earlier build's, for a figure before a change)
streams an Xvfb screen the capture bench's painter changes every frame ("desktop" pattern), signed
in at the development relay and with its GameStream host started, in a network namespace of its
own when run as root (the GameStream ports are fixed). Each route then runs --sessions sessions in
turn, each alone: a viewer joins, its video is checked to be real pictures, it leaves, and once the
host has stopped its capture (devstack.capture_stopped: begun and done) and its resident set has
settled (no change over 1.5 s, at most 15 s), the RSS is printed with the host's thread and fd
counts. Routes:

  webrtc      an aiortc peer (relay_viewer.py count): it counts frames and bytes, neither
              reassembles nor decodes; real pictures: 20 frames or more, over 300 bytes each
  browser     headless Chromium (relay_viewer.py chromium); real pictures: the decoded thumbnail
              is not one flat grey
  gamestream  a client written from the wire format (tests/e2e's probes): a launch right from the
              control port, /launch over pinned TLS, ControlHello, punches; real pictures: the
              first frames rebuilt from their FEC blocks decode in ffprobe at the session's size;
              then Terminate

Per route it prints each leave's figures, then the growth from the 2nd leave to the 8th (or the
last, with fewer) and from the 1st to the last. With --browser-sessions the browser route runs
that many (the long form: 300). Exits 1 when a session shows no real pictures or the host dies.
"""
import argparse
import base64
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "devstack"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "rtc"))
import devstack  # noqa: E402
import gamestream_control_probe as control  # noqa: E402
import gamestream_media_probe as wire  # noqa: E402
from host_viewers import CountingViewer  # noqa: E402

FPS = 60
GS_CONTROL, GS_VIDEO, GS_AUDIO = ("127.0.0.1", 47999), ("127.0.0.1", 47998), ("127.0.0.1", 48000)
GS_QUERY = ("uniqueid=%s&hostid=soak&launch_token=%s&mode=%dx%dx%d&bitrate=8000&codec=h264&fec=1&fecmb=1"
            "&qualityprotocol=2")
PROBE = os.path.join(ROOT, "tests", "e2e", "gamestream_control_probe.py")


class Failed(Exception):
    pass


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads_fds(pid):
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


def settled_rss(pid, quiet=1.5, most=15.0):
    """The RSS once it has not moved by more than 256 KB for quiet seconds (at most most s)."""
    deadline = time.monotonic() + most
    last, since = rss_kb(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = rss_kb(pid)
        if abs(now - last) > 256:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return rss_kb(pid)


def until(pred, timeout, what):
    if not devstack.wait(pred, timeout, 0.1):
        raise Failed(what)


class Host:
    def __init__(self, exe, relay_url, work, display):
        self.log = os.path.join(work, "host.log")
        pulse_env, self.pulse = devstack.start_pulse(work)
        tokens = devstack.sign_in_device(relay_url, "soak-host")
        program_data = os.path.join(work, "programdata")
        devstack.store_always_on(program_data, relay_url, tokens, "soak-host")
        env = devstack.host_env(program_data, work, display, pulse_env)
        # The GameStream host needs an outbound address; the namespace's veth end is one.
        env["VELMORA_OUTBOUND_PROBE_ADDRESS"] = "10.77.0.2"
        self.proc = devstack.start_host(exe, env, self.log)
        self.code = devstack.host_device(relay_url, tokens["access_token"], self.log)["access_id"]
        self.port = devstack.ControlPort.wait(self.proc)
        started = self.port.ask({"StartGameStream": {"server_name": "soak"}})
        info = started.get("GameStreamStarted")
        self.gamestream = (info["port"], info["certificate_sha256"]) if info else None

    def mark(self):
        return os.path.getsize(self.log)

    def stopped_since(self, mark):
        return devstack.capture_stopped(devstack.log_text(self.log, mark))

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        self.port.close()
        devstack.stop(self.proc)
        devstack.stop(self.pulse)


def webrtc_session(host, relay_url, n, _size):
    v = CountingViewer(relay_url, host.code, "soak-aiortc-%d" % n)
    try:
        until(lambda: v.frames() >= 20, 60, "aiortc viewer %d received no frames" % n)
        c = v.counts()[1]
        if c["bytes"] / max(c["frames"], 1) < 300:
            raise Failed("aiortc viewer %d: frames too small to be pictures" % n)
    finally:
        v.stop()


def browser_session(host, relay_url, n, _size):
    v = devstack.Viewer(relay_url, host.code, name="soak-browser-%d" % n)
    try:
        until(lambda: v.stat("video") >= 10, 60, "browser viewer %d decoded no video" % n)
        grey = v.frame()
        if grey is None or max(grey) - min(grey) < 20:
            raise Failed("browser viewer %d: the decoded picture is flat" % n)
    finally:
        v.leave()


def pinned(https, pin, target):
    request = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % target).encode()
    out = subprocess.run([sys.executable, PROBE, "https", "--port", str(https), "--pin", pin, "--request-hex",
                          request.hex()], capture_output=True, text=True)
    answer = json.loads(out.stdout)
    return bytes.fromhex(answer["reply"]).decode() if "reply" in answer else ""


def gamestream_session(host, _relay_url, n, size):
    https, pin = host.gamestream
    width, height = size
    client = "soak-gs-%d" % n
    granted = host.port.ask({"AuthorizeGameStreamClient": {"client_id": client, "host_id": "soak"}})
    token = granted.get("GameStreamClientAuthorized", {}).get("launch_token", "")
    reply = pinned(https, pin, "/launch?" + GS_QUERY % (client, token, width, height, FPS))
    if not reply.startswith("HTTP/1.1 200 OK\r\n"):
        raise Failed("GameStream launch %d: %s" % (n, reply.split("\r\n", 1)[0]))
    fields = {k: re.search(r"<%s>([^<]*)</%s>" % (k, k), reply).group(1) for k in ("gamesession", "sessionkey", "iv")}
    key, iv = base64.b64decode(fields["sessionkey"]), base64.b64decode(fields["iv"])
    end = control.ControlEnd(control.control_key(control.notes_label(), key, iv))
    video = wire.Receiver(wire.udp("127.0.0.1", 0))
    audio = wire.Receiver(wire.udp("127.0.0.1", 0))
    try:
        end.send(GS_CONTROL, 0, 1000)  # ControlHello
        if end.recv(10) is None:
            raise Failed("GameStream session %d: ControlHello unanswered" % n)
        tag = b"\x00" + int(fields["gamesession"]).to_bytes(4, "little")
        video.sock.sendto(tag, GS_VIDEO)
        audio.sock.sendto(tag, GS_AUDIO)

        def frames():
            with video.cv:
                items = list(video.items)
            try:
                return wire.rebuild_video(items, key, iv, random.Random(n), 20)
            except (AssertionError, ValueError):
                return [], b"", []
        until(lambda: len(frames()[0]) >= 20, 60, "GameStream session %d: no 20 whole frames (%d datagrams)" % (
            n, len(video.items)))
        _, annexb, _ = frames()
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height,nb_read_frames", "-of", "csv=p=0", "-f", "h264", "-"],
                               input=annexb, capture_output=True)
        got = probe.stdout.decode().strip().split(",")
        if len(got) < 3 or (int(got[0]), int(got[1])) != (width, height) or int(got[2]) < 10:
            raise Failed("GameStream session %d: ffprobe read %s" % (n, probe.stdout.decode().strip()))
        end.send(GS_CONTROL, 5, 1001)  # Terminate
        end.recv(5)
    finally:
        end.close()
        video.sock.close()
        audio.sock.close()


ROUTES = {"webrtc": webrtc_session, "browser": browser_session, "gamestream": gamestream_session}


def run_route(host, relay_url, route, sessions, size):
    print("%s: %d sessions" % (route, sessions), flush=True)
    figures = []
    for n in range(1, sessions + 1):
        mark = host.mark()
        ROUTES[route](host, relay_url, n, size)
        until(lambda: host.stopped_since(mark) or not host.alive(), 30,
              "%s session %d: the host did not stop its capture" % (route, n))
        if not host.alive():
            raise Failed("the host ended during %s session %d" % (route, n))
        rss = settled_rss(host.proc.pid)
        threads, fds = threads_fds(host.proc.pid)
        figures.append(rss)
        print("  leave %3d: RSS %.1f MB, %d threads, %d fds" % (n, rss / 1024, threads, fds), flush=True)
    if len(figures) >= 2:
        second, last = figures[1], figures[min(7, len(figures) - 1)]
        print("  %s: from leave 2 to leave %d %+.1f MB; from leave 1 to leave %d %+.1f MB" % (
            route, min(8, len(figures)), (last - second) / 1024, len(figures), (figures[-1] - figures[0]) / 1024),
            flush=True)
    return figures


def main():
    rc = devstack.rerun_in_own_netns([sys.executable, os.path.abspath(__file__)] + sys.argv[1:], "VELMORA_SOAK_NETNS")
    if rc is not None:
        sys.exit(rc)
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--host", help="the velmora-host to soak (default: the build's)")
    ap.add_argument("--routes", default="webrtc,browser,gamestream")
    ap.add_argument("--sessions", type=int, default=8)
    ap.add_argument("--browser-sessions", type=int, default=None)
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    exe = os.path.abspath(args.host or os.path.join(build, "lib", "velmora-host"))
    painter = os.path.join(build, "bench", "capture", "velmora_frame_bench")
    relay_exe = os.path.join(build, "tools", "relay", "velmora-relay")
    for b in (exe, painter, relay_exe):
        if not os.access(b, os.X_OK):
            print("missing %s: build first" % b)
            sys.exit(1)
    width, height = (int(v) for v in args.size.split("x"))
    work = tempfile.mkdtemp(prefix="velmora-soak-")
    procs, host, failed = [], None, None
    try:
        display, xvfb = devstack.start_xvfb(width, height)
        procs.append(xvfb)
        paint = devstack._spawn([painter, "paint", display, "desktop", str(FPS)], stdout=subprocess.PIPE)
        procs.append(paint)
        if not paint.stdout.readline().startswith(b"ready"):
            raise Failed("the painter did not start")
        relay_url, relay = devstack.start_relay(relay_exe)
        procs.append(relay)
        host = Host(exe, relay_url, work, display)
        print("host %s, %dx%d, started: RSS %.1f MB" % (exe, width, height, settled_rss(host.proc.pid) / 1024),
              flush=True)
        for route in args.routes.split(","):
            if route == "gamestream" and host.gamestream is None:
                raise Failed("the GameStream host did not start")
            count = args.browser_sessions if route == "browser" and args.browser_sessions else args.sessions
            run_route(host, relay_url, route, count, (width, height))
    except (Failed, RuntimeError) as e:
        failed = str(e)
        print("FAILED: " + failed, flush=True)
    finally:
        if host is not None:
            host.close()
        for p in reversed(procs):
            devstack.stop(p)
        if args.keep or failed:
            print("work folder: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
