#!/usr/bin/python3
"""The viewer's session services (no screens) against velmora-host through the relay, as root in
a network namespace of its own: velmora-host run on Xvfb (1280x720) with a tone in its PulseAudio
null sink; the viewer, velmora_viewer_road_driver, has a PulseAudio and null sink of its own.

  viewer_session_road_test.py <velmora_viewer_road_driver> <velmora-relay> <velmora-host>

Checks, in order: the driver connects by device id with reconnect info set ("connected"); its
pictures have the host's size and their 64x36 thumbnail matches the host's screen, following a
window moved with xdotool; the host's tone is heard on the viewer's own null sink (parec) and is
silent after setRemoteAudioEnabled(false); the three channels open and the legacy file channel's
file_peer_request brings the isolated "file-bulk"; startCompanionTransport brings "clipboard",
asked once even when called twice; the driver reads the STUN host of its settings file, and in the
namespace (where the STUN responder sits on the veth address 10.77.0.2, as libnice asks no
loopback server) the main, file and clipboard peers each send it binding requests from sockets of
their own; a killed host gives "reconnecting", restarted the
same session is connected again and bound to the host's new client id; after disconnect the host
drops the viewer (GetWebRtcStatus on the control port).
"""
import math
import os
import re
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures, wait  # noqa: E402

DRIVER, RELAY, HOST = sys.argv[1], sys.argv[2], sys.argv[3]
STUN_RESPONDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "client", "service", "tests",
                              "gamestream_host", "ports", "stun_responder.py")
HOST_W, HOST_H = 1280, 720
WIN_W, WIN_H = 320, 180


class Driver:
    def __init__(self, argv, env, log_path):
        self.lines = []
        self.cond = threading.Condition()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_for(self, pred, timeout, start=0):
        """The first line from `start` on for which pred(line) holds, or None after timeout."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    if pred(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def latest(self, prefix):
        with self.cond:
            for line in reversed(self.lines):
                if line.startswith(prefix):
                    return line
        return None

    def frame(self):
        """(w, h, 64x36 grey bytes) of the latest picture, or None."""
        start = self.mark()
        self.send("frame")
        line = self.wait_for(lambda l: l.startswith("frame "), 10, start)
        parts = line.split() if line else []
        if len(parts) != 4 or parts[3] == "-":
            return None
        return int(parts[1]), int(parts[2]), bytes.fromhex(parts[3])

    def close(self):
        try:
            self.send("quit")
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            pass
        devstack.stop(self.proc)
        self.log.close()


def host_thumbnail(display):
    """The host's screen as 64x36 grey bytes (ffmpeg x11grab, area-scaled)."""
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % (HOST_W, HOST_H),
                        "-i", display, "-frames:v", "1", "-vf", "scale=64:36:flags=area", "-f", "rawvideo",
                        "-pix_fmt", "gray", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout if len(r.stdout) == 64 * 36 else None


def cells(x, y, w, h, inset=1):
    """The thumbnail cells well inside a host rectangle."""
    sx, sy = 64 / HOST_W, 36 / HOST_H
    return (int(x * sx) + inset, int(y * sy) + inset, int((x + w) * sx) - inset, int((y + h) * sy) - inset)


def heard_rms(pulse_env, seconds=1.0):
    """The RMS (0..1) of what plays into that PulseAudio's null sink over `seconds`."""
    env = dict(os.environ, **pulse_env)
    rec = subprocess.Popen(["parec", "-d", "road.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=2"],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    data = b""
    deadline = time.monotonic() + 10
    want = int(48000 * 4 * seconds)
    while len(data) < want and time.monotonic() < deadline:
        chunk = rec.stdout.read1(65536) if hasattr(rec.stdout, "read1") else rec.stdout.read(4096)
        if not chunk:
            break
        data += chunk
    rec.kill()
    rec.wait()
    n = len(data) // 2
    if n == 0:
        return 0.0
    samples = struct.unpack("<%dh" % n, data[:n * 2])
    return math.sqrt(sum(s * s for s in samples) / n) / 32768.0


class Stun:
    """The STUN responder on address:19302, answering every binding request."""
    def __init__(self, address):
        self.proc = subprocess.Popen([sys.executable, STUN_RESPONDER, address, "19302"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.ready = self.proc.stdout.readline().startswith("ready ") and self.ask("reply good") == "ok"

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def askers(self):
        """The address:port pairs that have asked so far."""
        return set(self.ask("askers").split()[1:])


def viewer_sockets(log):
    """The address:port of each host candidate the viewer (the host's only one) sent the host,
    by connection id (None for the main peer), from the host's log."""
    out = {}
    pattern = (r'Received: IceCandidate \{[^\n]*?candidate: "candidate:\S+ \d+ UDP \d+ ([0-9.]+) (\d+) typ host"'
               r'[^\n]*?connection_id: (None|Some\("(\w+)"\))')
    for m in re.finditer(pattern, devstack.log_text(log)):
        out.setdefault(m.group(4), set()).add("%s:%s" % (m.group(1), m.group(2)))
    return out


def viewer_connected():
    try:
        port = devstack.ControlPort.wait(None, timeout=10)
    except RuntimeError:
        return None
    try:
        return port.ask("GetWebRtcStatus")["WebRtcStatus"]["viewer_connected"]
    finally:
        port.close()


def main():
    devstack.rerun_alone("VELMORA_VIEWER_ROAD_NETNS")
    if os.geteuid() != 0:
        print("needs root: a network namespace of its own (the host's control port is fixed)")
        sys.exit(0)
    tmp = devstack.work_folder("velmora-viewer-road-")
    procs = []
    driver = None
    log = os.path.join(tmp, "host.log")
    try:
        display, pulse_env = devstack.start_screen_and_sound(tmp, procs, HOST_W, HOST_H)
        viewer_dir = os.path.join(tmp, "viewer")
        os.makedirs(viewer_dir)
        viewer_pulse_env, viewer_pulse = devstack.start_pulse(viewer_dir)
        procs.append(viewer_pulse)
        url, relay = devstack.start_relay(RELAY)
        procs.append(relay)

        env, tokens, _ = devstack.signed_in_host_env(HOST, url, tmp, display, pulse_env, "viewer-road-box")
        henv = dict(os.environ, DISPLAY=display)
        proc, window = devstack.white_window(display, WIN_W, WIN_H, 80, 80, "viewer-road")
        procs.append(proc)
        if not check(bool(window), "the host's test window is on its screen"):
            return
        procs.append(devstack.play_tone(pulse_env, os.path.join(tmp, "tone.wav"), hz=880, seconds=120))
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        device = devstack.host_device(url, tokens["access_token"], log)

        viewer_tokens = devstack.sign_in_device(url, "viewer-road")
        config = os.path.join(viewer_dir, "config")
        os.makedirs(config)
        stun = None
        stun_host = "127.0.0.1"
        if os.environ.get("VELMORA_VIEWER_ROAD_NETNS"):
            stun_host = "10.77.0.2"
            stun = Stun(stun_host)
            procs.append(stun.proc)
            check(stun.ready, "the STUN responder listens on %s:19302" % stun_host)
        with open(os.path.join(config, "settings.ini"), "w") as f:
            f.write("[General]\nserverUrl=%s\nstunHosts=%s\n" % (url, stun_host))
        denv = dict(os.environ)
        denv.pop("DBUS_SESSION_BUS_ADDRESS", None)
        denv.pop("DISPLAY", None)
        denv.update({"HOME": viewer_dir, "XDG_CONFIG_HOME": config, "XDG_STATE_HOME": os.path.join(viewer_dir, "state"),
                     "PULSE_SERVER": viewer_pulse_env["PULSE_SERVER"],
                     "PULSE_COOKIE": viewer_pulse_env["PULSE_COOKIE"], "QT_QPA_PLATFORM": "offscreen"})
        driver = Driver([DRIVER, "--server", url, "--token", viewer_tokens["access_token"], "--device", device["id"],
                         "--config", config], denv, os.path.join(tmp, "driver.log"))
        check(driver.wait_for(lambda l: l.startswith("stun-hosts "), 10) == "stun-hosts " + stun_host,
              "the viewer's STUN hosts come from its settings file")

        driver.send("connect")
        line = driver.wait_for(lambda l: l.startswith(("session ", "connect-failed ")), 40)
        if not check(line is not None and line.startswith("session "), "the connect flow resolves the host: %s" % line):
            return
        session_id = line.split()[1]
        if not check(driver.wait_for(lambda l: l.startswith("state connected"), 40) is not None,
                     "the session is connected"):
            return

        # Pictures at the host's size whose thumbnail is the host's screen, following a moved window.
        def matches(x, y):
            def seen():
                f = driver.frame()
                if not f or (f[0], f[1]) != (HOST_W, HOST_H):
                    return None
                grey = f[2]
                inside = devstack.region_mean(grey, *cells(x, y, WIN_W, WIN_H))
                ref = host_thumbnail(display)
                diff = devstack.frame_difference(grey, ref)
                return (inside > 200 and diff < 12) and (inside, diff)
            return seen
        got = wait(matches(80, 80), 20)
        check(bool(got), "pictures of %dx%d match the host's screen (window mean, difference: %s; last %s)" %
              (HOST_W, HOST_H, got, (driver.frame() or (0, 0))[:2]))
        subprocess.run(["xdotool", "windowmove", window, "800", "420"], env=henv, check=True)
        # A lost packet costs the picture until the host's next key frame (every 20 s).
        got = wait(matches(800, 420), 30)
        check(bool(got), "and follow the window moved on the host (%s)" % (got,))

        # The three channels of the main peer, and the isolated file transport it asks for.
        for kind, label in (("reliable", "input-reliable"), ("realtime", "input-realtime")):
            check(driver.wait_for(lambda l, k=kind, lb=label: l == "channel %s %s open" % (k, lb), 20) is not None,
                  "the %s channel is open" % label)
        # The session asks for its file peer at once, so the legacy channel can be the current file
        # channel for less than one of the driver's polls: the host's side of it counts too.
        legacy = driver.wait_for(lambda l: l == "channel file file open", 20) is not None or \
            devstack.wait_for_log(log, "File data channel opened - ready for file transfers", 5) is not None
        check(legacy, "the legacy file channel opens")
        check(driver.wait_for(lambda l: l == "channel file file-bulk open", 30) is not None,
              "file_peer_request brings the isolated file-bulk channel")
        check(driver.latest("file-peer ") == "file-peer yes", "on a file peer of its own")


        # The tone on the viewer's own null sink, silent once remote audio is disabled.
        loud = wait(lambda: (lambda r: r if r > 0.1 else None)(heard_rms(viewer_pulse_env)), 20)
        check(bool(loud), "the host's tone plays on the viewer's null sink (rms %s)" % (loud or heard_rms(viewer_pulse_env)))
        driver.send("audio off")
        quiet = wait(lambda: (lambda r: r if r < 0.005 else None)(heard_rms(viewer_pulse_env, 0.5) + 1e-9), 10)
        check(bool(quiet), "and is silent after setRemoteAudioEnabled(false) (rms %s)" % (quiet,))
        driver.send("audio on")
        loud = wait(lambda: (lambda r: r if r > 0.1 else None)(heard_rms(viewer_pulse_env)), 20)
        check(bool(loud), "and heard again once enabled (rms %s)" % (loud,))

        # The clipboard companion: asked once, its channel opens.
        driver.send("companion")
        check(driver.wait_for(lambda l: l == "channel clipboard clipboard open", 30) is not None,
              "startCompanionTransport brings the clipboard channel")
        if stun:
            # Each peer's own sockets (its host candidates as the host received them) asked.
            for cid, name in ((None, "main"), ("file", "file"), ("data", "clipboard")):
                asked = wait(lambda c=cid: stun.askers() & viewer_sockets(log).get(c, set()) or None, 10)
                check(bool(asked), "the %s peer asks the STUN host of the settings (%s)" % (name, asked))
        driver.send("companion")
        time.sleep(1)  # a second ask would be out by now
        check(driver.latest("clipboard-asks ") == "clipboard-asks 1",
              "StartDataTransport is sent once (%s)" % driver.latest("clipboard-asks "))


        # The host goes away and comes back: the same session reconnects to its new client id.
        mark = driver.mark()
        devstack.stop(host)
        procs.remove(host)
        check(driver.wait_for(lambda l: l.startswith("state reconnecting"), 30, mark) is not None,
              "a killed host gives reconnecting")
        mark = driver.mark()
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        back = driver.wait_for(lambda l: l.startswith("state connected"), 90, mark)
        new_host = back.split("host=")[1].split()[0] if back else None
        check(back is not None and new_host != session_id,
              "restarted, the session %s is connected again, bound to the host's new id (%s)" % (session_id, back))
        check(bool(wait(matches(800, 420), 30)), "and shows the host's screen again")

        # Disconnect: the host drops the viewer.
        check(wait(lambda: viewer_connected() is True, 20), "the host's status shows the viewer")
        mark = os.path.getsize(log)
        start = driver.mark()
        driver.send("disconnect")
        check(driver.wait_for(lambda l: l == "disconnected", 20, start) is not None, "disconnect ends")
        check(driver.wait_for(lambda l: l.startswith("state disconnected"), 5, start) is not None,
              "the session is disconnected")
        check(wait(lambda: viewer_connected() is False, 20), "GetWebRtcStatus: the host dropped the viewer")
        check(devstack.wait_for_log(log, "Last WebRTC/GameStream consumer left", 20, mark) is not None,
              "the host's log says its last viewer left")
    except Exception as e:
        check(False, "the road ran to its end: %r" % e)
    finally:
        if driver is not None:
            driver.close()
            if failures:
                sys.stdout.write("---- driver ----\n" + "\n".join(l[:300] for l in driver.lines) + "\n")
                sys.stdout.write("---- driver log ----\n" + devstack.log_text(driver.log.name)[-12000:] + "\n")
        code = devstack.finish(procs, [], log, tmp)
    sys.exit(code)


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
