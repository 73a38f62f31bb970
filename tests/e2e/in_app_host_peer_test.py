#!/usr/bin/python3
"""The in-app host against aiortc viewers: input checked by an X event recorder, and the file
protocol on `file` and on the file-only transport's `file-bulk`.

  in_app_host_peer_test.py <velmora_remote> <velmora-relay>

velmora_remote runs on Xvfb (1920x1080) with "--host" and no host service, so it hosts in local
mode. The first viewer's input lands through XTest in xev's full-screen window: a move to
(640, 360) of a 1280x720 space at (960, 540); the first key releases the modifiers held on this
display before it; Ctrl then A with ctrl false releases Ctrl before A; deltaY 100 is one wheel-down
click (button 5); leaving with Ctrl and button 1 down releases both. The second viewer checks
the file service (see in_app_peer.py). As root it runs in a network namespace of its own.
"""
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import client_support  # noqa: E402
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402

CLIENT, RELAY = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


class Peer:
    def __init__(self, url, device, scenario, work):
        tokens = devstack.sign_in_device(url, "aiortc " + scenario)
        ws = url.replace("http://", "ws://", 1) + "/ws?token=" + tokens["access_token"]
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, "in_app_peer.py"), ws, device, scenario, work],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, prefix, timeout):
        with self.cond:
            ok = self.cond.wait_for(lambda: any(l.startswith(prefix) for l in self.lines), timeout)
            return next((l for l in self.lines if l.startswith(prefix)), None) if ok else None

    def result(self, name):
        with self.cond:
            for l in self.lines:
                if l.startswith("result " + name + " "):
                    return l[len("result " + name + " "):]
        return None


def xev_events(path):
    """(kind, detail) of xev's log: ("KeyPress", "Control_L"), ("ButtonPress", "5"), ("Motion", "960,540")."""
    out = []
    text = open(path, errors="replace").read() if os.path.exists(path) else ""
    for block in text.split("\n\n"):
        head = block.strip().split(" ", 1)[0]
        if head in ("KeyPress", "KeyRelease"):
            m = re.search(r"keysym 0x[0-9a-f]+, (\w+)\)", block)
            out.append((head, m.group(1) if m else "?"))
        elif head in ("ButtonPress", "ButtonRelease"):
            m = re.search(r"button (\d+)", block)
            out.append((head, m.group(1) if m else "?"))
        elif head == "MotionNotify":
            m = re.search(r"root:\((\d+),(\d+)\)", block)
            out.append(("Motion", "%s,%s" % m.groups() if m else "?"))
    return out


def main():
    tmp, procs, _ = devstack.road_work("velmora-inapp-peer-")
    runner, peers = None, []
    try:
        display, url, relay = devstack.start_screen_and_relay(RELAY, procs, 1920, 1080)
        systemctl, _ = devstack.recording_systemctl(tmp)
        client = client_support.runner_alone(CLIENT, tmp)  # no host program beside it
        runner = devstack.Runner(client, tmp, display, url, env={"VELMORA_SYSTEMCTL": systemctl}, args=["--host"])
        check(runner.wait_for("Registered with connection code: ", 60), "the app hosts in local mode")
        tokens = devstack.sign_in_device(url, "checker")
        hosts = wait(lambda: [d for d in devstack._request(url + "/api/devices", token=tokens["access_token"])
                              if d.get("is_online")], 20) or [{}]
        device = hosts[0].get("id", "")

        # The recorder: xev's window over the whole screen, the pointer on it, modifiers held here.
        xenv = dict(os.environ, DISPLAY=display)
        xev_log = os.path.join(tmp, "xev.log")
        xev = subprocess.Popen(["xev", "-geometry", "1920x1080+0+0", "-event", "keyboard", "-event", "mouse"], env=xenv, stdout=open(xev_log, "w"), stderr=subprocess.DEVNULL,
                               start_new_session=True)
        procs.append(xev)
        wait(lambda: os.path.getsize(xev_log) > 0, 5)
        # Keys go to the focus: xev's window, not the app's.
        tester = wait(lambda: subprocess.run(["xdotool", "search", "--name", "^Event Tester$"], env=xenv,
                                             capture_output=True, text=True).stdout.split(), 10)
        if tester:
            subprocess.run(["xdotool", "windowfocus", "--sync", tester[0]], env=xenv)
        subprocess.run(["xdotool", "mousemove", "100", "100"], env=xenv)
        subprocess.run(["xdotool", "keydown", "Shift_L", "Alt_L"], env=xenv)
        wait(lambda: ("KeyPress", "Alt_L") in xev_events(xev_log), 5)
        mark = len(xev_events(xev_log))

        peer = Peer(url, device, "input", tmp)
        peers.append(peer)
        check(peer.wait_for("done", 60) is not None, "the input viewer ran")
        check(runner.wait_for("Cleaning up after viewer disconnect...", 20), "its leaving tears the session down")
        wait(lambda: ("ButtonRelease", "1") in xev_events(xev_log)[mark:], 10)
        ev = [e for e in xev_events(xev_log)[mark:]]
        keys = [e for e in ev if e[0] != "Motion"]
        check(("Motion", "960,540") in ev, "(640, 360) of 1280x720 lands at (960, 540): %r" % ev[:3])
        first_press = next((i for i, e in enumerate(keys) if e[0] == "KeyPress"), len(keys))
        check({("KeyRelease", "Shift_L"), ("KeyRelease", "Alt_L")} <= set(keys[:first_press]) and
              keys[first_press:first_press + 1] == [("KeyPress", "Control_L")],
              "the first key releases the held modifiers first: %r" % keys[:first_press + 1])
        rest = keys[first_press:]
        want = [("KeyPress", "Control_L"), ("KeyRelease", "Control_L"), ("KeyPress", "a"), ("KeyRelease", "a"),
                ("ButtonPress", "5"), ("ButtonRelease", "5"), ("KeyPress", "Control_L"), ("ButtonPress", "1")]
        check(rest[:len(want)] == want, "Ctrl, A with ctrl false, one wheel-down click: %r" % rest[:len(want)])
        check(set(rest[len(want):]) >= {("KeyRelease", "Control_L"), ("ButtonRelease", "1")},
              "leaving releases Ctrl and the button: %r" % rest[len(want):])

        # The file protocol, on a fresh session.
        os.makedirs(os.path.join(tmp, "up"))
        os.mkfifo(os.path.join(tmp, "fifo"))
        peer = Peer(url, device, "files", tmp)
        peers.append(peer)
        check(peer.wait_for("done", 200) is not None, "the file viewer ran")
        expect = {
            "tcp": "Direct TCP file server is unavailable in local host mode",
            "file folder-upload": "transfer_complete",
            "file empty-upload": "transfer_complete",
            "desktop-upload": "desktop_upload_complete",
            "fifth": "Too many active uploads",
            "duplicate": "Duplicate upload transfer",
            "gap": "Failed to save file: Out-of-order upload chunk: expected 2, got 3",
            "file-bulk": "open",
            "bulk folder-upload": "transfer_complete",
            "main-file-after-bulk": "None",
        }
        for name, value in expect.items():
            check(peer.result(name) == value, "%s: %r" % (name, peer.result(name)))
        for tag in ("file", "bulk"):
            got = (peer.result(tag + " download") or "").split()
            check(got[:2] == ["transfer_complete", "True"] and got[2:] == [str(-(-20 * 1024 * 1024 // 61440))],
                  "%s: 20 MB down with the same SHA-256 in 61,440-byte chunks: %r" % (tag, got))
        check((peer.result("fifo") or "").startswith("Download failed: ") or
              (peer.result("fifo") or "").startswith("File not found"), "a FIFO is refused: %r" % peer.result("fifo"))
        check(peer.result("listing") is not None and "a.txt" in peer.result("listing"),
              "the app still answers after the FIFO: %r" % peer.result("listing"))
        up = os.path.join(tmp, "up")
        check(open(os.path.join(up, "a.txt"), "rb").read() == b"hello folder", "the folder upload's bytes")
        check(os.path.getsize(os.path.join(up, "empty.txt")) == 0, "the empty file")
        check(open(os.path.join(tmp, "home", "Desktop", "d.txt"), "rb").read() == b"hello desktop",
              "the Desktop upload is in this user's Desktop")
        check(not [n for n in os.listdir(up) if n.endswith(".part")], "no temporary file is left: %r" % os.listdir(up))
        check(not os.path.exists(os.path.join(up, "gap.txt")), "the out-of-order upload left nothing")
    except Exception as e:  # a broken step is one failure, with the logs below
        check(False, "the in-app peer test ran to its end: %r" % e)
    finally:
        for p in peers:
            devstack.stop(p.proc)
            if devstack.failures:
                sys.stdout.write("---- peer ----\n" + "\n".join(p.lines[-60:]) + "\n")
        if runner is not None:
            devstack.stop(runner.proc)
            if devstack.failures:
                sys.stdout.write("---- client ----\n" + runner.text()[-8000:] + "\n")
        code = devstack.finish(procs, [], os.path.join(tmp, "none.log"), tmp)
    sys.exit(code)


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
