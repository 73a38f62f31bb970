#!/usr/bin/python3
"""The host screen as a user meets it: velmora_remote on Xvfb opened with "--host" beside a running
`velmora-host run`, signing in at the relay.

  host_screen_test.py <velmora_remote> <velmora-relay> <velmora-host>

With the control port already open the screen runs no systemctl and launches nothing, sends
StartWebRtc with the relay's URL and the user's token and shows the connection code; a click on the
code puts its bare digits on the clipboard; a headless Chromium viewer using that code is listed by
the host service; "Kick" makes the relay send that viewer PeerDisconnected; "Stop Host" sends
StopWebRtc and the relay lists the device offline. Opened again while the service hosts always-on
(a device registration, with no code in its status), the screen shows that device's access id.
Pictures of each step are kept in the build's
screenshots folder. As root it runs in a network namespace of its own: 27183 is a fixed port.
"""
import glob
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures, wait  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import client_support  # noqa: E402

CLIENT, RELAY, HOST = sys.argv[1], sys.argv[2], sys.argv[3]
# Where the screen's parts sit in its 1280x720 window once the code is shown: the status text,
# the code, the first viewer card and Stop Host (below no card).
STATUS_Y, CODE_Y, CARD_Y, STOP_Y = 240, 322, 451, 443
GREEN, BLUE = (0x43, 0xA0, 0x47), (0x1E, 0x88, 0xE5)
SHOTS = os.path.join(os.environ.get("VELMORA_BINARY_DIR", tempfile.gettempdir()), "screenshots")


def x(env, *argv):
    r = subprocess.run(list(argv), env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout.decode("utf-8", "replace").strip() if r.returncode == 0 else None


def main_window(env):
    for wid in (x(env, "xdotool", "search", "--name", "^Velmora Remote$") or "").split():
        if "Width: 1280" in (x(env, "xwininfo", "-id", wid) or ""):
            return wid
    return None


def shoot(display, name):
    os.makedirs(SHOTS, exist_ok=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x720", "-i",
                    display + "+0,0", "-frames:v", "1", os.path.join(SHOTS, name + ".png")])


def click(env, wid, dx, dy):
    x(env, "xdotool", "mousemove", "--window", wid, str(dx), str(dy), "click", "1")


def grab(env, display, wid, dx, dy, w, h):
    """The window's pixels from (dx, dy), w by h, as the screen shows them (RGB bytes)."""
    pos = {}
    for line in (x(env, "xwininfo", "-id", wid) or "").splitlines():
        for key in ("Absolute upper-left X", "Absolute upper-left Y"):
            if key in line:
                pos[key[-1]] = int(line.split(":")[1])
    if len(pos) != 2:
        return b""
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % (w, h), "-i",
                        "%s+%d,%d" % (display, pos["X"] + dx, pos["Y"] + dy), "-frames:v", "1", "-f", "rawvideo",
                        "-pix_fmt", "rgb24", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout


def pixel(env, display, wid, dx, dy):
    px = grab(env, display, wid, dx, dy, 1, 1)
    return tuple(px[:3]) if len(px) >= 3 else None


def colours(px):
    return {tuple(px[i:i + 3]) for i in range(0, len(px) - 2, 3)}


def ink(env, display, wid, dy):
    """How many near-black pixels the window's row dy has (text in the screen's dark text colour)."""
    px = grab(env, display, wid, 0, dy, 1280, 1)
    return sum(1 for i in range(0, len(px) - 2, 3) if max(px[i], px[i + 1], px[i + 2]) < 60)


def client_log(state_home):
    return "".join(devstack.log_text(p) for p in sorted(glob.glob(os.path.join(state_home, "VelmoraRemote", "logs",
                                                                               "*-client.log"))))


def main():
    tmp, procs, host_log = devstack.road_work("velmora-hostscreen-")
    viewers = []
    client = None
    try:
        display, url, relay = devstack.start_screen_and_relay(RELAY, procs)
        host, host_env, systemctl, record = devstack.start_service_host(HOST, tmp, display, host_log, procs)

        state = os.path.join(tmp, "state")
        env = client_support.app_env(tmp, display, XDG_STATE_HOME=state, VELMORA_SYSTEMCTL=systemctl)
        client_support.app_settings(tmp, "serverUrl=%s\nalwaysOnEnabled=false\n" % url)  # always-on: availability_test.py
        out = open(os.path.join(tmp, "client.out"), "ab")

        def start_client():
            started = subprocess.Popen([CLIENT, "--host"], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, start_new_session=True)
            procs.append(started)
            return started
        client = start_client()

        check(devstack.wait_for_log(host_log, "Starting WebRTC streaming (host mode) to " + url, 60) is not None,
              "the screen asks the service to host with the relay's URL")
        check(wait(lambda: "Service WebRTC streaming started" in client_log(state), 20), "and it started")
        check(not os.path.exists(record), "an open port needs no systemctl")
        check("Launched velmora-host --worker" not in client_log(state), "and no launch")
        check("tok" not in "".join(l for l in client_log(state).splitlines() if "access_token" in l),
              "no token in the client's log")

        port = devstack.ControlPort.wait(host)
        status = {}

        def code_known():
            status.update(port.ask("GetWebRtcStatus").get("WebRtcStatus", {}))
            return status.get("connection_code")
        code = wait(code_known, 30)
        check(bool(code), "the service has a connection code")
        check(code not in client_log(state), "the code is not in the client's log")
        wid = wait(lambda: main_window(env), 10)
        check(wid is not None, "the window is shown")

        # The code sits under the status; a click copies it without the blanks.
        if wid and code:
            def clipboard():
                return x(env, "xclip", "-o", "-selection", "clipboard")

            # The code's digits (near black) on their row, once a status poll brought them.
            check(wait(lambda: ink(env, display, wid, CODE_Y) >= 20, 10), "the code is shown")
            check(BLUE in colours(grab(env, display, wid, 0, STATUS_Y, 1280, 1)),
                  "the status reads Waiting for connection (blue)")
            shoot(display, "host-road-waiting")
            click(env, wid, 640, CODE_Y)
            copied = wait(lambda: clipboard() == code, 5)
            check(copied and clipboard() == code, "a click copies the bare digits: %r" % clipboard())
            shoot(display, "host-road-copied")

            viewer = devstack.Viewer(url, code, name="Road Viewer")
            viewers.append(viewer)
            check(viewer.wait_for("accepted True", 30) is not None, "the viewer is admitted")
            listed = wait(lambda: port.ask("ListViewers")["Viewers"]["viewers"], 30)
            check(bool(listed), "the host service lists the viewer")
            card = wait(lambda: pixel(env, display, wid, 640, CARD_Y) == (0xFF, 0xFF, 0xFF), 10)
            check(card, "a card shows the viewer within two refreshes")
            shoot(display, "host-road-viewer")
            check(viewer.wait_for("state main connected", 30) is not None, "the viewer's connection is up")
            green = wait(lambda: GREEN in colours(grab(env, display, wid, 0, STATUS_Y, 1280, 1)), 10)
            check(green, "the status reads Connected (green) within a poll")
            shoot(display, "host-road-connected")

            # Kick is the right end of the first card.
            before = len(viewer.lines)
            for y in (CARD_Y, CARD_Y - 10, CARD_Y + 10):
                click(env, wid, 870, y)
                if viewer.wait_for("msg PeerDisconnected", 2, after=before):
                    break
            check(viewer.wait_for("msg PeerDisconnected", 10, after=before) is not None,
                  "Kick makes the relay tell the viewer PeerDisconnected")
            shoot(display, "host-road-kicked")

            # Stop Host: the bottom button.
            offset = os.path.getsize(host_log)
            for y in (STOP_Y, STOP_Y - 10, STOP_Y + 10):
                click(env, wid, 640, y)
                if devstack.wait_for_log(host_log, "Stopping WebRTC streaming", 2, start=offset) is not None:
                    break
            check(devstack.wait_for_log(host_log, "Stopping WebRTC streaming", 10, start=offset) is not None,
                  "Stop Host sends StopWebRtc")
            tokens = devstack.sign_in_device(url, "Road Checker")
            check(wait(lambda: not devstack._request(url + "/api/devices/access/" + code,
                                                     token=tokens["access_token"]).get("is_online", True), 15),
                  "the relay lists the device offline")
            shoot(display, "host-road-stopped")

            # The service hosts always-on (a device registration, whose status has no code): a
            # screen opened then shows that device's access id, the code viewers type.
            reply = port.ask({"StartAlwaysOn": {"signaling_url": url, "access_token": tokens["access_token"],
                                                "refresh_token": tokens["refresh_token"], "device_name": "Always Desk"}})
            check("AlwaysOnStarted" in reply, "the service starts always-on: %r" % reply)
            device = wait(lambda: port.ask("GetWebRtcStatus")["WebRtcStatus"].get("device_id"), 30)
            check(bool(device), "always-on registered a device")
            access_id = devstack._request(url + "/api/devices/" + str(device),
                                          token=tokens["access_token"]).get("access_id", "")
            check(port.ask("GetWebRtcStatus")["WebRtcStatus"].get("connection_code") is None,
                  "an always-on status has no code of its own")
            client.terminate()
            client.wait(10)
            shown = client_log(state)
            client = start_client()
            check(wait(lambda: "Host service is already hosting; reusing it" in client_log(state)[len(shown):], 30),
                  "the screen reuses the always-on hosting")
            wid = wait(lambda: main_window(env), 10)
            check(wid is not None and wait(lambda: ink(env, display, wid, CODE_Y) >= 20, 10),
                  "the always-on host's code is shown")
            shoot(display, "host-road-always-on")
            if wid:
                click(env, wid, 640, CODE_Y)
                check(wait(lambda: clipboard() == access_id, 5),
                      "it is the device's access id: %r, %r" % (clipboard(), access_id))
        port.close()
    except Exception as e:  # a broken step is one failure, with the logs below
        check(False, "the host screen test ran to its end: %r" % e)
    finally:
        if failures and client is not None:
            sys.stdout.write("---- client ----\n%s\n" % client_log(os.path.join(tmp, "state"))[-4000:])
        code = devstack.finish(procs, viewers, host_log, tmp)
    sys.exit(code)

if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
