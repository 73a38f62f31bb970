#!/usr/bin/python3
"""The host's desktop shrinks and grows back while a viewer watches, on each route.

  screen_resize_road_test.py <velmora-host> <velmora-relay> <velmora_gamestream_client_driver> <velmora_frame_bench>

velmora-host run on a real Xorg with the dummy driver (1280x720, whose mode xrandr changes to
640x360 and back; Xvfb cannot change its size), the frame bench's painter panning every pixel
each frame, the host hosting through the relay and serving GameStream. First an aiortc viewer of
the WebRTC route counts the frames it receives; then the GameStream client driver launches a
1280x720 session at 60 fps and counts the changed pictures it gets (access units above a
repeat's size). For each change of the screen's size and on each route: from 1 s after the change
on, the viewer gets at least 30 new pictures a second, the host rebuilds its capture at once (no
restore probes, no exact-size refusal) and, on GameStream, keeps the session's 1280x720. As root
only (Xorg, and the GameStream ports are fixed: a network namespace of its own).
"""
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "rtc"))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
from host_viewers import CountingViewer, wait_streaming  # noqa: E402

HOST, RELAY, DRIVER, PAINTER = sys.argv[1:5]
WIDTH, HEIGHT = 1280, 720
SMALL = "640x360_60"
WHOLE = "1280x720_60"
WANTED_FPS = 30
XORG_CONFIG = """Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 16000
EndSection
Section "Monitor"
  Identifier "mon"
  HorizSync 22.4-22.6, 44.9-45.1
  VertRefresh 59.9-60.1
  Modeline "1280x720_60" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
  Modeline "640x360_60" 18.0 640 664 720 800 360 363 368 375 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "mon"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1280x720_60" "640x360_60"
    Virtual 1280 720
  EndSubSection
EndSection
"""


def start_dummy_xorg(folder, procs):
    """A private Xorg on the dummy driver at 1280x720, kept in procs: its display."""
    conf = os.path.join(folder, "xorg.conf")
    with open(conf, "w") as f:
        f.write(XORG_CONFIG)
    display = ":%d" % devstack.free_display_number()
    proc = devstack._spawn(["/usr/lib/xorg/Xorg", display, "-config", conf, "-logfile", os.path.join(folder, "xorg.log"),
                            "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts"])
    procs.append(proc)
    env = dict(os.environ, DISPLAY=display)
    # Only our own server answering on both its sockets: another may hold the abstract name.
    up = wait(lambda: proc.poll() is None and devstack.x_server_is(display, proc) and subprocess.run(
        ["xdotool", "getdisplaygeometry"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0,
        20)
    return display if up else None


def set_mode(display, mode):
    """The dummy output's mode; the screen follows its size. The time it was asked for."""
    at = time.monotonic()
    subprocess.run(["xrandr", "--output", "DUMMY0", "--mode", mode], env=dict(os.environ, DISPLAY=display),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return at


def pictures_between(history, start, end):
    """The pictures counted from start to end: (their number, the seconds the reports span)."""
    inside = [(t, n) for t, n in history if start <= t <= end]
    if len(inside) < 2:
        return 0, 0.0
    return inside[-1][1] - inside[0][1], inside[-1][0] - inside[0][0]


def through_the_changes(display, history, route, log):
    """Shrinks and grows the screen while history (a list of (monotonic, pictures so far)) fills;
    checks the rate from 1 s after each change on."""
    mark = os.path.getsize(log)
    wait(lambda: False, 2)
    changes = [("shrink", set_mode(display, SMALL))]
    wait(lambda: False, 3)
    changes.append(("growth", set_mode(display, WHOLE)))
    wait(lambda: False, 3)
    for what, start in [("in the second before the shrink", changes[0][1] - 1)] + \
            [("from 1 s after the " + what, at + 1.0) for what, at in changes]:
        n, span = pictures_between(history(), start, start + 1.0)
        rate = n / span if span > 0.5 else 0.0
        check(rate >= WANTED_FPS, "%s: %.0f changed pictures a second %s%s" % (
            route, rate, what, "" if rate >= WANTED_FPS else " (%d over %.2f s of reports)" % (n, span)))
    text = devstack.log_text(log, mark)
    check("Screen resized to 640x360; capture rebuilt at once" in text, "%s: the shrink rebuilds the capture at once"
          % route)
    check("Screen resized to 1280x720; capture rebuilt at once" in text, "%s: so does the growth" % route)
    check("XShm restore attempt failed" not in text and "Exact GameStream output requested" not in text,
          "%s: no restore probes and no exact-size refusal" % route)
    return text


def webrtc_route(url, access, display, log):
    viewer = CountingViewer(url, access, "resize-viewer")
    try:
        if not check(wait_streaming([viewer]), "the WebRTC viewer receives the stream"):
            return
        history = lambda: [(t, c["frames"]) for t, c in viewer.reports()]  # noqa: E731
        through_the_changes(display, history, "WebRTC", log)
    finally:
        viewer.stop()
        if devstack.failures:
            sys.stdout.write("---- viewer ----\n%s\n" % "\n".join(viewer.lines[-40:]))


def gamestream_route(port, display, tmp, log):
    started = devstack.start_gamestream(port, "resize-box")
    if started is None:
        return
    pin, https = started
    granted = port.ask({"AuthorizeGameStreamClient": {"client_id": "viewer-resize", "host_id": "host-resize"}})
    token = granted.get("GameStreamClientAuthorized", {}).get("launch_token", "")
    expires = int(time.time() * 1000) + 90000
    env = dict(os.environ, VELMORA_DRIVER_STREAM="%dx%d@60" % (WIDTH, HEIGHT), VELMORA_DRIVER_WATCH="14")
    driver = subprocess.Popen([DRIVER, "127.0.0.1", str(https), pin.upper(), "viewer-resize", "host-resize", token,
                               str(expires), os.path.join(tmp, "stream.h264"), "", "1"], env=env,
                              stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, "driver.log"), "w"), text=True)
    history, lock = [], threading.Lock()
    lines = devstack.JsonLines(driver.stdout)

    def read_reports():
        for raw in driver.stdout:
            try:
                said = json.loads(raw)
            except ValueError:
                continue
            if "changed" in said:
                with lock:
                    history.append((time.monotonic(), said["changed"]))

    try:
        if not check(lines.until("connected", 60) is True, "the GameStream session streams: %s" % lines.said):
            return
        threading.Thread(target=read_reports, daemon=True).start()
        if not check(wait(lambda: len(history) >= 10, 10), "the driver reports its pictures"):
            return
        through_the_changes(display, lambda: list(history), "GameStream", log)
        check("Screen resized to 640x360; capture rebuilt at once, encoding 1280x720" in devstack.log_text(log),
              "GameStream: the smaller screen is scaled to the session's 1280x720")
    finally:
        devstack.stop(driver)


def main():
    if os.geteuid() != 0:
        print("skipped: Xorg and the fixed GameStream ports need root")
        sys.exit(77)
    if not os.access("/usr/lib/xorg/modules/drivers/dummy_drv.so", os.R_OK):
        print("skipped: xserver-xorg-video-dummy is not installed")
        sys.exit(77)
    tmp, procs, log = devstack.road_work("velmora-screen-resize-", "VELMORA_RESIZE_NETNS")
    port = None
    try:
        display = start_dummy_xorg(tmp, procs)
        if not check(display is not None, "the dummy Xorg accepts clients"):
            return
        pulse_env, pulse = devstack.start_pulse(tmp)
        procs.append(pulse)
        paint = devstack._spawn([PAINTER, "paint", display, "full", "60"], stdout=subprocess.PIPE)
        procs.append(paint)
        if not check(paint.stdout.readline().startswith(b"ready"), "the painter moves the screen"):
            return
        url, relay = devstack.start_relay(RELAY)
        procs.append(relay)
        env, tokens, _ = devstack.signed_in_host_env(HOST, url, tmp, display, pulse_env, "resize-box")
        env["VELMORA_OUTBOUND_PROBE_ADDRESS"] = "10.77.0.2"  # the veth end the namespace has
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        port = devstack.ControlPort.wait(host)
        access = devstack.host_device(url, tokens["access_token"], log)["access_id"]
        webrtc_route(url, access, display, log)
        # The WebRTC viewer's capture ends with it; the GameStream session, launched once that stop
        # is done (the host refuses a launch during it), starts its own.
        check(devstack.wait_capture_stopped(log, 30), "the capture ends with the WebRTC viewer")
        gamestream_route(port, display, tmp, log)
    finally:
        if port is not None:
            port.close()
        sys.exit(devstack.finish(procs, [], log, tmp))


if __name__ == "__main__":
    main()
