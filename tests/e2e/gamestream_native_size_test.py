#!/usr/bin/python3
""""Native" GameStream in the app at the host's own desktop size.

  gamestream_native_size_test.py <velmora_remote> <velmora-relay> <velmora-host>

For host desktops (Xvfb) of 1280x720, 1920x1080 and 2560x1440 in turn, velmora-host run starts
GameStream and hosts through the relay on TLS; the runner, with its default resolution
"Native", connects over GameStream. Checks: the launch asks for the desktop's size and the host
captures at it (no exact-output failure), the picture has that size, the view matches the host's
display, and leaving ends the host's session. As root it runs in a network namespace of its own
(the GameStream ports are fixed).
"""
import os
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
sys.path.insert(0, HERE)
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
import client_support  # noqa: E402
from gamestream_app_road_test import thumb_difference, thumbnail  # noqa: E402  (it reads the same argv)

CLIENT, RELAY, HOST = sys.argv[1], sys.argv[2], sys.argv[3]
SIZES = ((1280, 720), (1920, 1080), (2560, 1440))
VIEW_W, VIEW_H = 1280, 720  # the runner's window; each size is 16:9, so the picture fills it
COMMITTED = "GameStream connection established after native first-frame decode"


def one_size(client, url, pulse_env, tmp, w, h):
    """A host on a w x h desktop, reached with "Native"; then left. False when it cannot go on."""
    print("-- a %dx%d host desktop" % (w, h), flush=True)
    work = os.path.join(tmp, "%dx%d" % (w, h))
    os.makedirs(work)
    procs = []
    port = None
    log = os.path.join(work, "host.log")
    try:
        display, xvfb = devstack.start_xvfb(w, h)
        procs.append(xvfb)
        proc, window = devstack.white_window(display, w // 3, h // 3, w // 10, h // 10, "native")
        procs.append(proc)
        if not check(bool(window), "the host's test window is on its screen"):
            return False
        env = devstack.host_env(os.path.join(work, "programdata"), work, display, pulse_env)
        env["VELMORA_OUTBOUND_PROBE_ADDRESS"] = "10.77.0.2"  # the veth end the namespace has
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        port = devstack.ControlPort.wait(host)
        device = client_support.gamestream_host_at_relay(port, url, "gs-native-%d" % w, log)
        if device is None:
            return False

        commits = client.text().count(COMMITTED)
        client.connect(device["access_id"])
        if not check(wait(lambda: client.text().count(COMMITTED) > commits, 60),
                     "the app commits GameStream on the %dx%d desktop" % (w, h)):
            return False
        check("Native GameStream resolution %dx%d (the host's desktop)" % (w, h) in client.text(),
              "the app asks for the host's own size")
        host_log = devstack.log_text(log)
        check("Exact GameStream output requested" not in host_log, "the host captures at the launched size")
        check(client.wait_for("[RemoteScreen] GameStream video size: %dx%d" % (w, h), 10),
              "the picture has the host's size")
        found = client.window()
        if not check(found is not None, "the runner's window is shown"):
            return False
        wid, ox, oy = found

        def difference():
            view = thumbnail(client.env["DISPLAY"], VIEW_W, VIEW_H, ox, oy)
            want = thumbnail(display, w, h)
            return None if view is None or want is None else thumb_difference(view, want)
        seen = {"d": None}
        check(wait(lambda: seen.update(d=difference()) or (seen["d"] is not None and seen["d"] < 12), 30),
              "the view matches the host's display: difference %s" % seen["d"])
        client_support.screenshot(client.env["DISPLAY"], 1600, 900, os.path.join(work, "view.png"))

        # Exit session: home, and the host's GameStream session ends.
        client.click(ox + 24, oy + 24)
        wait(lambda: False, 0.6)  # the toolbar slides in over 200 ms
        client.click(ox + 314, oy + 24)
        check(wait(lambda: port.ask("GetGameStreamStatus").get("GameStreamStatus", {}).get("active_session") is None,
                   15), "leaving ends the host's GameStream session")
        return check(wait(lambda: client_support.home_shown(client.env["DISPLAY"], 1600, 900, ox, oy), 15),
                     "the window shows the home page again")
    finally:
        if port is not None:
            port.close()
        for p in reversed(procs):
            devstack.stop(p)
        if devstack.failures:
            sys.stdout.write("---- host %dx%d ----\n%s\n" % (w, h, devstack.log_text(log)[-6000:]))


def main():
    tmp, procs, _ = devstack.road_work("velmora-gs-native-", "VELMORA_GSNATIVE_NETNS")
    client = None
    try:
        url, _ = devstack.start_tls_relay(RELAY, tmp, procs)
        view_display, pulse_env = devstack.start_screen_and_sound(tmp, procs, 1600, 900)
        # The default resolution is "Native": no setting names one.
        client = devstack.Runner(CLIENT, os.path.join(tmp, "runner"), view_display, url, pulse_env,
                                 settings={"gameStreamEnabled": "true", "streamFps": "30"})
        check(client.wait_for("[ROUTER] -> / (from splash)", 30), "the runner signs in over TLS and shows its home")
        for w, h in SIZES:
            if not one_size(client, url, pulse_env, tmp, w, h):
                break
    except Exception:
        traceback.print_exc()
        raise
    finally:
        # An exception on its way out is a failure there, which this exit keeps.
        sys.exit(client_support.finish(client, procs, os.path.join(tmp, "none.log"), tmp))


if __name__ == "__main__":
    main()
