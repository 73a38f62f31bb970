#!/usr/bin/python3
"""The road in the client: velmora_remote on its own Xvfb (1600x900) signed in at the relay shows
velmora-host's desktop (another Xvfb, 1280x1024, so the picture is letterboxed) and drives it.

  client_road_test.py <velmora_remote> <velmora-relay> <velmora-host>

The runner signs in, and the test types the host's code on its home screen. Checks, from
the runner's screen (ffmpeg x11grab): the host's white window where the fitted picture puts it,
and following a window moved on the host, at once again after the runner stalled for 2 s; that
the pointer over the video puts the host's pointer on the mapped pixel (a point in the bar gives
the edge); that a click, a wheel notch and typed keys reach an xev window on the host's display,
each once; that Caps Lock toggled on the viewer is on at the host; that text an input method
(ibus) composes in the screen's hidden field, Hangul and a dead key's accent, reaches the host
once as the committed text; that a killed host gives the reconnecting overlay and, restarted, the
session reconnects by itself and shows the host's screen as it is now; that the toolbar's
Ctrl+Alt+Del reaches the host; and that "Exit session" goes home while the host drops the viewer.
ROAD_KEEP=1 keeps the temporary folder with the screenshots.
"""
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
import client_support  # noqa: E402
from client_support import grab_grey, mean, screenshot, x  # noqa: E402

CLIENT, RELAY, HOST = sys.argv[1], sys.argv[2], sys.argv[3]
HOST_W, HOST_H = 1280, 1024
VIEW_W, VIEW_H = 1280, 720  # the runner's window
SCALE = min(VIEW_W / HOST_W, VIEW_H / HOST_H)
LEFT = (VIEW_W - HOST_W * SCALE) / 2
TOP = (VIEW_H - HOST_H * SCALE) / 2


def to_view(hx, hy):
    return LEFT + hx * SCALE, TOP + hy * SCALE


def host_rect_on_view(hx, hy, w, h, inset=12):
    ax, ay = to_view(hx, hy)
    bx, by = to_view(hx + w, hy + h)
    return ax + inset, ay + inset, bx - inset, by - inset


class Xev:
    """xev's own window on the host's display; its event lines in a file."""

    def __init__(self, display, tmp, x0, y0, w, h):
        self.path = os.path.join(tmp, "xev.out")
        env = dict(os.environ, DISPLAY=display)
        with open(self.path, "wb") as out:
            self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-geometry", "%dx%d+%d+%d" % (w, h, x0, y0),
                                          "-event", "keyboard", "-event", "button", "-event", "mouse"],
                                         env=env, stdout=out, stderr=subprocess.DEVNULL, start_new_session=True)

    def text(self):
        return devstack.log_text(self.path)

    def count(self, kind, button):
        """Events of that kind ("ButtonPress", "ButtonRelease") for that button."""
        blocks = self.text().split("\n\n")
        return sum(1 for b in blocks if b.lstrip().startswith(kind + " event") and re.search(r"\bbutton %d," % button, b))

    def keys_pressed(self):
        return re.findall(r"KeyPress event.*?keysym 0x[0-9a-f]+, (\w+)\)", self.text(), re.S)


def main():
    tmp, procs, log = devstack.road_work("velmora-client-road-")
    client = None
    try:
        host_display, view_display, pulse_env, url = client_support.start_viewer_screens(RELAY, tmp, procs,
                                                                                         (HOST_W, HOST_H))

        henv = dict(os.environ, DISPLAY=host_display)
        win_w, win_h = 400, 300
        proc, window = devstack.white_window(host_display, win_w, win_h, 40, 40, "road")
        procs.append(proc)
        if not check(bool(window), "the host's test window is on its screen"):
            return
        xev = Xev(host_display, tmp, 760, 600, 400, 300)
        procs.append(xev.proc)
        check(wait(lambda: "MapNotify" in xev.text() or "Expose" in xev.text() or
                   x(henv, "xdotool", "search", "--name", "Event Tester") is not None, 10), "xev is on the host's screen")

        host, env, device = client_support.signed_in_host(HOST, url, tmp, host_display, pulse_env, "road-box", log, procs)

        ime = client_support.InputMethod(tmp, view_display)
        procs.append(ime.proc)
        check(bool(ime.ready), "ibus runs on the runner's display")
        client = devstack.Runner(CLIENT, tmp, view_display, url, pulse_env, env=ime.env)
        cenv = client.env
        check(client.wait_for("[ROUTER] -> / (from splash)", 30), "the runner signs in and shows its home")
        client.connect(device["access_id"])
        if not check(client.wait_for("[RemoteScreen] First remote video frame rendered", 60),
                     "the runner shows the host's first frame"):
            return
        check(client.wait_for("[RemoteScreen] Video size: %dx%d" % (HOST_W, HOST_H), 10),
              "the picture has the host's size")
        wid = wait(lambda: x(cenv, "xdotool", "search", "--onlyvisible", "--name", "^Velmora Remote$"), 10)
        wid = wid.split()[0] if wid else None
        check(wid is not None, "the runner's window is shown")
        geo = x(cenv, "xdotool", "getwindowgeometry", wid) or ""
        m = re.search(r"Position: (\d+),(\d+).*Geometry: (\d+)x(\d+)", geo, re.S)
        ox, oy = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
        check(m is not None and (int(m.group(3)), int(m.group(4))) == (VIEW_W, VIEW_H),
              "the window is %dx%d: %r" % (VIEW_W, VIEW_H, geo))

        # The picture: the white window where the fitted rectangle puts it, black around it, bars black.
        def showing(hx, hy, other):
            def seen():
                g = grab_grey(view_display, 1600, 900)
                if g is None:
                    return False
                a = host_rect_on_view(hx, hy, win_w, win_h)
                b = host_rect_on_view(other[0], other[1], win_w, win_h)
                inside = mean(g, 1600, a[0] + ox, a[1] + oy, a[2] + ox, a[3] + oy)
                away = mean(g, 1600, b[0] + ox, b[1] + oy, b[2] + ox, b[3] + oy)
                bar = mean(g, 1600, ox + 4, oy + 100, ox + LEFT - 4, oy + 600)
                return inside > 200 and away < 40 and bar < 20
            return seen
        shot = screenshot(view_display, 1600, 900, os.path.join(tmp, "viewer-1.png"))
        check(wait(showing(40, 40, (400, 600)), 15), "the runner shows the host's white window at its place")
        subprocess.run(["xdotool", "windowmove", window, "400", "600"], env=henv, check=True)
        # A congested host skips frames until its next key frame (every 20 s): wait past one.
        check(wait(showing(400, 600, (40, 40)), 30), "and follows it when it is moved on the host")
        screenshot(view_display, 1600, 900, os.path.join(tmp, "viewer-2.png"))
        print("screenshots:", shot, flush=True)
        # The runner held still for 2 s: what piled up overflows its decoder's queue, which then
        # waits for a key frame and asks the host for one, so the picture moves on again at once
        # (the host's own key frames are 20 s apart).
        os.kill(client.proc.pid, signal.SIGSTOP)
        time.sleep(2)
        os.kill(client.proc.pid, signal.SIGCONT)
        subprocess.run(["xdotool", "windowmove", window, "40", "40"], env=henv, check=True)
        check(wait(showing(40, 40, (400, 600)), 6), "after a 2 s stall the picture follows the host again at once")
        subprocess.run(["xdotool", "windowmove", window, "400", "600"], env=henv, check=True)
        check(wait(showing(400, 600, (40, 40)), 10), "and goes on following it")

        # Pointer: the view point goes to the mapped host pixel; a point in the bar to the edge.
        def host_pointer():
            out = x(henv, "xdotool", "getmouselocation") or ""
            mm = re.search(r"x:(\d+) y:(\d+)", out)
            return (int(mm.group(1)), int(mm.group(2))) if mm else None

        def pointer_lands(hx, hy):
            vx, vy = (int(v) for v in to_view(hx, hy))
            # The pixel the fitted picture puts under that view point.
            ex, ey = min(int((vx - LEFT) / SCALE), HOST_W - 1), min(int((vy - TOP) / SCALE), HOST_H - 1)
            subprocess.run(["xdotool", "mousemove", str(ox + vx), str(oy + vy)], env=cenv, check=True)
            check(wait(lambda: (lambda p: p is not None and abs(p[0] - ex) <= 1 and abs(p[1] - ey) <= 1)(host_pointer()), 10),
                  "the pointer at view (%d, %d) puts the host's at (%d, %d): %s" % (vx, vy, ex, ey, host_pointer()))

        for hx, hy in ((900, 700), (200, 300), (1000, 750), (1279, 1023)):
            pointer_lands(hx, hy)
        subprocess.run(["xdotool", "mousemove", str(ox + 20), str(oy + 400)], env=cenv, check=True)
        check(wait(lambda: (lambda p: p is not None and p[0] == 0)(host_pointer()), 10),
              "a point in the left bar gives the host's left edge: %s" % (host_pointer(),))

        # A click and one wheel notch over the xev window: one button 1 and one button 5.
        vx, vy = to_view(960, 750)
        subprocess.run(["xdotool", "mousemove", str(int(ox + vx)), str(int(oy + vy))], env=cenv, check=True)
        wait(lambda: (lambda p: p is not None and abs(p[0] - 960) <= 2)(host_pointer()), 10)
        subprocess.run(["xdotool", "click", "1"], env=cenv, check=True)
        check(wait(lambda: xev.count("ButtonRelease", 1) >= 1, 10), "the click reaches the host")
        subprocess.run(["xdotool", "click", "5"], env=cenv, check=True)
        check(wait(lambda: xev.count("ButtonRelease", 5) >= 1, 10), "the wheel notch reaches the host")
        time.sleep(1)  # nothing more may come: a second of quiet before the counts
        presses = [xev.count("ButtonPress", b) for b in (1, 4, 5)]
        check(presses == [1, 0, 1], "one button 1 and one button 5 (presses of 1, 4, 5: %s)" % presses)

        # Keys: the runner's hook takes them from the focused window; each reaches the host once.
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=cenv)
        check(devstack.wait_for_log(log, "Input data channel opened", 5) is not None, "the input channel is open")
        before = len(xev.keys_pressed())
        subprocess.run(["xdotool", "type", "--delay", "60", "velmora"], env=cenv, check=True)
        check(wait(lambda: "".join(xev.keys_pressed()[before:]) == "velmora", 10),
              "typed keys reach the host once each: %r" % ("".join(xev.keys_pressed()[before:]),))

        # Caps Lock toggled on the viewer is on at the host too.
        def caps(e):
            out = x(e, "xset", "q") or ""
            mm = re.search(r"Caps Lock:\s+(on|off)", out)
            return mm.group(1) if mm else None
        check(caps(henv) == "off" and caps(cenv) == "off", "Caps Lock is off on both sides at first")
        subprocess.run(["xdotool", "key", "Caps_Lock"], env=cenv, check=True)
        check(wait(lambda: caps(cenv) == "on", 5), "Caps Lock is on at the viewer")
        check(wait(lambda: caps(henv) == "on", 5), "and at the host: %s" % caps(henv))
        time.sleep(1)  # the lock re-check and the 500 ms poll must not toggle it back
        check(caps(henv) == "on", "and stays on there")
        subprocess.run(["xdotool", "key", "Caps_Lock"], env=cenv, check=True)
        check(wait(lambda: caps(henv) == "off", 5), "toggled off again, the host follows")

        # Composed text: the input method writes into the screen's hidden field, which sends the
        # composition as it goes and corrects it on commit; a field on the host ends up holding
        # the committed text once. The hook's grab takes every key the keyboard gives, XTest's
        # too, so the keys go to the window itself (sent events), where the input method reads them.
        def composes(engine, keys, want):
            check(ime.use(engine), "the input method composes with %s" % engine)
            mark = len(xev.text())
            client_support.send_keys(view_display, wid, keys)
            got = lambda: client_support.typed_text(xev.text()[mark:])  # noqa: E731
            check(wait(lambda: got() == want, 10), "%s composes %r at the host: %r" % (engine, want, got()))
            time.sleep(1)  # nothing more may come
            check(got() == want, "and nothing more: %r" % got())
        # Hangul two-set: Shift+Space turns Hangul on, g k s = 한, r m f = 글; off again commits it.
        composes("hangul", ["shift+space", "g", "k", "s", "r", "m", "f", "shift+space"], "한글")
        # The apostrophe key as the accent dead key, as in US international.
        subprocess.run(["xmodmap", "-e", "keycode 48 = dead_acute quotedbl"], env=cenv, check=True)
        composes("xkb:us:intl:eng", ["c", "a", "f", "dead_acute", "e"], "café")

        # The host restarts: the session reconnects by itself and shows the new picture.
        devstack.stop(host)
        procs.remove(host)

        def overlay_shown():
            g = grab_grey(view_display, 1600, 900)
            if g is None:
                return False
            a = host_rect_on_view(400, 600, win_w, win_h)
            return mean(g, 1600, a[0] + ox, a[1] + oy, a[2] + ox, a[3] + oy) < 60
        check(wait(overlay_shown, 30), "the picture gives way to the reconnecting overlay")
        screenshot(view_display, 1600, 900, os.path.join(tmp, "viewer-reconnecting.png"))
        subprocess.run(["xdotool", "windowmove", window, "40", "40"], env=henv, check=True)
        mark = os.path.getsize(log)
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        check(devstack.wait_for_log(log, "WebRTC peer connected", 40, mark) is not None,
              "after a host restart the runner connects again")
        check(wait(showing(40, 40, (400, 600)), 30), "and shows the host's screen as it is now")
        screenshot(view_display, 1600, 900, os.path.join(tmp, "viewer-reconnected.png"))
        pointer_lands(300, 200)

        # Exit session: home at once, the host drops the viewer.
        mark = os.path.getsize(log)
        subprocess.run(["xdotool", "mousemove", str(ox + 24), str(oy + 24), "click", "1"], env=cenv, check=True)
        time.sleep(0.5)  # the toolbar slides in over 200 ms
        screenshot(view_display, 1600, 900, os.path.join(tmp, "viewer-toolbar.png"))
        # Ctrl+Alt+Del (host) reaches the host at once (no service here acts on it).
        subprocess.run(["xdotool", "mousemove", str(ox + 170), str(oy + 24), "click", "1"], env=cenv, check=True)
        check(devstack.wait_for_log(log, "SAS request from viewer", 10, mark) is not None,
              "the toolbar's Ctrl+Alt+Del reaches the host")
        subprocess.run(["xdotool", "mousemove", str(ox + 314), str(oy + 24), "click", "1"], env=cenv, check=True)
        check(devstack.wait_for_log(log, "Peer disconnected via signaling", 10, mark) is not None,
              "Exit session disconnects the session")
        check(devstack.wait_for_log(log, "Last WebRTC/GameStream consumer left", 30, mark) is not None,
              "the host drops the viewer")

        check(wait(lambda: client_support.home_shown(view_display, 1600, 900, ox, oy), 10),
              "the window shows the light home page again")
        screenshot(view_display, 1600, 900, os.path.join(tmp, "viewer-home.png"))
        check(client.proc.poll() is None, "the runner keeps running")
    finally:
        # An exception on its way out is a failure there, which this exit keeps.
        sys.exit(client_support.finish(client, procs, log, tmp))


if __name__ == "__main__":
    main()
