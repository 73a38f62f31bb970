#!/usr/bin/python3
"""The GameStream client session against our host, end to end: velmora-host run on Xvfb with a
null sink playing a 1 kHz tone, StartGameStream and AuthorizeGameStreamClient on its control
port, then velmora_gamestream_client_driver launches over pinned TLS. The session streams, the
access units it hands its sink are H.264 that ffprobe reads, the tone plays on the client's own
null sink (parec), text typed on the route reaches an X client (xev) on the host's display, and
disconnect ends the host's session within 5 s. As root it runs in a network namespace of its own
(the host's ports are fixed).

  gamestream_client_host_test.py <velmora-host> <velmora_gamestream_client_driver>
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check  # noqa: E402

HOST, DRIVER = sys.argv[1], sys.argv[2]
# The host road's xev reader and screen size; it reads its programs from argv.
sys.argv = [sys.argv[0], HOST, ""]
import gamestream_host_test as host_road  # noqa: E402


def main():
    rc = devstack.rerun_in_own_netns([sys.executable, os.path.abspath(__file__), HOST, DRIVER], "VELMORA_GSCLIENT_NETNS")
    if rc is not None:
        sys.exit(rc)
    tmp = tempfile.mkdtemp(prefix="velmora-gsc-")
    procs = []
    port = None
    log = os.path.join(tmp, "host.log")
    try:
        display, xvfb = devstack.start_xvfb(host_road.WIDTH, host_road.HEIGHT)
        procs.append(xvfb)
        pulse_env, pulse = devstack.start_pulse(tmp)
        procs.append(pulse)
        procs.append(devstack.play_tone(pulse_env, os.path.join(tmp, "tone.wav"), 1000, 120))
        client_pulse, client_pulse_proc = devstack.start_pulse(os.path.join(tmp, "client"))
        procs.append(client_pulse_proc)
        keys = host_road.KeyReader(display)
        procs.append(keys.proc)
        env = devstack.host_env(os.path.join(tmp, "programdata"), tmp, display, pulse_env)
        # The registration's address is the veth end the namespace has.
        env["VELMORA_OUTBOUND_PROBE_ADDRESS"] = "10.77.0.2"
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        port = devstack.ControlPort.wait(host)
        started = devstack.start_gamestream(port, "e2e-box")
        if started is None:
            return
        pin, https = started
        granted = port.ask({"AuthorizeGameStreamClient": {"client_id": "viewer-e2e", "host_id": "host-e2e"}})
        token = granted.get("GameStreamClientAuthorized", {}).get("launch_token", "")
        check(len(token) == 43, "a launch right is issued")

        out = os.path.join(tmp, "stream.h264")
        mark = keys.mark()
        expires = int(time.time() * 1000) + 90000
        client_env = dict(os.environ, **client_pulse)
        driver = subprocess.Popen([DRIVER, "127.0.0.1", str(https), pin.upper(), "viewer-e2e", "host-e2e", token,
                                   str(expires), out, "velmora"], env=client_env, stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(tmp, "driver.log"), "w"), text=True)
        procs.append(driver)
        lines = devstack.JsonLines(driver.stdout)
        said, read_until = lines.said, lines.until

        check(read_until("connected") is True, "the session streams: %s" % said.get("error"))
        check(said.get("receiver") is True, "video arrives through the reception thread")
        check(read_until("audio") is True, "native playback starts")
        active = port.ask("GetGameStreamStatus").get("GameStreamStatus", {})
        check(active.get("active_session") is not None, "the host has the session: %s" % active)
        pitch, level = devstack.null_sink_tone(client_pulse)
        check(abs(pitch - 1000) < 20 and level > 0.02, "the host's tone plays on the client's sink: %.0f Hz, %.3f" %
              (pitch, level))
        frames = read_until("keyFrames")
        check((said.get("frames") or 0) >= 30 and (frames or 0) >= 1, "frames reach the sink: %s" % said)
        got = [e[6:] for e in keys.since(mark, 16, timeout=10) if e.startswith("press ")]
        check(got[-7:] == list("velmora"), "the typed text reaches the X client: %s" % got)
        gone_at = None
        if read_until("disconnected", timeout=30):
            gone_at = time.monotonic()
        check(gone_at is not None, "the driver disconnects")
        ended = devstack.wait(lambda: port.ask("GetGameStreamStatus").get("GameStreamStatus", {})
                              .get("active_session") is None, 5)
        check(ended, "disconnect ends the host's session within 5 s")
        probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "json", out],
                               capture_output=True, text=True)
        streams = json.loads(probe.stdout or "{}").get("streams", [{}])
        s = streams[0] if streams else {}
        check(s.get("codec_name") == "h264" and s.get("width") == host_road.WIDTH and
              int(s.get("nb_read_frames", 0)) >= 30, "ffprobe reads the access units: %s %s" % (s, probe.stderr[-300:]))
        with open(log, errors="replace") as f:
            check(token not in f.read(), "the launch token never reaches the host's log")
        with open(os.path.join(tmp, "driver.log"), errors="replace") as f:
            check(token not in f.read(), "nor the client's")
    finally:
        if port is not None:
            port.close()
        sys.exit(devstack.finish(procs, [], log, tmp))


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
