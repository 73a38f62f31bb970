#!/usr/bin/python3
"""Always-on availability as a user meets it: velmora_remote on Xvfb, signed in at the relay, beside
a running `velmora-host run` (the host service of this machine).

  availability_test.py <velmora_remote> <velmora-relay> <velmora-host> <screenshot dir>

Signed in with "Always Available" on (the default), the app hands the service its tokens
(StartAlwaysOn) without any systemctl, the device comes online at the relay and home says
"Available for connections"; with no PIN set the relay's has_pin stays false. Switching it off in
Settings sends StopAlwaysOn: the stored configuration is gone, the relay lists the device
offline and a restarted service neither hosts nor registers; on again starts it again. The app's exit leaves always-on running; the next start with
a PIN set reuses it (no StartAlwaysOn) and stores the PIN at the relay (has_pin). Screenshots of
home and settings are left in the screenshot folder. As root it runs in a network namespace of
its own: 27183 and 27184 are fixed ports.
"""
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
from client_shell_test import end  # noqa: E402
import client_support  # noqa: E402
from client_support import shown_client as start_client  # noqa: E402

CLIENT, RELAY, HOST, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
SETTINGS_BUTTON = (1256, 24)
ALWAYS_AVAILABLE_AT = (640, 120)  # the Always Available row of the settings screen
STARTED = "Starting WebRTC streaming (always-on mode) to "
STOPPED = "Stopping always-on mode"
REGISTERED = "Host service registered as device "
PIN = "739146"


def shoot(display, name):
    path = os.path.join(SHOTS, name + ".png")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x720", "-i",
                    display + "+0,0", "-frames:v", "1", path], check=False)


def main():
    tmp, procs, host_log = devstack.road_work("velmora-availability-")
    os.makedirs(SHOTS, exist_ok=True)
    clients = []
    try:
        display, url, relay = devstack.start_screen_and_relay(RELAY, procs)
        # Both the app and the host run systemctl through this recording stand-in.
        host, host_env, systemctl, record = devstack.start_service_host(HOST, tmp, display, host_log, procs)
        program_data = host_env["ProgramData"]
        stored = os.path.join(program_data, "VelmoraRemote", "always_on_state.json")

        env = client_support.app_env(tmp, display, VELMORA_SYSTEMCTL=systemctl)
        ini = client_support.app_settings(tmp, "serverUrl=%s\n" % url)
        checker = devstack.sign_in_device(url, "Availability Checker")

        def device(device_id):
            for d in devstack._request(url + "/api/devices", token=checker["access_token"]):
                if d.get("id") == device_id:
                    return d
            return {}

        def starts():
            return devstack.log_text(host_log).count(STARTED)

        first, wid = start_client(env, tmp, "first")
        clients.append(first)
        check(devstack.wait_for_log(host_log, STARTED + url + ", auth=true", 30) is not None,
              "signed in with Always Available on, the service is asked to start always-on with the relay's URL")
        check(first.wait_for("Always-on mode started in host service"), "and it answers")
        check(wait(lambda: os.path.exists(stored), 10), "the service stores the configuration")
        check(first.wait_for(REGISTERED, 30), "a status poll brings the device id")
        text = first.text()
        device_id = text.split(REGISTERED, 1)[1].split("\n", 1)[0].strip() if REGISTERED in text else ""
        check(wait(lambda: device(device_id).get("is_online"), 15), "the relay lists the device online")
        check(device(device_id).get("name") == socket.gethostname(), "under this machine's name")
        check(device(device_id).get("has_pin") is False, "with no PIN set, none is stored at the relay")
        check("PIN synced" not in first.text(), "and none is sent")
        check(not os.path.exists(record), "an open port needs no systemctl")
        shoot(display, "home-available")

        # Settings: the first switch is Always Available.
        if wid:
            client_support.click_at(env, wid, SETTINGS_BUTTON)
            check(first.wait_for("[ROUTER] redirect called: location=/settings"), "settings open")
            shoot(display, "settings-always-on")
            offset = os.path.getsize(host_log)
            client_support.click_at(env, wid, ALWAYS_AVAILABLE_AT)
            check(first.wait_for("Shutting down always-on service..."), "switching it off shuts always-on down")
            check(devstack.wait_for_log(host_log, STOPPED, 15, start=offset) is not None,
                  "the service gets StopAlwaysOn")
            check(wait(lambda: not os.path.exists(stored), 10), "the stored configuration is gone")
            check(wait(lambda: not device(device_id).get("is_online", True), 20), "the relay lists the device offline")
            check(starts() == 1, "nothing starts it again")
            shoot(display, "settings-always-on-off")

            # Off stays off: a restarted service neither hosts nor registers.
            devstack.stop(host)
            procs.remove(host)
            offset = os.path.getsize(host_log)
            host = devstack.start_host(HOST, host_env, host_log)
            procs.append(host)
            port = devstack.ControlPort.wait(host)
            status = port.ask("GetWebRtcStatus")["WebRtcStatus"]
            port.close()
            check(not status["connected"], "the restarted service does not host: %s" % status)
            check("Device registered with server" not in devstack.log_text(host_log, offset), "and did not register")
            check(not device(device_id).get("is_online", True), "the device stays offline")

            client_support.click_at(env, wid, ALWAYS_AVAILABLE_AT)
            check(wait(lambda: starts() == 2, 15), "switching it on starts always-on again")
            check(wait(lambda: device(device_id).get("is_online"), 20), "and the device is online again")

        # The app's exit leaves always-on to the service; the next start reuses it and stores the
        # PIN that is set now (a plain INI value, moved to the secret store on load).
        first.stop()
        with open(ini, "a") as f:
            f.write("devicePin=%s\n" % PIN)
        second, wid = start_client(env, tmp, "second")
        clients.append(second)
        check(second.wait_for("Always-on is already running in host service; reusing it"), "the next start reuses it")
        check(second.wait_for("PIN synced to server for device: " + device_id), "and stores the PIN for the device")
        check(wait(lambda: device(device_id).get("has_pin") is True, 10), "the relay has the PIN (has_pin)")
        check(starts() == 2, "no StartAlwaysOn for a running always-on")
        check(PIN not in second.text() and PIN not in devstack.log_text(host_log), "the PIN is in no log")
        shoot(display, "home-available-pin")
    except Exception as e:  # a broken step is one failure, with the logs below
        check(False, "the availability test ran to its end: %r" % e)
    finally:
        sys.exit(end(clients, procs, tmp, [host_log]))


if __name__ == "__main__":
    main()
