#!/usr/bin/python3
"""Quality Settings on the GameStream route, as a user meets them.

  gamestream_quality_test.py <velmora_remote> <velmora-relay> <velmora-host>

velmora-host run (Xvfb 1920x1080) starts GameStream and hosts through the relay on TLS; the
runner connects over GameStream at the host's size. Checks: the quality dialog names the host's
encoder once the stream runs (not "detecting host encoder..." for the whole session); 720p and
Apply send the frame rate and bitrate to the host at once and say that the resolution takes
effect at the next connection; connecting again streams at 1280x720. As root it runs in a
network namespace of its own (the GameStream ports are fixed). Screenshots go to the build's
screenshots folder.
"""
import os
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
sys.path.insert(0, HERE)
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
import client_support  # noqa: E402
from client_support import screenshot  # noqa: E402

CLIENT, RELAY, HOST = sys.argv[1], sys.argv[2], sys.argv[3]
HOST_W, HOST_H = 1920, 1080
SCREEN_W, SCREEN_H = 1600, 900
SHOTS = os.path.join(os.environ.get("VELMORA_BINARY_DIR", tempfile.gettempdir()), "screenshots", "gamestream_quality")
COMMITTED = "GameStream connection established after native first-frame decode"
# Window positions (a 1280x720 window): the corner button, the toolbar's settings and exit, the
# settings sheet's entry, and in the quality dialog the 720p tile (below the resolution's note) and Apply.
CORNER, SETTINGS, EXIT = (24, 24), (74, 24), (314, 24)
SHEET_ENTRY = (85, 688)
PRESET_720P, APPLY = (441, 241), (879, 677)  # under the note "Applies on the next connect"


def main():
    tmp, procs, log = devstack.road_work("velmora-gs-quality-", "VELMORA_GSQUALITY_NETNS")
    os.makedirs(SHOTS, exist_ok=True)
    client = port = None
    try:
        url, _ = devstack.start_tls_relay(RELAY, tmp, procs)
        host_display, host_xvfb = devstack.start_xvfb(HOST_W, HOST_H)
        procs.append(host_xvfb)
        view_display, pulse_env = devstack.start_screen_and_sound(tmp, procs, SCREEN_W, SCREEN_H)
        proc, _ = devstack.white_window(host_display, 500, 300, 60, 60, "quality")
        procs.append(proc)
        env = devstack.host_env(os.path.join(tmp, "programdata"), tmp, host_display, pulse_env)
        env["VELMORA_OUTBOUND_PROBE_ADDRESS"] = "10.77.0.2"  # the veth end the namespace has
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        port = devstack.ControlPort.wait(host)
        if devstack.start_gamestream(port, "gs-quality") is None:
            return
        tokens = devstack.sign_in_device(url, "gs-quality")
        reply = port.ask({"StartWebRtc": {"signaling_url": url, "access_token": tokens["access_token"],
                                          "device_name": "gs-quality"}})
        check(reply == "WebRtcStarted", "the host hosts through the relay: %s" % reply)
        status = wait(lambda: (lambda st: st if st.get("connection_code") else None)(
            port.ask("GetWebRtcStatus").get("WebRtcStatus", {})), 30)
        if not check(bool(status), "the host is online at the relay: %s" % status):
            return
        device = devstack.host_device(url, tokens["access_token"], log, device_id=status["device_id"])

        client = devstack.Runner(CLIENT, os.path.join(tmp, "runner"), view_display, url, pulse_env,
                                 settings={"gameStreamEnabled": "true", "streamFps": "30"})
        check(client.wait_for("[ROUTER] -> / (from splash)", 30), "the runner signs in over TLS and shows its home")
        client.connect(device["access_id"])
        if not check(client.wait_for(COMMITTED, 90), "the app commits GameStream"):
            return
        check(client.wait_for("[RemoteScreen] GameStream video size: %dx%d" % (HOST_W, HOST_H), 10),
              "the picture has the host's size")
        found = client.window()
        if not check(found is not None, "the runner's window is shown"):
            return
        _, ox, oy = found

        def click(pos):
            client.click(ox + pos[0], oy + pos[1])

        def shot(name):
            return screenshot(view_display, SCREEN_W, SCREEN_H, os.path.join(SHOTS, name + ".png"))

        def settled(x0, y0, x1, y1, least=0, most=255):
            return client_support.settled(view_display, SCREEN_W, SCREEN_H, ox, oy, (x0, y0, x1, y1), least, most)

        check(client.wait_for("[ConnectionManager] Host encoder: libx264", 20), "the app learns the host's encoder: %s" %
              [l for l in client.text().splitlines() if "encoder" in l.lower()][-3:])
        click(CORNER)
        check(settled(52, 6, 96, 42, 0, 140), "the toolbar slides in")
        click(SETTINGS)
        check(settled(300, 676, 1200, 700, 200), "the settings sheet is shown")
        click(SHEET_ENTRY)
        check(settled(600, 25, 900, 45, 230), "the quality dialog is shown")
        shot("quality-dialog")  # its Encoding line names libx264 (SW)
        click(PRESET_720P)
        mark = os.path.getsize(log)
        click(APPLY)
        applied = "Quality settings applied: 720p, 10 Mbps, 30 FPS (resolution on next reconnect)"
        check(client.wait_for("[QualitySettings] " + applied, 10), "the bar says the resolution waits for the next "
              "connection")
        shot("quality-applied")
        check(devstack.wait_for_log(log, "GameStream shared encoder quality (session request): 10000 kbps", 10, mark)
              is not None, "the host applies the bitrate and frame rate at once")

        # Leave (the toolbar is still out), and connect again: 720p now.
        wait(lambda: False, 2.5)  # the bar goes after 2 s
        left = os.path.getsize(log)
        click(EXIT)
        check(wait(lambda: client_support.home_shown(view_display, SCREEN_W, SCREEN_H, ox, oy), 15),
              "leaving shows the home page")
        # A launch while the host still takes its capture down is refused, and the app then takes
        # WebRTC: the next connection waits for that stop.
        check(devstack.wait_capture_stopped(log, 30, left), "the host stops its capture")
        commits = client.text().count(COMMITTED)
        client.connect(device["access_id"])
        check(wait(lambda: client.text().count(COMMITTED) > commits, 60), "the app connects again over GameStream")
        check(client.wait_for("[RemoteScreen] GameStream video size: 1280x720", 15),
              "the next connection streams at 720p")
        shot("quality-720p-next")
    except Exception:
        traceback.print_exc()
        raise
    finally:
        if port is not None:
            port.close()
        sys.exit(client_support.finish(client, procs, log, tmp))


if __name__ == "__main__":
    main()
