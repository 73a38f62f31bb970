#!/usr/bin/python3
"""The remote screen's "Connecting..." overlay against a host slow to answer: in the test's own
network namespace an nftables rule drops UDP, so signaling (TCP, through the relay) goes on while
the host's ICE checks go unanswered; the runner (its own Xvfb) connects and shows the connecting
overlay; the rule removed, ICE completes and the overlay gives way to the host's picture. Then,
with openbox managing the viewer's screen, the toolbar's Fullscreen fills the screen and Exit
fullscreen gives the window its size back.

  remote_connecting_test.py <velmora_remote> <velmora-relay> <velmora-host>

ROAD_KEEP=1 keeps the temporary folder with the screenshots.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
import client_support  # noqa: E402
from client_support import grab_grey, mean, screenshot  # noqa: E402

CLIENT, RELAY, HOST = sys.argv[1], sys.argv[2], sys.argv[3]
HOST_W, HOST_H = 1280, 720
SCREEN_W, SCREEN_H = 1600, 900
VIEW_W, VIEW_H = 1280, 720  # the runner's window


TABLE = "velmora_connecting_hold"
HOLD = [["add", "table", "inet", TABLE],
        ["add", "chain", "inet", TABLE, "in", "{ type filter hook input priority -10 ; }"],
        ["add", "rule", "inet", TABLE, "in", "meta l4proto udp drop"]]


def nft(commands):
    """Runs nft commands (one list, or a list of them); whether all succeeded."""
    for c in commands if isinstance(commands[0], list) else [commands]:
        if subprocess.run(["nft"] + c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            return False
    return True


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root for a network namespace and nftables")
        sys.exit(0)
    devstack.rerun_alone("VELMORA_CONNECTING_NETNS")
    if not os.environ.get("VELMORA_CONNECTING_NETNS"):
        print("SKIP: no network namespace of its own; the UDP hold stays out of the machine's ruleset")
        sys.exit(0)
    tmp = devstack.work_folder("velmora-connecting-")
    procs = []
    client = None
    log = os.path.join(tmp, "host.log")
    try:
        host_display, view_display, pulse_env, url = client_support.start_viewer_screens(
            RELAY, tmp, procs, (HOST_W, HOST_H), (SCREEN_W, SCREEN_H))
        # A window manager on the viewer's screen (Xvfb has none), there before the runner so that
        # Qt sees its EWMH support: fullscreen is its to do.
        procs.append(devstack._spawn(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=view_display)))
        # A white window on the host's grey-black screen: the picture, once it comes.
        proc, window = devstack.white_window(host_display, 600, 400, 340, 160, "slow")
        procs.append(proc)
        if not check(bool(window), "the host's test window is on its screen"):
            return
        _, _, device = client_support.signed_in_host(HOST, url, tmp, host_display, pulse_env, "slow-box", log, procs)

        client = devstack.Runner(CLIENT, tmp, view_display, url, pulse_env)
        check(client.wait_for("[ROUTER] -> / (from splash)", 30), "the runner signs in and shows its home")
        _, ox, oy = client.window()
        nft(HOLD)
        held_at = time.monotonic()
        client.connect(device["access_id"])
        check(client.wait_for("[ROUTER] redirect called: location=/remote/", 20), "the runner opens the remote screen")

        def overlay_shown():
            g = grab_grey(view_display, SCREEN_W, SCREEN_H)
            if g is None:
                return False
            cx, cy = ox + VIEW_W / 2, oy + VIEW_H / 2
            # White spinner and text in the middle, the dark layer elsewhere; no picture yet.
            middle = max(g[int(y) * SCREEN_W + int(xx)] for y in range(int(cy) - 60, int(cy) + 60, 2)
                         for xx in range(int(cx) - 120, int(cx) + 120, 2))
            side = mean(g, SCREEN_W, ox + 40, oy + 200, ox + 300, oy + 500)
            return middle > 200 and side < 30
        shown = wait(overlay_shown, 15)
        shot = screenshot(view_display, SCREEN_W, SCREEN_H, os.path.join(tmp, "connecting.png"))
        check(shown, "the connecting overlay is shown while the host does not answer")
        check("First remote video frame rendered" not in client.text(), "and no picture came meanwhile")
        time.sleep(max(0.0, 4 - (time.monotonic() - held_at)))
        check(nft(["delete", "table", "inet", TABLE]), "the hold is lifted")
        check(client.wait_for("[RemoteScreen] First remote video frame rendered", 60),
              "the hold lifted, the runner shows its first frame")

        def picture_shown():
            g = grab_grey(view_display, SCREEN_W, SCREEN_H)
            # The host's white window where the 1:1 picture puts it (host 1280x720 in a 1280x720 view).
            return g is not None and mean(g, SCREEN_W, ox + 360, oy + 180, ox + 920, oy + 540) > 200
        check(wait(picture_shown, 20), "the overlay gives way to the host's picture")
        print("screenshots:", shot, screenshot(view_display, SCREEN_W, SCREEN_H, os.path.join(tmp, "picture.png")),
              flush=True)

        # Fullscreen under a window manager (Xvfb has none): the window fills the screen, then
        # comes back to its size.
        cenv = client.env
        wid, ox, oy = client.window()

        def size_is(w, h):
            return lambda: client_support.window_size(cenv, wid) == (w, h)
        def click_in(x0, y0):
            # Window-relative: the frame's title bar moves the window's inside.
            subprocess.run(["xdotool", "mousemove", "--window", wid, str(x0), str(y0), "click", "1"], env=cenv,
                           check=True)
        click_in(24, 24)  # the corner button: the toolbar
        time.sleep(0.5)  # it slides in over 200 ms
        click_in(122, 24)
        check(wait(size_is(SCREEN_W, SCREEN_H), 10), "Fullscreen fills the screen: %r" %
              (client_support.window_size(cenv, wid),))
        screenshot(view_display, SCREEN_W, SCREEN_H, os.path.join(tmp, "fullscreen.png"))
        click_in(122, 24)
        check(wait(size_is(VIEW_W, VIEW_H), 10), "Exit fullscreen gives the window its size again: %r" %
              (client_support.window_size(cenv, wid),))
    finally:
        # An exception on its way out is a failure there, which this exit keeps.
        sys.exit(client_support.finish(client, procs, log, tmp))


if __name__ == "__main__":
    main()
