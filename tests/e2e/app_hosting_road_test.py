#!/usr/bin/python3
"""The app that scripts/client opens, as its own host: Always Available switched on hosts, or says
on the screen why it cannot and is off again.

  app_hosting_road_test.py <velmora-host> <velmora-relay> <velmora_remote> <velmora_fake_logind> <screenshot dir>

As root, in a network namespace with a veth pair and a default route, with an overlay of the
test's over /var/lib (the host's product folder): devstack.py run (scripts/run) for the relay, then
devstack.py client (scripts/client) on an Xvfb screen of the test's.
- Always Available on in an app whose host program is beside it: the app starts that host, which
  registers this app's own device, and a second viewer sees the screen by that device's code;
  switched off, the device goes offline; Start as Host brings it back for a viewer.
- The same folder opened again: settings.ini is left as it was (same file, same time).
- Always Available on in an app with no host program beside it: the screen says why it cannot
  host, and the switch is off again (in the screen and in settings.ini).
Screenshots of the screens it passes go to the screenshot folder.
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
FLAG = "VELMORA_APP_HOSTING_NETNS"
from client_support import ALWAYS_AVAILABLE_AT, BACK_BUTTON, SETTINGS_BUTTON  # noqa: E402
W, H = client_support.DEMO_APP_SCREEN


def open_client(exe, state, folder, display, tmp, name):
    runner = client_support.scripts_client(exe, state, folder, display, os.path.join(tmp, name + ".out"))
    check(runner.wait_for("[ROUTER] -> / (from splash)", 40), "%s: the app signs in at the demo's relay" % name)
    return runner, runner.window()


def switch_always_available(runner, ox, oy, at_home):
    """From the home screen (at_home() once it is laid out), Settings, then the Always Available row."""
    time.sleep(2)
    at_home()
    runner.click(ox + SETTINGS_BUTTON[0], oy + SETTINGS_BUTTON[1])
    check(runner.wait_for("[ROUTER] redirect called: location=/settings", 10), "settings open")
    runner.click(ox + ALWAYS_AVAILABLE_AT[0], oy + ALWAYS_AVAILABLE_AT[1])


def ini_of(folder):
    return os.path.join(folder, "config", "VelmoraRemote", "settings.ini")


def main():
    rc = client_support.rerun_with_own_var_lib(FLAG, __file__)
    if rc is not None:
        return rc
    os.makedirs(SHOTS, exist_ok=True)
    tmp = devstack.work_folder("velmora-app-hosting-")
    state = os.path.join(tmp, "state.json")
    procs, run, runner = [], None, None
    shot = lambda name: client_support.screenshot(display, W, H, os.path.join(SHOTS, name))  # noqa: E731
    try:
        display, xvfb = devstack.start_xvfb(W, H)
        procs.append(xvfb)
        run = devstack.DemoRun(HOST, RELAY, state, ("--logind", LOGIND))
        if not check(run.wait_said("Connection code: ", 120) is not None, "scripts/run prints a connection code"):
            return
        with open(state) as f:
            relay = json.load(f)["relay"]
        os.environ["SSL_CERT_FILE"] = os.path.join(tmp, "devstack-ca.pem")

        # Always Available on, with the host program beside the app: it hosts.
        folder = os.path.join(tmp, "client")
        runner, found = open_client(CLIENT, state, folder, display, tmp, "client")
        if not check(found is not None, "the app's window is shown"):
            return
        _, ox, oy = found
        switch_always_available(runner, ox, oy, lambda: shot("home-fresh.png"))
        check(runner.wait_for("Initializing always-on mode...", 10), "switching Always Available on starts always-on")
        check(runner.wait_for("Portable: launched %s run" % os.path.join(os.path.dirname(CLIENT), "velmora-host"), 15),
              "the app starts the host program beside it")
        check(runner.wait_for("Always-on mode started in host service", 40), "which hosts always-on")
        registered = wait(lambda: re.findall(r"Host service registered as device (\S+)", runner.text()), 30) or []
        if not check(registered, "the host registers this app's own device"):
            return
        shot("settings-always-on-hosting.png")
        checker = devstack.sign_in_device(relay, "app-hosting-checker")
        device = devstack._request(relay + "/api/devices/" + registered[0], token=checker["access_token"])
        check(device.get("is_online"), "its device is online")
        check(run.reachable(relay, device["access_id"]), "a second viewer sees this app's host by its code %s" %
              device["access_id"])
        runner.click(ox + BACK_BUTTON[0], oy + BACK_BUTTON[1])
        time.sleep(2)
        shot("home-always-on-hosting.png")
        runner.click(ox + SETTINGS_BUTTON[0], oy + SETTINGS_BUTTON[1])
        time.sleep(1)
        runner.click(ox + ALWAYS_AVAILABLE_AT[0], oy + ALWAYS_AVAILABLE_AT[1])
        check(runner.wait_for("Shutting down always-on service...", 10), "switching it off shuts always-on down")
        check(wait(lambda: not devstack._request(relay + "/api/devices/" + registered[0],
                                                 token=checker["access_token"]).get("is_online"), 15),
              "and its device goes offline")

        # Start as Host: the app hosts again, and a viewer sees it by the code its device has.
        runner.click(ox + BACK_BUTTON[0], oy + BACK_BUTTON[1])
        time.sleep(1.5)  # home is laid out
        runner.click(ox + 400, oy + 555)
        check(runner.wait_for("Starting host mode", 15), "Start as Host starts host mode")
        check(runner.wait_for("Service WebRTC streaming started", 30), "on the host program the app started")
        online = wait(lambda: devstack._request(relay + "/api/devices/" + registered[0],
                                                token=checker["access_token"]).get("is_online"), 20)
        check(online, "its device is online again")
        time.sleep(1.5)
        shot("host-screen.png")
        check(run.reachable(relay, device["access_id"]), "a viewer sees the app's host mode by its code")
        for y in (443, 433, 453, 470, 490):
            runner.click(ox + 640, oy + y)
            if runner.wait_for("Stopping host mode...", 2):
                break
        check(runner.wait_for("Stopping host mode...", 5), "Stop Host stops hosting")
        time.sleep(1)
        client_support.stop_app(runner)
        runner = None

        # The same folder again: a start that changes nothing leaves settings.ini alone.
        before = os.stat(ini_of(folder))
        runner, found = open_client(CLIENT, state, folder, display, tmp, "again")
        time.sleep(5)  # the home screen's loads and the sign-in's refresh are done
        after = os.stat(ini_of(folder))
        check((after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns),
              "a start that changes nothing leaves settings.ini as it was")
        client_support.stop_app(runner)
        runner = None

        # No host program beside the app: the screen says why, and the switch is off again.
        alone = os.path.join(tmp, "alone")
        os.makedirs(alone)
        exe = client_support.runner_alone(CLIENT, alone)
        folder = os.path.join(tmp, "client-alone")
        runner, found = open_client(exe, state, folder, display, tmp, "alone")
        if not check(found is not None, "the app's window is shown"):
            return
        _, ox, oy = found
        switch_always_available(runner, ox, oy, lambda: shot("home-new-folder.png"))
        said = "Always Available is off: this computer cannot host (the host program velmora-host is not at "
        check(runner.wait_for(said, 15), "the app finds it cannot host and says why")
        time.sleep(0.5)
        shot("settings-cannot-host.png")
        check(wait(lambda: "alwaysOnEnabled=false" in open(ini_of(folder)).read(), 10),
              "and the switch is off again")
        check("Retrying connection in 500ms" not in runner.text(), "nothing is tried again behind it")
    finally:
        client_support.end_demo_run(runner, run, procs, tmp)
    return 0


if __name__ == "__main__":
    rc = main()
    if os.environ.get(FLAG):
        print("%d failure(s)" % len(failures))
        sys.exit(1 if failures else 0)
    sys.exit(rc)
