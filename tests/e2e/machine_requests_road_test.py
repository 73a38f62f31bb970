#!/usr/bin/python3
"""Ctrl+Alt+Del and Restart host PC from the toolbar reach the host on both routes.

  machine_requests_road_test.py <velmora_remote> <velmora-relay> <velmora-host> [screenshot folder]

velmora-host run (Xvfb 1280x720) serves GameStream and hosts through the relay on TLS. A runner
connects with GameStream (its default), where the session's WebRTC side is only the clipboard
companion; another runner, GameStream off, connects over WebRTC. On each: the toolbar's Ctrl+Alt+Del
makes the host write its secure-attention marker, and Restart host PC -> Restart its restart
marker, in its runtime folder (velmora-host run has no service to act on them, so nothing
restarts), and the message bar says that each request went. As root it runs in a network namespace
of its own (the GameStream ports are fixed).
"""
import os
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
sys.path.insert(0, HERE)
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
import client_support  # noqa: E402
from client_support import grab_grey, mean, screenshot  # noqa: E402

CLIENT, RELAY, HOST = sys.argv[1], sys.argv[2], sys.argv[3]
SHOTS = sys.argv[4] if len(sys.argv) > 4 else os.path.join(tempfile.gettempdir(), "machine_requests")
SCREEN_W, SCREEN_H = 1600, 900
# Window positions (a 1280x720 window): the corner button, the toolbar's Ctrl+Alt+Del, Restart
# and Exit session, and the restart confirmation's Restart.
CORNER, CTRL_ALT_DEL, RESTART, EXIT = (24, 24), (170, 24), (218, 24), (314, 24)
RESTART_CONFIRM = (832, 420)
ROUTES = (("GameStream", {"gameStreamEnabled": "true", "streamFps": "30"},
           "GameStream connection established after native first-frame decode"),
          ("WebRTC", {"gameStreamEnabled": "false"}, "[RemoteScreen] Video size: 1280x720"))


class BarWatch:
    """Grabs the screen from now on until the message bar shows, or for 10 s."""

    def __init__(self, says):
        self.shown = threading.Event()
        start = time.monotonic()

        def watch():
            while not self.shown.is_set() and time.monotonic() - start < 10:
                if says():
                    self.shown.set()

        self.thread = threading.Thread(target=watch, daemon=True)
        self.thread.start()

    def seen(self, timeout):
        self.thread.join(timeout)
        return self.shown.is_set()


def one_route(route, settings, connected, url, view_display, pulse_env, device, env, log, tmp):
    client = devstack.Runner(CLIENT, os.path.join(tmp, "runner-" + route), view_display, url, pulse_env,
                             settings=settings)
    try:
        if not check(client.wait_for("[ROUTER] -> / (from splash)", 30), "%s: the runner shows its home" % route):
            return
        mark = os.path.getsize(log)
        client.connect(device["access_id"])
        if not check(client.wait_for(connected, 60), "%s: the session is up" % route):
            return
        if route == "GameStream":
            # The requests travel on the clipboard companion, which the app asks for once GameStream is up.
            check(devstack.wait_for_log(log, "Clipboard companion channel opened for", 30, mark) is not None,
                  "GameStream: the session's clipboard companion opens")
        found = client.window()
        if not check(found is not None, "%s: the runner's window is shown" % route):
            return
        _, ox, oy = found

        def click(pos):
            client.click(ox + pos[0], oy + pos[1])

        def bar_says():
            g = grab_grey(view_display, SCREEN_W, SCREEN_H)
            return g is not None and mean(g, SCREEN_W, ox + 20, oy + 680, ox + 1260, oy + 700) > 30

        run = env["VELMORA_RUNTIME_DIR"]
        # The toolbar stays until the corner button hides it again.
        click(CORNER)
        wait(lambda: False, 0.6)  # it slides in over 200 ms
        for name, marker, line, steps in (
                ("Ctrl+Alt+Del", "sas.request", "host_control: SAS requested (marker written)", [CTRL_ALT_DEL]),
                ("Restart", "restart.request", "host_control: restart requested (marker written)",
                 [RESTART, RESTART_CONFIRM])):
            mark = os.path.getsize(log)
            for step in steps[:-1]:
                click(step)
                wait(lambda: False, 0.6)  # the confirmation opens
            # The bar says it as the request goes, for 2 s: watched from the last click on, while
            # the host's line is awaited, since a grab on a busy machine takes a good part of that.
            bar = BarWatch(bar_says)
            click(steps[-1])
            check(devstack.wait_for_log(log, line, 10, mark) is not None,
                  "%s: %s from the toolbar reaches the host" % (route, name))
            path = os.path.join(run, marker)
            check(os.path.isfile(path), "%s: the host's marker %s is written" % (route, marker))
            check(bar.seen(10), "%s: the message bar says that %s went" % (route, name))
            screenshot(view_display, SCREEN_W, SCREEN_H, os.path.join(SHOTS, "%s-%s.png" % (route, marker)))
            if os.path.exists(path):
                os.unlink(path)
            wait(lambda: not bar_says(), 10)
        click(EXIT)
        check(wait(lambda: client_support.home_shown(view_display, SCREEN_W, SCREEN_H, ox, oy), 15),
              "%s: Exit session goes home" % route)
    finally:
        devstack.stop(client.proc)
        if devstack.failures:
            sys.stdout.write("---- runner (%s) ----\n%s\n" % (route, client.text()[-6000:]))


def main():
    tmp, procs, log = devstack.road_work("velmora-machine-requests-", "VELMORA_MACHINE_NETNS")
    os.makedirs(SHOTS, exist_ok=True)
    port = None
    try:
        url, _ = devstack.start_tls_relay(RELAY, tmp, procs)
        view_display, pulse_env = devstack.start_screen_and_sound(tmp, procs, SCREEN_W, SCREEN_H)
        display, xvfb = devstack.start_xvfb(1280, 720)
        procs.append(xvfb)
        proc, _ = devstack.white_window(display, 400, 300, 40, 40, "requests")
        procs.append(proc)
        env = devstack.host_env(os.path.join(tmp, "programdata"), tmp, display, pulse_env)
        env["VELMORA_OUTBOUND_PROBE_ADDRESS"] = "10.77.0.2"  # the veth end the namespace has
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        port = devstack.ControlPort.wait(host)
        device = client_support.gamestream_host_at_relay(port, url, "requests-box", log)
        if device is None:
            return
        for route, settings, connected in ROUTES:
            one_route(route, settings, connected, url, view_display, pulse_env, device, env, log, tmp)
    except Exception:
        traceback.print_exc()
        raise
    finally:
        if port is not None:
            port.close()
        if devstack.failures:
            sys.stdout.write("---- host ----\n%s\n" % devstack.log_text(log)[-8000:])
        sys.exit(client_support.finish(None, procs, log, tmp))


if __name__ == "__main__":
    main()
