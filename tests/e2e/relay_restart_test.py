#!/usr/bin/python3
"""A restarted server as a user meets it: velmora_remote on Xvfb, signed in at the relay with
"Always Available" on, beside a running `velmora-host run` that hosts always-on with the app's
tokens; then the relay restarts on the same port and forgets every sign-in and device.

  relay_restart_test.py <velmora_remote> <velmora-relay> <velmora-host> <screenshot dir>

Home shows the always-on device's ID. After the restart, "My Devices" (a request the relay
refuses with 401) makes the app sign in again with its installation identity, by itself and
without touching its settings; always-on starts again with the new tokens, the relay lists the
new device, home shows its new ID and "My Devices" lists it without an error. As root it runs in
a network namespace of its own: 27183 and 27184 are fixed ports.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
from client_shell_test import end, x  # noqa: E402
import client_support  # noqa: E402

CLIENT, RELAY, HOST, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
MY_ID = (478, 242)
DEVICES_BUTTON = (1203, 24)
BACK_BUTTON = (24, 24)
REGISTERED = "Host service registered as device "


def shoot(display, name):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x720", "-i",
                    display + "+0,0", "-frames:v", "1", os.path.join(SHOTS, name + ".png")], check=False)


def registered_devices(text):
    """The device ids the app read from the host service's status, in order."""
    return [part.split("\n", 1)[0].strip() for part in text.split(REGISTERED)[1:]]


def main():
    tmp, procs, host_log = devstack.road_work("velmora-relay-restart-")
    os.makedirs(SHOTS, exist_ok=True)
    clients = []
    try:
        display, url, relay = devstack.start_screen_and_relay(RELAY, procs)
        host, host_env, systemctl, _ = devstack.start_service_host(HOST, tmp, display, host_log, procs)

        env = client_support.app_env(tmp, display, VELMORA_SYSTEMCTL=systemctl)
        ini = client_support.app_settings(tmp, "serverUrl=%s\n" % url)

        def access_id(device_id):
            checker = devstack.sign_in_device(url, "Restart Checker")
            return devstack._request(url + "/api/devices/" + device_id, token=checker["access_token"]).get("access_id")

        client, wid = client_support.shown_client(env, tmp, "client")
        clients.append(client)
        if not wid:
            return
        check(client.wait_for(REGISTERED, 30), "always-on registers a device")
        first = registered_devices(client.text())[0]
        first_id = access_id(first)

        def my_id_is(code):
            client_support.click_at(env, wid, MY_ID)
            return x(env, "xclip", "-o", "-selection", "clipboard") == code
        check(wait(lambda: my_id_is(first_id), 20, step=1), "My ID is the device's: %s" % first_id)
        shoot(display, "home-before-restart")

        with open(ini) as f:
            settings_before = f.read()
        homes = client.text().count("[ROUTER] -> / (from splash)")
        devstack.stop(relay)
        _, relay = devstack.start_relay(RELAY, int(url.rsplit(":", 1)[1]))
        procs.append(relay)
        # The worker ends with its signaling connection, for the service to start a fresh one:
        # this test stands in for the service.
        check(wait(lambda: host.poll() is not None, 20), "the host's worker ends with the relay's connection")
        host = devstack.start_host(HOST, host_env, host_log)
        procs.append(host)

        # The first request of the old sign-in is refused: the app signs in again by itself.
        client_support.click_at(env, wid, DEVICES_BUTTON)
        check(client.wait_for("Signing in again with the installation identity", 30),
              "a refused request signs in again with the installation identity")
        check(wait(lambda: client.text().count("[ROUTER] -> / (from splash)") > homes, 20), "and comes back to /")
        check(wait(lambda: [d for d in registered_devices(client.text()) if d != first], 60),
              "always-on registers again with the new tokens")
        renewed = [d for d in registered_devices(client.text()) if d != first]
        second = renewed[-1] if renewed else ""
        second_id = access_id(second) if second else None
        check(bool(second_id) and second_id != first_id, "as a new device of the restarted relay: %s" % second_id)
        check(wait(lambda: my_id_is(second_id), 20, step=1), "My ID is the new one")
        shoot(display, "home-after-restart")
        with open(ini) as f:
            kept = f.read()
        check(("serverUrl=%s" % url) in kept and kept.count("\n") >= settings_before.count("\n") - 1,
              "the settings are kept")

        failed = client.text().count("Failed to fetch devices")
        fetched = client.text().count("Fetched ")
        client_support.click_at(env, wid, DEVICES_BUTTON)
        check(client.wait_for("[ROUTER] redirect called: location=/devices"), "My Devices opens")
        check(wait(lambda: client.text().count("Fetched ") > fetched, 10), "the devices load")
        check(client.text().count("Failed to fetch devices") == failed, "without an error")
        shoot(display, "devices-after-restart")
        client_support.click_at(env, wid, BACK_BUTTON)
        check("HTTP 401" not in client.text(), "no raw 401 anywhere")
    finally:
        sys.exit(end(clients, procs, tmp, [host_log]))


if __name__ == "__main__":
    main()
