#!/usr/bin/python3
"""The control port end to end: velmora-host run with nothing stored, driven only through
127.0.0.1:27183, with headless Chromium viewers through the relay.

  control_port_test.py <velmora-host> <velmora-relay>

StartWebRtc registers the host; a viewer decodes video and GetWebRtcStatus and ListViewers show
it; KickViewer of the first of two viewers ends that one only; StopWebRtc ends hosting and the
remaining viewer's stream; SetWebRtcCodec is answered and names the next viewer's codec;
StartAlwaysOn saves the configuration and hosts again for a new viewer. As root it runs in a
network namespace of its own (the port is fixed, the firewall rule stays off the machine).
The host's log is printed when a check fails (ROAD_KEEP=1 keeps the temporary folder).
"""
import json
import os
import re
import stat
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures, log_text, wait  # noqa: E402

HOST, RELAY = sys.argv[1], sys.argv[2]
NOT_HOSTING = {"WebRtcStatus": {"connected": False, "viewer_connected": False, "connection_code": None,
                                "device_id": None}}




def decoding(viewer, seconds=2.0):
    """Whether the viewer decodes new frames within the next seconds."""
    before = viewer.stat("video")
    return viewer.wait_until(lambda v: v.stat("video") > before, seconds)


def told_gone(viewer, mark):
    """Whether the relay told the viewer, after line mark, that the host dropped it."""
    return viewer.wait_for("msg PeerDisconnected", 0, mark) is not None


def connection_down(viewer, mark):
    """The page's main connection left the connected state after line mark (the host stopped answering)."""
    for l in viewer.lines[mark:]:
        if l.startswith("state main ") and l.split()[-1] in ("disconnected", "failed", "closed"):
            return l
    return None


def viewers(port):
    return port.ask("ListViewers")["Viewers"]["viewers"]



def main():
    devstack.rerun_alone()
    tmp = tempfile.mkdtemp(prefix="velmora-ctle-")
    procs, open_viewers = [], []
    port = None
    log = os.path.join(tmp, "host.log")
    try:
        display, pulse_env = devstack.start_screen_and_sound(tmp, procs, 1280, 720)
        url, relay = devstack.start_relay(RELAY)
        procs.append(relay)
        tokens = devstack.sign_in_device(url, "ctle-box")
        program_data = os.path.join(tmp, "programdata")
        env = devstack.host_env(program_data, tmp, display, pulse_env)
        devstack.prepare_virtual_display(HOST, env, program_data)
        saved = os.path.join(program_data, "VelmoraRemote", "always_on_state.json")

        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        port = devstack.ControlPort.wait(host)
        check(port.ask("Ping") == "Pong", "the control port answers Ping")
        check(port.ask("GetWebRtcStatus") == NOT_HOSTING, "nothing is hosted with no stored configuration")
        check(not os.path.exists(saved), "no always-on configuration is stored")

        # Hosting from the control port.
        reply = port.ask({"StartWebRtc": {"signaling_url": url, "access_token": tokens["access_token"],
                                          "device_name": "ctle-box"}})
        check(reply == "WebRtcStarted", "StartWebRtc is answered WebRtcStarted (%s)" % reply)
        status = wait(lambda: (lambda s: s if s["connection_code"] else None)(port.ask("GetWebRtcStatus")["WebRtcStatus"]),
                      20)
        if not check(bool(status), "GetWebRtcStatus shows the relay's connection code (%s)" % status):
            return
        device = devstack.host_device(url, tokens["access_token"], log, device_id=status["device_id"])
        code = device["access_id"]
        check(status["connected"] and status["connection_code"] == code and not status["viewer_connected"],
              "GetWebRtcStatus: hosting, online at the relay with its code, no viewer (%s)" % status)
        check(port.ask({"StartWebRtc": {"signaling_url": url, "access_token": tokens["access_token"],
                                        "device_name": "ctle-box"}}) == {"Error": {"message": "WebRTC already running"}},
              "a second StartWebRtc is refused while hosting")

        first = devstack.Viewer(url, code, name="ctle-first")
        open_viewers.append(first)
        if not check(first.wait_until(lambda v: v.stat("video") > 0, 60), "the first viewer decodes video"):
            return
        status = port.ask("GetWebRtcStatus")["WebRtcStatus"]
        check(status["connected"] and status["viewer_connected"], "GetWebRtcStatus shows the viewer (%s)" % status)
        listed = wait(lambda: viewers(port), 10)
        check(listed and len(listed) == 1 and listed[0]["connected"], "ListViewers lists the one viewer: %s" % listed)
        first_id = listed[0]["id"] if listed else ""

        second = devstack.Viewer(url, code, name="ctle-second")
        open_viewers.append(second)
        check(second.wait_until(lambda v: v.stat("video") > 0, 60), "a second viewer decodes video")
        listed = wait(lambda: (lambda l: l if len(l) == 2 else None)(viewers(port)), 10) or viewers(port)
        check(len(listed) == 2, "ListViewers lists both viewers: %s" % listed)
        second_ids = [v["id"] for v in listed if v["id"] != first_id]
        second_id = second_ids[0] if second_ids else ""

        # KickViewer closes that viewer and only it.
        mark1, mark2 = len(first.lines), len(second.lines)
        check(port.ask({"KickViewer": {"viewer_id": first_id}}) == "Pong", "KickViewer is answered Pong")
        check(wait(lambda: told_gone(first, mark1), 10), "the kicked viewer is told by the relay that the host dropped it")
        check(wait(lambda: not decoding(first), 10), "the kicked viewer decodes no more frames")
        check(wait(lambda: connection_down(first, mark1), 30),
              "the kicked viewer's connection goes down (%s)" % connection_down(first, mark1))
        check(wait(lambda: [v["id"] for v in viewers(port)] == [second_id], 15),
              "ListViewers then lists only the second viewer: %s" % viewers(port))
        check(decoding(second, 3.0) and decoding(second, 3.0), "the second viewer keeps decoding")
        check(not told_gone(second, mark2) and not connection_down(second, mark2),
              "the second viewer is not dropped and its connection stays up")
        check(port.ask("GetWebRtcStatus")["WebRtcStatus"]["viewer_connected"], "a viewer is still connected")

        # StopWebRtc ends hosting and the remaining viewer's stream.
        mark2 = len(second.lines)
        check(port.ask("StopWebRtc") == "WebRtcStopped", "StopWebRtc is answered WebRtcStopped")
        # The host leaves the server with the hosting: the relay tells the viewer and lists the
        # device offline.
        check(wait(lambda: told_gone(second, mark2), 10), "the relay tells the viewer the host has gone after StopWebRtc")

        def device_online():
            found = [d for d in devstack._request(url + "/api/devices", token=tokens["access_token"])
                     if d.get("id") == device["id"]]
            return bool(found and found[0].get("is_online"))
        check(wait(lambda: not device_online(), 10), "the host's device is offline at the relay after StopWebRtc")
        check(wait(lambda: not decoding(second), 10), "the viewer decodes no more frames after StopWebRtc")
        check(wait(lambda: connection_down(second, mark2), 30),
              "the viewer's connection goes down (%s)" % connection_down(second, mark2))
        check(port.ask("GetWebRtcStatus") == NOT_HOSTING, "GetWebRtcStatus shows not running after StopWebRtc")
        check(port.ask("ListViewers") == {"Viewers": {"viewers": []}}, "no viewers are listed after StopWebRtc")
        check(host.poll() is None, "the host keeps running after StopWebRtc")
        for v in open_viewers:
            v.close()
        open_viewers.clear()

        # The codec for the next viewers; a name off the list is refused byte for byte.
        check(port.ask({"SetWebRtcCodec": {"codec": "H264"}}) == {"Error": {"message": "Unsupported WebRTC fallback codec"}},
              "SetWebRtcCodec refuses a codec name off its list")
        # AV1 is chosen when the machine encodes it in hardware; elsewhere the selection falls back to H.264.
        check(port.ask({"SetWebRtcCodec": {"codec": "av1"}}) == "Pong", "SetWebRtcCodec av1 is answered Pong")
        # The probe's line is written by the first selection at the latest.
        hw = re.findall(r"GPU hardware-encodable video codecs: \[([^\]]*)\]", log_text(log))
        expected = "AV1" if hw and "AV1" in hw[-1] else "H.264"
        print("note: hardware-encodable codecs here: %s" % (hw[-1] if hw else "not logged"), flush=True)
        if expected == "AV1":
            check("Selected encode codec set to AV1" in log_text(log), "the host logs AV1 as the selected codec")

        # StartAlwaysOn saves the configuration and hosts again.
        mark = os.path.getsize(log)
        reply = port.ask({"StartAlwaysOn": {"signaling_url": url, "access_token": tokens["access_token"],
                                            "refresh_token": tokens["refresh_token"], "device_name": "ctle-box"}})
        check(isinstance(reply, dict) and "AlwaysOnStarted" in reply, "StartAlwaysOn is answered AlwaysOnStarted (%s)" % reply)
        if check(wait(lambda: os.path.exists(saved), 10), "the always-on configuration is saved"):
            record = json.load(open(saved))
            check(record.get("signaling_url") == url and record.get("access_token") == tokens["access_token"] and
                  record.get("refresh_token") == tokens["refresh_token"] and record.get("device_name") == "ctle-box",
                  "the saved configuration holds the relay, the tokens and the name")
            check(stat.S_IMODE(os.stat(saved).st_mode) & 0o077 == 0, "the saved configuration is owner-only")
        check(devstack.wait_for_log(log, "Device registered with server", 30, mark) is not None,
              "the host registers again in always-on mode")
        device = devstack.host_device(url, tokens["access_token"], log)
        # A device registration carries no connection code: the status has none, the relay's record has it.
        status = wait(lambda: (lambda s: s if s["connected"] and s["device_id"] else None)(
            port.ask("GetWebRtcStatus")["WebRtcStatus"]), 20)
        check(status and status["device_id"] == device["id"] and status["connection_code"] is None,
              "GetWebRtcStatus shows always-on hosting as the relay's device (%s)" % status)
        third = devstack.Viewer(url, device["access_id"], name="ctle-third")
        open_viewers.append(third)
        check(third.wait_until(lambda v: v.stat("video") > 0, 60), "a viewer connects and decodes in always-on mode")
        tracks = re.findall(r"Viewer \S+ video track codec: (\S+)", log_text(log, mark))
        check(tracks == [expected], "the next viewer's codec is the selected one (%s): %s" % (expected, tracks))
        check(host.poll() is None, "the host keeps running")
    except Exception as e:  # a broken step is one failure, with the log below
        check(False, "the control port test ran to its end: %r" % e)
    finally:
        if port is not None:
            port.close()
        code = devstack.finish(procs, open_viewers, log, tmp)
    sys.exit(code)


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
