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
from devstack import check, wait  # noqa: E402
import client_support  # noqa: E402
from client_support import close_window, grab_grey, grab_rgb, mean, screenshot, window_size, x  # noqa: E402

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
RESTART_CONFIRM = (832, 420)
COPY_ERROR = (640, 415)


def saver_timeout(env):
    m = re.search(r"timeout:\s+(\d+)", x(env, "xset", "q") or "")
    return int(m.group(1)) if m else None


def main():
    tmp, procs, log = devstack.road_work("velmora-remote-toolbar-")
    os.makedirs(SHOTS, exist_ok=True)
    client = None
    try:
        host_display, view_display, pulse_env, url = client_support.start_viewer_screens(
            RELAY, tmp, procs, (1920, 1080), (SCREEN_W, SCREEN_H))
        proc, _ = devstack.white_window(host_display, 400, 300, 40, 40, "toolbar")
        procs.append(proc)
        # The runtime folder is made as the service makes it (root's, 0700): devstack.host_env.
        host, env, device = client_support.signed_in_host(HOST, url, tmp, host_display, pulse_env, "toolbar-box", log,
                                                          procs)

        saver_before = saver_timeout(dict(os.environ, DISPLAY=view_display))
        client = devstack.Runner(CLIENT, tmp, view_display, url, pulse_env)
        cenv = client.env
        check(client.wait_for("[ROUTER] -> / (from splash)", 30), "the runner signs in and shows its home")
        client.connect(device["access_id"])
        if not check(client.wait_for("[RemoteScreen] Video size: 1920x1080", 60), "the runner shows 1920x1080 pictures"):
            return
        wid, ox, oy = client.window()

        def click(pos):
            subprocess.run(["xdotool", "mousemove", str(ox + pos[0]), str(oy + pos[1]), "click", "1"], env=cenv,
                           check=True)

        def shot(name):
            return screenshot(view_display, SCREEN_W, SCREEN_H, os.path.join(SHOTS, name + ".png"))

        def settled(x0, y0, x1, y1, least=0, most=255):
            return client_support.settled(view_display, SCREEN_W, SCREEN_H, ox, oy, (x0, y0, x1, y1), least, most)

        # Keep-awake: the screen saver is off while the session shows.
        check(saver_before not in (None, 0), "the viewer's screen saver has a timeout at first: %s" % saver_before)
        check(wait(lambda: saver_timeout(cenv) == 0, 10), "the display stays awake during the session")

        # Quality Settings -> 720p -> Apply: the pictures become 1280x720, the bar says so.
        click(CORNER)
        # The toolbar in place: its dark bar over the host's white window under the buttons.
        check(settled(52, 6, 96, 42, 0, 140), "the toolbar slides in")
        click(SETTINGS)
        check(settled(300, 676, 1200, 700, 200), "the settings sheet is shown")
        shot("settings-sheet")
        click(SHEET_ENTRY)
        check(settled(600, 25, 900, 45, 230), "the quality dialog is shown")
        shot("quality-dialog")
        click(PRESET_720P)
        mark = os.path.getsize(log)
        click(APPLY)

        def bar_shown():
            g = grab_grey(view_display, SCREEN_W, SCREEN_H)
            return g is not None and mean(g, SCREEN_W, ox + 20, oy + 680, ox + 1260, oy + 700) > 30
        check(wait(bar_shown, 10), "the message bar is shown")
        shot("quality-applied")
        check(devstack.wait_for_log(log, "Quality settings received: 10000kbps, 60fps", 10, mark) is not None,
              "the host hears the quality request")
        check(client.wait_for("[RemoteScreen] Video size: 1280x720", 30), "the decoded pictures become 1280x720")
        shot("quality-720p")

        # Fullscreen and back: the button shows "Exit fullscreen" and then "Fullscreen" again. (Xvfb
        # has no window manager to act on the window's full-screen request, so its size stays.)
        def button_icon():
            subprocess.run(["xdotool", "mousemove", str(ox + 640), str(oy + 600)], env=cenv, check=True)
            g = grab_grey(view_display, SCREEN_W, SCREEN_H)
            return g and bytes(g[(oy + y) * SCREEN_W + ox + xx] for y in range(12, 36) for xx in range(110, 134))

        def icon_settles(changed_from=None, same_as=None):
            seen = []

            def look():
                seen.append(button_icon())
                stable = len(seen) > 1 and seen[-1] == seen[-2]
                return stable and (changed_from is None or seen[-1] != changed_from) and \
                    (same_as is None or seen[-1] == same_as)
            return wait(look, 10) and seen[-1]
        windowed_icon = icon_settles()
        click(FULLSCREEN)
        check(bool(icon_settles(changed_from=windowed_icon)), "Fullscreen turns the button into Exit fullscreen")
        shot("fullscreen")
        click(FULLSCREEN)
        check(bool(icon_settles(same_as=windowed_icon)), "Exit fullscreen turns it back")
        check(window_size(cenv, wid) == (1280, 720), "the window keeps its size")

        # Restart host PC -> Restart: the marker in the host's runtime folder, left alone there.
        mark = os.path.getsize(log)
        click(RESTART)
        check(settled(600, 290, 860, 320, 230), "the restart confirmation is shown")
        shot("restart-dialog")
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
            # The error's red icon in the middle of the layer (the reconnecting spinner is orange).
            g = grab_rgb(view_display, SCREEN_W, SCREEN_H)
            if g is None:
                return False
            for yy in range(oy + 250, oy + 360, 2):
                for xx in range(ox + 600, ox + 680, 2):
                    r, gg, b = g[(yy * SCREEN_W + xx) * 3:(yy * SCREEN_W + xx) * 3 + 3]
                    if r > 180 and gg < 100 and b < 100:
                        return True
            return False
        check(wait(overlay_error, 30), "the overlay shows the error")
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
        # The session streams before the window closes: closed sooner, it ends before any capture
        # starts, and no consumer is left to go.
        check(devstack.wait_for_log(log, "Capture consumer connected", 30, mark) is not None, "and streams again")

        # The window's close: the exit runs once; home, the viewer dropped, the program still there.
        mark = os.path.getsize(log)
        close_window(view_display, wid)
        check(devstack.wait_for_log(log, "Last WebRTC/GameStream consumer left", 30, mark) is not None,
              "closing the window ends the session")

        check(wait(lambda: client_support.home_shown(view_display, SCREEN_W, SCREEN_H, ox, oy), 10),
              "the window shows the home page")
        check(devstack.log_text(log, mark).count("Peer disconnected via signaling") == 1, "the exit ran once")
        check(client.proc.poll() is None, "the runner keeps running")
        check(wait(lambda: saver_timeout(cenv) == saver_before, 10), "the screen saver has its timeout again")
        shot("home")
    finally:
        # An exception on its way out is a failure there, which this exit keeps.
        sys.exit(client_support.finish(client, procs, log, tmp))


if __name__ == "__main__":
    main()
