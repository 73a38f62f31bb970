#!/usr/bin/python3
"""The GameStream host from the control port, end to end: velmora-host run on Xvfb with a null
sink, driven through 127.0.0.1:27183 and reached over pinned TLS by the probe.

  gamestream_host_test.py <velmora-host>

StartGameStream's certificate_sha256 is what openssl s_client is shown over TLS 1.2 and 1.3
(P-256, the one DNS name, the dates); the probe refuses another print; a second start keeps the
host; /serverinfo is well-formed XML with PairStatus 1 for a live right, /applist answers it and
not after RevokeGameStreamClient; StopGameStream frees the four ports. As root it runs in a
network namespace of its own (the ports are fixed).
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures  # noqa: E402

HOST = sys.argv[1]
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gamestream_control_probe.py")


def s_client(port, version):
    chain = subprocess.run("openssl s_client %s -connect 127.0.0.1:%d </dev/null 2>/dev/null | "
                           "openssl x509 -noout -fingerprint -sha256 -text" % (version, port),
                           shell=True, capture_output=True, text=True).stdout
    m = re.search(r"Fingerprint=([0-9A-F:]+)", chain)
    return (m.group(1).replace(":", "").lower() if m else None), chain


def pinned(port, pin, target):
    request = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % target).encode()
    out = subprocess.run([sys.executable, PROBE, "https", "--port", str(port), "--pin", pin, "--request-hex",
                          request.hex()], capture_output=True, text=True)
    answer = json.loads(out.stdout)
    if "reply" in answer:
        answer["reply"] = bytes.fromhex(answer["reply"]).decode()
    return answer


def body(reply):
    return reply.split("\r\n\r\n", 1)[1]


def well_formed(xml):
    return subprocess.run(["xmllint", "--noout", "-"], input=xml, text=True).returncode == 0


def ports_free():
    held = []
    try:
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.append(t)
        t.bind(("0.0.0.0", 47989))
        for p in (47998, 47999, 48000):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.append(u)
            u.bind(("0.0.0.0", p))
        return True
    except OSError:
        return False
    finally:
        for s in held:
            s.close()


def main():
    rc = devstack.rerun_in_own_netns([sys.executable, os.path.abspath(__file__), HOST], "VELMORA_ROAD_NETNS")
    if rc is not None:
        sys.exit(rc)
    tmp = tempfile.mkdtemp(prefix="velmora-gshe-")
    procs = []
    port = None
    log = os.path.join(tmp, "host.log")
    try:
        display, xvfb = devstack.start_xvfb(1280, 720)
        procs.append(xvfb)
        pulse_env, pulse = devstack.start_pulse(tmp)
        procs.append(pulse)
        env = devstack.host_env(os.path.join(tmp, "programdata"), tmp, display, pulse_env)
        # No STUN server here: names that fail at once.
        env.update({"VELMORA_STUN_HOST_1": "stun-one.invalid", "VELMORA_STUN_HOST_2": "stun-two.invalid",
                    # The outbound address is the veth end the namespace has.
                    "VELMORA_OUTBOUND_PROBE_ADDRESS": "10.77.0.2"})
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        port = devstack.ControlPort.wait(host)

        started = port.ask({"StartGameStream": {"server_name": "e2e-box"}})
        check("GameStreamStarted" in started, "StartGameStream starts the host: %s" % started)
        if "GameStreamStarted" not in started:
            return
        info = started["GameStreamStarted"]
        pin, https = info["certificate_sha256"], info["port"]
        check(re.fullmatch(r"[0-9a-f]{64}", pin) is not None, "the fingerprint is 64 lower-case hex digits")
        check(https == 47989, "the host serves on 47989")
        for version in ("-tls1_2", "-tls1_3"):
            print_, text = s_client(https, version)
            check(print_ == pin, "openssl %s is shown the published certificate" % version)
            check("NIST CURVE: P-256" in text and "DNS:velmora-gamestream.local" in text, "P-256 and the one name")
            check("Not Before: Jan  1 00:00:00 1975 GMT" in text and "Not After : Jan  1 00:00:00 4096 GMT" in text,
                  "the validity dates")
        other = "0" * 64
        check(pinned(https, other, "/serverinfo").get("error") == "certificate pin mismatch",
              "the probe refuses another print")

        again = port.ask({"StartGameStream": {"server_name": "e2e-box"}})
        check(again.get("GameStreamStarted", {}).get("certificate_sha256") == pin, "a second start keeps the host")

        granted = port.ask({"AuthorizeGameStreamClient": {"client_id": "probe-1", "host_id": "host-e2e"}})
        check("GameStreamClientAuthorized" in granted, "a launch right is issued: %s" % list(granted))
        token = granted.get("GameStreamClientAuthorized", {}).get("launch_token", "")
        query = "uniqueid=probe-1&hostid=host-e2e&launch_token=" + token
        served = pinned(https, pin, "/serverinfo?" + query)
        reply = served.get("reply", "")
        check(reply.startswith("HTTP/1.1 200 OK\r\n"), "/serverinfo answers 200")
        check(well_formed(body(reply)), "/serverinfo is well-formed XML")
        check("<hostname>e2e-box</hostname>" in reply and "<PairStatus>1</PairStatus>" in reply,
              "/serverinfo names the host and the live right")
        apps = pinned(https, pin, "/applist?" + query).get("reply", "")
        check(apps.startswith("HTTP/1.1 200 OK\r\n") and "Content-Length: 191\r\n" in apps and well_formed(body(apps)),
              "/applist answers the one application")
        status = port.ask("GetGameStreamStatus").get("GameStreamStatus", {})
        check(status.get("running") is True and status.get("paired_clients") == ["probe-1"] and
              status.get("certificate_sha256") == pin, "the status lists the authorised client: %s" % status)
        check(port.ask({"RevokeGameStreamClient": {"client_id": "probe-1"}}) == "Pong", "RevokeGameStreamClient → Pong")
        refused = pinned(https, pin, "/applist?" + query).get("reply", "")
        check(refused.startswith("HTTP/1.1 401 Unauthorized\r\n") and "Content-Length: 106\r\n" in refused,
              "a revoked right no longer lists applications")
        pair = pinned(https, pin, "/pair").get("reply", "")
        check(pair.startswith("HTTP/1.1 410 Unknown\r\n") and "Content-Length: 129\r\n" in pair, "/pair is 410")
        missing = pinned(https, pin, "/nothing").get("reply", "")
        check(missing.startswith("HTTP/1.1 404 Not Found\r\n") and "Content-Type" not in missing, "404 without a type")

        check(port.ask("StopGameStream") == "GameStreamStopped", "StopGameStream answers")
        check(ports_free(), "the four ports are free after the stop")
        stopped = port.ask("GetGameStreamStatus").get("GameStreamStatus", {})
        check(stopped.get("running") is False and stopped.get("certificate_sha256") is None, "no host after the stop")
        with open(log, errors="replace") as f:
            text = f.read()
        check(token and token not in text, "the launch token never reaches the log")
    finally:
        if port is not None:
            port.close()
        sys.exit(devstack.finish(procs, [], log, tmp))


if __name__ == "__main__":
    main()
