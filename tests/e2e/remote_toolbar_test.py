#!/usr/bin/python3
"""The remote screen's toolbar and overlays as a user meets them: velmora_remote on its own Xvfb
(1600x900) signed in at the relay, connected by code to velmora-host run on a 1920x1080 Xvfb.

  remote_toolbar_test.py <velmora_remote> <velmora-relay> <velmora-host>

Checks: the display stays awake while the session shows (the screen saver's timeout is 0) and
not after; Quality Settings -> 720p -> Apply makes the decoded pictures 1280x720 and shows the
message bar; Fullscreen fills the screen and its second press gives the window back; Restart host
PC -> Restart makes the host write its restart marker into its runtime folder, where nothing acts
on it; a killed host gives "Reconnecting..." and, after the last attempt, the error with
"오류 내용 복사" (the message is then on the clipboard, read with xclip) and a tap on the overlay
retries, reaching the restarted host; the window's close runs the exit once (home, the host drops
the viewer, the program keeps running). Screenshots go to the build's screenshots folder.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devstack  # noqa: E402
from devstack import check, failures, wait  # noqa: E402
from client_support import (Client, close_window, connect_by_code, grab_grey, main_window, mean,  # noqa: E402
                            runner_env, screenshot, window_size, x)

CLIENT, RELAY, HOST = sys.argv[1], sys.argv[2], sys.argv[3]
SCREEN_W, SCREEN_H = 1600, 900
SHOTS = os.path.join(os.environ.get("VELMORA_BINARY_DIR", tempfile.gettempdir()), "screenshots", "remote_toolbar")
# Window positions of the controls (a 1280x720 window): the corner button, the toolbar's buttons,
# the settings sheet's entry, and in the quality dialog the 720p tile and Apply; the restart
# confirmation's Restart; the overlay's copy button.
CORNER = (24, 24)
SETTINGS, FULLSCREEN, RESTART = (74, 24), (122, 24), (218, 24)
SHEET_ENTRY = (85, 688)
PRESET_720P, APPLY = (441, 214), (879, 677)
RESTART_CONFIRM = (959, 428)
COPY_ERROR = (640, 398)


def saver_timeout(env):
    m = re.search(r"timeout:\s+(\d+)", x(env, "xset", "q") or "")
    return int(m.group(1)) if m else None


def main():
    rc = devstack.rerun_in_own_netns([sys.executable, os.path.abspath(__file__), CLIENT, RELAY, HOST],
                                     "VELMORA_ROAD_NETNS")
    if rc is not None:
        sys.exit(rc)
    tmp = tempfile.mkdtemp(prefix="velmora-remote-toolbar-")
    os.chmod(tmp, 0o755)
    os.makedirs(SHOTS, exist_ok=True)
    procs = []
    client = None
    log = os.path.join(tmp, "host.log")
    try:
        host_display, host_xvfb = devstack.start_xvfb(1920, 1080)
        procs.append(host_xvfb)
        view_display, view_xvfb = devstack.start_xvfb(SCREEN_W, SCREEN_H)
        procs.append(view_xvfb)
        pulse_env, pulse = devstack.start_pulse(tmp)
        procs.append(pulse)
        url, relay = devstack.start_relay(RELAY)
        procs.append(relay)
        env, tokens, _ = devstack.signed_in_host_env(HOST, url, tmp, host_display, pulse_env, "toolbar-box")
        proc, _ = devstack.white_window(host_display, 400, 300, 40, 40, "toolbar")
        procs.append(proc)
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        device = devstack.host_device(url, tokens["access_token"], log)

        cenv = runner_env(CLIENT, tmp, view_display, url, pulse_env)
        saver_before = saver_timeout(cenv)
        client = Client(cenv, tmp, [])
        check(client.wait_for("[ROUTER] -> / (from splash)", 30), "the runner signs in and shows its home")
        connect_by_code(cenv, device["access_id"])
        if not check(client.wait_for("[RemoteScreen] Video size: 1920x1080", 60), "the runner shows 1920x1080 pictures"):
            return
        wid, (ox, oy) = main_window(cenv)

        def click(pos):
            subprocess.run(["xdotool", "mousemove", str(ox + pos[0]), str(oy + pos[1]), "click", "1"], env=cenv,
                           check=True)

        def shot(name):
            return screenshot(view_display, SCREEN_W, SCREEN_H, os.path.join(SHOTS, name + ".png"))

        # Keep-awake: the screen saver is off while the session shows.
        check(saver_before not in (None, 0), "the viewer's screen saver has a timeout at first: %s" % saver_before)
        check(wait(lambda: saver_timeout(cenv) == 0, 10), "the display stays awake during the session")

        # Quality Settings -> 720p -> Apply: the pictures become 1280x720, the bar says so.
        click(CORNER)
        click(SETTINGS)
        check(wait(lambda: shot("settings-sheet"), 5), "the settings sheet is shown")
        click(SHEET_ENTRY)
        check(wait(lambda: shot("quality-dialog"), 5), "the quality dialog is shown")
        click(PRESET_720P)
        mark = os.path.getsize(log)
        click(APPLY)

        def bar_shown():
            g = grab_grey(view_display, SCREEN_W, SCREEN_H)
            return g is not None and mean(g, SCREEN_W, ox + 20, oy + 680, ox + 1260, oy + 700) > 30
        check(wait(bar_shown, 2), "the message bar is shown")
        shot("quality-applied")
        check(devstack.wait_for_log(log, "Quality settings received: 10000kbps, 60fps", 10, mark) is not None,
              "the host hears the quality request")
        check(client.wait_for("[RemoteScreen] Video size: 1280x720", 30), "the decoded pictures become 1280x720")
        shot("quality-720p")

        # Fullscreen and back: the window asks the window manager (the root window's
        # _NET_WM_STATE message; Xvfb has no manager to act on it) and the button's icon follows.
        wm_path = os.path.join(tmp, "root.xev")
        with open(wm_path, "wb") as out:
            root_events = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"], env=cenv,
                                           stdout=out, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(root_events)

        def wm_requests():
            return devstack.log_text(wm_path).count("(_NET_WM_STATE)")

        def button_grey():
            g = grab_grey(view_display, SCREEN_W, SCREEN_H)
            return g and [g[(oy + y) * SCREEN_W + ox + xx] for y in range(12, 36) for xx in range(110, 134)]
        wait(lambda: os.path.getsize(wm_path) > 0 or root_events.poll() is not None, 2)
        windowed_icon = button_grey()
        click(FULLSCREEN)
        check(wait(lambda: wm_requests() == 1, 10), "Fullscreen asks for the full screen")
        check(wait(lambda: button_grey() != windowed_icon, 5), "and the button shows Exit fullscreen")
        shot("fullscreen")
        click(FULLSCREEN)
        check(wait(lambda: wm_requests() == 2, 10), "Exit fullscreen asks for the window back")
        check(wait(lambda: button_grey() == windowed_icon, 5), "and the button shows Fullscreen again")
        check(window_size(cenv, wid) == (1280, 720), "the window keeps its size")

        # Restart host PC -> Restart: the marker in the host's runtime folder, left alone there.
        mark = os.path.getsize(log)
        click(RESTART)
        check(wait(lambda: shot("restart-dialog"), 5), "the restart confirmation is shown")
        click(RESTART_CONFIRM)
        marker = os.path.join(env["VELMORA_RUNTIME_DIR"], "restart.request")
        check(devstack.wait_for_log(log, "restart requested (marker written)", 10, mark) is not None,
              "Restart reaches the host, which writes its marker")
        check(os.path.isfile(marker), "the marker is in the host's runtime folder: %s" % marker)
        check("shutdown -r now" not in devstack.log_text(log, mark), "and nothing runs shutdown")

        # The host goes away: reconnecting, then the error with its copy button; a tap retries.
        devstack.stop(host)
        procs.remove(host)
        check(client.wait_for("Reconnect attempt 1/", 30), "a killed host starts the reconnect")
        shot("reconnecting")
        check(client.wait_for("Reconnect attempt 6/6", 120), "every attempt is made")

        def overlay_error():
            # Where the host's white window was: under the nearly opaque layer now.
            g = grab_grey(view_display, SCREEN_W, SCREEN_H)
            return g is not None and mean(g, SCREEN_W, ox + 60, oy + 60, ox + 280, oy + 200) < 80
        check(wait(overlay_error, 30), "the overlay covers the picture")
        copied = lambda: x(cenv, "xclip", "-o", "-selection", "clipboard")  # noqa: E731
        shot("error")
        click(COPY_ERROR)
        check(wait(lambda: copied() == "Reconnection failed — tap to try again", 10),
              "오류 내용 복사 puts the message on the clipboard: %r" % (copied(),))
        shot("error-copied")
        mark = os.path.getsize(log)
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        check(devstack.wait_for_log(log, "Device registered with server", 40, mark) is not None, "the host is back")
        attempts = client.text().count("Reconnect attempt 1/")
        click((200, 600))
        check(wait(lambda: client.text().count("Reconnect attempt 1/") > attempts, 15), "a tap on the error retries")
        check(devstack.wait_for_log(log, "WebRTC peer connected", 60, mark) is not None, "and reaches the host again")

        # The window's close: the exit runs once; home, the viewer dropped, the program still there.
        mark = os.path.getsize(log)
        close_window(view_display, wid)
        check(devstack.wait_for_log(log, "Last WebRTC/GameStream consumer left", 30, mark) is not None,
              "closing the window ends the session")

        def home_shown():
            g = grab_grey(view_display, SCREEN_W, SCREEN_H)
            return g is not None and mean(g, SCREEN_W, ox + 600, oy + 300, ox + 700, oy + 400) > 200
        check(wait(home_shown, 10), "the window shows the home page")
        check(devstack.log_text(log, mark).count("Peer disconnected via signaling") == 1, "the exit ran once")
        check(client.proc.poll() is None, "the runner keeps running")
        check(wait(lambda: saver_timeout(cenv) == saver_before, 10), "the screen saver has its timeout again")
        shot("home")
    except Exception as e:
        check(False, "the road ran to its end: %r" % e)
    finally:
        if client is not None:
            devstack.stop(client.proc)
            if failures:
                sys.stdout.write("---- client ----\n" + client.text()[-12000:] + "\n")
        code = devstack.finish(procs, [], log, tmp)
    sys.exit(code)


if __name__ == "__main__":
    main()
