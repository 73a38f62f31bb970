#!/usr/bin/python3
"""The app as its own host, as a user meets it: velmora_remote on Xvfb (1280x720) opened with
"--host", signed in at the relay, with no host service and no host program beside it.

  in_app_host_test.py <velmora_remote> <velmora-relay>

The service start finds nothing (the "not found" line, systemctl only recorded), falls back to
local mode (`initializing`) and registers at the relay itself; the screen shows the relay's code.
A headless Chromium viewer connects by the device's id, is offered the three channels with their
options, and decodes the Xvfb screen for 5 s, its picture following a white window moved with
xdotool; the screen shows the viewer's card. Leaving brings the host back to waiting; Stop Host
takes the app off the relay. As root it
runs in a network namespace of its own, so no host service of the machine answers on 27183.
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import client_support  # noqa: E402
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402

CLIENT, RELAY = sys.argv[1], sys.argv[2]
W, H = 1280, 720
SHOTS = os.path.join(os.environ.get("VELMORA_BINARY_DIR", tempfile.gettempdir()), "screenshots")


def shoot(display, name):
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name + ".png")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "%dx%d" % (W, H), "-i",
                    display + "+0,0", "-frames:v", "1", path])
    return path


def main():
    rc = devstack.rerun_in_own_netns([sys.executable, os.path.abspath(__file__), CLIENT, RELAY],
                                     "VELMORA_ROAD_NETNS")
    if rc is not None:
        sys.exit(rc)
    tmp = tempfile.mkdtemp(prefix="velmora-inapp-host-")
    os.chmod(tmp, 0o755)
    procs, viewers = [], []
    runner = None
    try:
        display, xvfb = devstack.start_xvfb(W, H)
        procs.append(xvfb)
        url, relay = devstack.start_relay(RELAY)
        procs.append(relay)
        systemctl, record = devstack.recording_systemctl(tmp)
        client = client_support.runner_alone(CLIENT, tmp)  # no host program beside it

        runner = devstack.Runner(client, tmp, display, url, env={"VELMORA_SYSTEMCTL": systemctl}, args=["--host"])

        check(runner.wait_for("velmora-host not found at: ", 40), "the service start finds no host program")
        check(runner.wait_for("Service not available, falling back to local mode", 10), "and falls back to local")
        check(runner.wait_for("Starting host mode (mode: HostMode.service)", 1), "the host screen starts service mode")
        check(runner.wait_for("Host initialized, waiting for connection code...", 20), "local hosting starts")
        check(runner.wait_for("Registered with connection code: <9 characters>", 20), "the relay registers it")

        tokens = devstack.sign_in_device(url, "In-app checker")
        hosts = wait(lambda: [d for d in devstack._request(url + "/api/devices", token=tokens["access_token"])
                              if d.get("is_online")], 20)
        check(bool(hosts) and len(hosts) == 1, "the app is online at the relay: %r" % hosts)
        code = hosts[0]["access_id"] if hosts else ""
        check(code and code not in runner.text(), "the code is not in the client's log")
        win = runner.window(20)
        check(win is not None, "the window is shown")
        time.sleep(1.5)
        shoot(display, "in-app-host-waiting")

        # A black window on the light host screen, to see the picture follow it.
        xenv = dict(os.environ, DISPLAY=display)
        black = subprocess.Popen(["xmessage", "-bg", "black", "-fg", "black", "-geometry", "320x180+40+40", "in-app-road"],
                                 env=xenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(black)
        found = wait(lambda: subprocess.run(["xdotool", "search", "--class", "Xmessage"], env=xenv, capture_output=True,
                                            text=True).stdout.split(), 10)
        wid = found[0] if found else None
        viewer = devstack.Viewer(url, code, name="In-app Viewer")
        viewers.append(viewer)
        check(viewer.wait_for("accepted True", 30) is not None, "the viewer is admitted")
        check(viewer.wait_for("state main connected", 30) is not None, "the viewer's connection is up")
        opened = wait(lambda: len(viewer.channels()) >= 3 and viewer.channels(), 20) or []
        lines = [l for l in viewer.lines if l.startswith("channel ")]
        for want in ("channel input-reliable ordered=true maxRetransmits=null",
                     "channel input-realtime ordered=false maxRetransmits=0",
                     "channel file ordered=true maxRetransmits=null"):
            check(want in lines, "%s (got %r)" % (want, lines))
        check(sorted(opened) == ["file", "input-realtime", "input-reliable"], "three channels: %r" % opened)

        first = wait(lambda: viewer.frame(), 20)
        check(first is not None, "the viewer decodes the screen")
        # Every look over 5 s finds a picture and the page keeps decoding. (How many looks fit
        # in 5 s is the machine's load, not the stream's.)
        start = time.monotonic()
        decoded = viewer.stat("video")
        looks = pictures = 0
        while time.monotonic() - start < 5:
            looks += 1
            if viewer.frame():
                pictures += 1
            time.sleep(0.25)
        decoded = viewer.stat("video") - decoded
        check(looks >= 3 and pictures == looks and decoded > 0,
              "pictures for 5 s (%d of %d looks, %d frames decoded)" % (pictures, looks, decoded))
        # The window sits at the top left: cells (2..17, 2..9) of the 64x36 thumbnail.
        check(first is not None and devstack.region_mean(first, 4, 4, 14, 8) < 80,
              "the picture shows the black window at the top left")
        if wid:
            subprocess.run(["xdotool", "windowmove", wid, "900", "500"], env=xenv)
        moved = wait(lambda: (lambda f: f and devstack.region_mean(f, 47, 27, 59, 32) < 80 and
                              devstack.region_mean(f, 4, 4, 14, 8) > 160)(viewer.frame()), 10)
        check(moved, "the picture follows the window moved with xdotool")
        viewer.screenshot(os.path.join(SHOTS, "in-app-host-viewer-picture.png"))
        check(runner.wait_for("Peer connected!", 5), "the host saw the peer connected")
        time.sleep(1.5)
        shoot(display, "in-app-host-connected")

        viewer.leave()
        check(runner.wait_for("Cleaning up after viewer disconnect...", 20), "leaving tears the session down")
        time.sleep(1)
        shoot(display, "in-app-host-left")

        # Stop Host, the button below the code once no card is shown.
        _, ox, oy = win if win else (None, 0, 0)
        for y in (443, 433, 453):
            runner.click(ox + 640, oy + y)
            if runner.wait_for("Stopping host mode...", 2):
                break
        check(runner.wait_for("Stopping host mode...", 5), "Stop Host stops local hosting")
        check(wait(lambda: not [d for d in devstack._request(url + "/api/devices", token=tokens["access_token"])
                                if d.get("is_online")], 15), "the relay lists the app offline")
        time.sleep(1)
        shoot(display, "in-app-host-stopped")
    except Exception as e:  # a broken step is one failure, with the logs below
        check(False, "the in-app host test ran to its end: %r" % e)
    finally:
        if runner is not None:
            devstack.stop(runner.proc)
            if devstack.failures:
                sys.stdout.write("---- client ----\n" + runner.text()[-12000:] + "\n")
        code = devstack.finish(procs, viewers, os.path.join(tmp, "none.log"), tmp)
    sys.exit(code)


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
