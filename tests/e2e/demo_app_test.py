#!/usr/bin/python3
"""The demo and the app beside it, as a newcomer meets them: Always Available switched on and off
in the app, then the demo restarted with the app left open.

  demo_app_test.py <velmora-host> <velmora-relay> <velmora_remote> <velmora_fake_logind> <screenshot dir>

As root, in a network namespace with a veth pair and a default route: devstack.py run (as
scripts/run starts it) and devstack.py client (scripts/client) on an Xvfb screen of the test's.
The app's "Always Available" switched on and then off in Settings leaves the demo's hosting
alone (a browser viewer sees the demo desktop by its code after each, and scripts/run says
nothing of its hosting stopping), and the app does not take the demo's host for its own (its My
ID is not the demo's code). Then scripts/run is stopped and started again: the relay comes back
at the same address, and the code it prints, typed into the app left open, shows the demo
desktop. Screenshots of settings, home and the remote screen go to the screenshot folder.
"""
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
sys.path.insert(0, HERE)
import devstack  # noqa: E402
from devstack import check, failures, wait  # noqa: E402
import client_support  # noqa: E402

HOST, RELAY, CLIENT, LOGIND, SHOTS = sys.argv[1:6]
FLAG = "VELMORA_DEMO_APP_NETNS"
from client_support import ALWAYS_AVAILABLE_AT, BACK_BUTTON, SETTINGS_BUTTON  # noqa: E402
W, H = client_support.DEMO_APP_SCREEN


def code_of(run, after=0):
    line = run.wait_said("Connection code: ", 120, after)
    return line.split(": ", 1)[1].strip() if check(line is not None, "scripts/run prints a connection code") else None


def desktop_shown(display, ox, oy):
    # The demo's own Xvfb shows a white note in its middle, on black.
    g = client_support.grab_grey(display, W, H)
    return g is not None and client_support.mean(g, W, 700, 420, 900, 480) > 180 and \
        client_support.mean(g, W, 300, 700, 500, 800) < 40


def main():
    rc = client_support.rerun_with_own_var_lib(FLAG, __file__)
    if rc is not None:
        return rc
    os.makedirs(SHOTS, exist_ok=True)
    tmp = devstack.work_folder("velmora-demo-app-")
    state = os.path.join(tmp, "state.json")
    procs, run, runner = [], None, None
    try:
        display, xvfb = devstack.start_xvfb(W, H)
        procs.append(xvfb)
        run = devstack.DemoRun(HOST, RELAY, state, ("--logind", LOGIND))
        code = code_of(run)
        if code is None:
            return
        with open(state) as f:
            relay = json.load(f)["relay"]
        os.environ["SSL_CERT_FILE"] = os.path.join(tmp, "devstack-ca.pem")
        folder = os.path.join(tmp, "client")
        runner = client_support.scripts_client(CLIENT, state, folder, display, os.path.join(tmp, "client.out"))
        check(runner.wait_for("[ROUTER] -> / (from splash)", 40), "the app signs in at the demo's relay")
        found = runner.window()
        if not check(found is not None, "the app's window is shown"):
            return
        wid, ox, oy = found

        # Always Available on, then off: the demo keeps hosting, and the app keeps its own ID.
        mark = run.mark()
        runner.click(ox + SETTINGS_BUTTON[0], oy + SETTINGS_BUTTON[1])
        check(runner.wait_for("[ROUTER] redirect called: location=/settings", 10), "settings open")
        runner.click(ox + ALWAYS_AVAILABLE_AT[0], oy + ALWAYS_AVAILABLE_AT[1])
        check(runner.wait_for("Initializing always-on mode...", 10), "switching Always Available on starts always-on")
        check(wait(lambda: "Failed to initialize always-on mode" in runner.text() or
                   "Always-on mode started in host service" in runner.text(), 20), "which finds its own host or none")
        check("Always-on is already running in host service; reusing it" not in runner.text(),
              "the app does not adopt the demo's host")
        client_support.screenshot(display, W, H, os.path.join(SHOTS, "settings-always-on.png"))
        check(run.reachable(relay, code), "with Always Available on, a viewer sees the demo by its code")
        runner.click(ox + ALWAYS_AVAILABLE_AT[0], oy + ALWAYS_AVAILABLE_AT[1])
        check(runner.wait_for("Shutting down always-on service...", 10), "switching it off shuts the app's always-on down")
        time.sleep(2)  # what a StopAlwaysOn to the demo's host would have done by now
        client_support.screenshot(display, W, H, os.path.join(SHOTS, "settings-always-on-off.png"))
        check(run.reachable(relay, code), "with it off again, a viewer still sees the demo by its code")
        check(run.said("The host stopped hosting", mark) is None and run.proc.poll() is None,
              "and the demo's terminal reports no stop of its hosting")
        ini = open(os.path.join(folder, "config", "VelmoraRemote", "settings.ini")).read()
        check(code not in ini, "the app's My ID is not the demo's code")
        runner.click(ox + BACK_BUTTON[0], oy + BACK_BUTTON[1])
        check(runner.wait_for("[ROUTER] -> /", 10), "back home")

        # Start as Host, then Stop Host: the app's own hosting, the demo's left alone.
        mark = run.mark()
        time.sleep(1)  # home is laid out
        runner.click(ox + 400, oy + 555)
        check(runner.wait_for("Starting host mode", 15), "Start as Host starts the app's host mode")
        # Its own: the in-app host, or a host program it launched itself, registered as its own device.
        check(wait(lambda: "Host initialized, waiting for connection code..." in runner.text() or
                   "Service WebRTC streaming started" in runner.text(), 30), "the app hosts")
        checker = devstack.sign_in_device(relay, "demo-app-checker")
        demo_device = devstack._request(relay + "/api/devices/access/" + code, token=checker["access_token"])["id"]
        registered = wait(lambda: re.findall(r"Host service registered as device (\S+)", runner.text()), 20) or []
        check(any(t in runner.text() for t in ("Launched velmora-host --worker", "Host initialized",
                                               "Portable: launched")),
              "on a host of its own (the in-app host, or one it launched)")
        check(demo_device not in registered, "not on the demo's host (registered as %s; the demo is %s)" %
              (registered, demo_device))
        time.sleep(1.5)
        client_support.screenshot(display, W, H, os.path.join(SHOTS, "host-mode-beside-demo.png"))
        check(run.reachable(relay, code), "while the app hosts, a viewer sees the demo by its code")
        for y in (443, 433, 453, 470, 490):
            runner.click(ox + 640, oy + y)
            if runner.wait_for("Stopping host mode...", 2):
                break
        check(runner.wait_for("Stopping host mode...", 5), "Stop Host stops the app's hosting")
        check(run.reachable(relay, code), "after Stop Host a viewer still sees the demo by its code")
        check(run.said("The host stopped hosting", mark) is None, "and the demo's terminal reports no stop")
        runner.click(ox + BACK_BUTTON[0], oy + BACK_BUTTON[1])
        time.sleep(1)

        # The demo restarted, the app left open: the new code, typed in it, shows the demo.
        run.stop()
        run = devstack.DemoRun(HOST, RELAY, state, ("--logind", LOGIND))
        new_code = code_of(run)
        if new_code is None:
            return
        check(run.said("Relay: %s " % relay) is not None, "the restarted demo's relay is at the same address %s" % relay)
        client_support.screenshot(display, W, H, os.path.join(SHOTS, "home-after-demo-restart.png"))
        # The restarted relay keeps its token key: the app's sign-in still holds, and the code
        # typed once goes through.
        connected = "GameStream connection established after native first-frame decode"
        sign_ins = runner.text().count("[ROUTER] -> / (from splash)")
        runner.connect(new_code)
        wait(lambda: connected in runner.text(), 60)
        check(connected in runner.text(), "the app left open connects to the restarted demo by its new code, typed once")
        check(runner.text().count("[ROUTER] -> / (from splash)") == sign_ins, "without signing in again")
        check(wait(lambda: desktop_shown(display, ox, oy), 30), "and shows its desktop")
        client_support.screenshot(display, W, H, os.path.join(SHOTS, "remote-after-demo-restart.png"))
        check(runner.proc.poll() is None, "the app keeps running")
    finally:
        client_support.end_demo_run(runner, run, procs, tmp)
    return 0


if __name__ == "__main__":
    rc = main()
    if os.environ.get(FLAG):
        print("%d failure(s)" % len(failures))
        sys.exit(1 if failures else 0)
    sys.exit(rc)
