#!/usr/bin/python3
"""Always-on off stays off: velmora-host run with a stored always-on configuration registers at the
relay by itself; StopAlwaysOn on its control port (what the app's always-on shutdown sends) is
answered WebRtcStopped, removes always_on_state.json and takes the device offline; a restarted
`velmora-host run` then serves its port without hosting and never registers again.

  always_on_off_test.py <velmora-host> <velmora-relay>

As root it runs in a network namespace of its own (the port is fixed, the firewall rule stays off
the machine). ROAD_KEEP=1 keeps the temporary folder.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures, log_text, wait  # noqa: E402

HOST, RELAY = sys.argv[1], sys.argv[2]


def main():
    tmp, procs, log = devstack.road_work("velmora-alwayson-")
    try:
        display, url, relay = devstack.start_screen_and_relay(RELAY, procs)
        env, tokens, program_data = devstack.signed_in_host_env(HOST, url, tmp, display, {}, "Always Desk")
        stored = os.path.join(program_data, "VelmoraRemote", "always_on_state.json")
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        device = devstack.host_device(url, tokens["access_token"], log, 60)
        check(device.get("is_online"), "the stored configuration brings the host online by itself")

        port = devstack.ControlPort.wait(host)
        check(port.ask("StopAlwaysOn") == "WebRtcStopped", "StopAlwaysOn is answered WebRtcStopped")
        check(not os.path.exists(stored), "and always_on_state.json is gone")

        def online():
            return any(d.get("id") == device["id"] and d.get("is_online")
                       for d in devstack._request(url + "/api/devices", token=tokens["access_token"]))
        check(wait(lambda: not online(), 20), "the relay lists the device offline")
        port.close()
        devstack.stop(host)
        procs.remove(host)

        offset = os.path.getsize(log)
        again = devstack.start_host(HOST, env, log)
        procs.append(again)
        # The stored configuration is restored before the port is served: once it answers, the
        # decision has been made.
        port = devstack.ControlPort.wait(again)
        status = port.ask("GetWebRtcStatus")["WebRtcStatus"]
        check(not status["connected"], "the restarted host does not host: %s" % status)
        port.close()
        check("Device registered with server" not in log_text(log, offset), "and did not register")
        check(not online(), "the device stays offline")
    except Exception as e:  # a broken step is one failure, with the log below
        check(False, "the always-on test ran to its end: %r" % e)
    finally:
        code = devstack.finish(procs, [], log, tmp)
    sys.exit(code)

if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
