#!/usr/bin/python3
"""The app's local hosting with the GameStream host of velmora-host beside it: velmora-host run in a
network namespace of its own (its control port and 47989), the relay on TLS under a CA of the
test's own, and local mode started by velmora_in_app_host_driver over the app's services.

  in_app_gamestream_test.py <velmora-host> <velmora-relay> <velmora_in_app_host_driver>

The app starts the GameStream host through the control port and registers with its port and
fingerprint: a GameStream-first viewer at the relay is sent an endpoint on 47989 with the print
openssl s_client sees there, and a /serverinfo relayed through the app answers the host's XML.
Stopping local hosting stops the GameStream host again.
"""
import asyncio
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402

import websockets  # noqa: E402

HOST, RELAY, DRIVER = sys.argv[1], sys.argv[2], sys.argv[3]
NAME = "inapp-gs-box"


async def gamestream_viewer(url, token, device_id, path_query):
    """A GameStream-first viewer over signaling: the messages it was sent up to the endpoint, then
    the relayed answer to one control request (path, query built from the endpoint)."""
    seen = {}
    async with websockets.connect("wss" + url[5:] + "/ws?token=" + token, ssl=ssl.create_default_context()) as ws:
        async def until(kind):
            while kind not in seen:
                m = json.loads(await asyncio.wait_for(ws.recv(), 60))
                seen.setdefault(m.get("type"), m.get("payload"))
                if m.get("type") in ("Error", "DirectConnectResult") and not (m.get("payload") or {}).get("success"):
                    raise RuntimeError("the relay refused: %s" % m)
            return seen[kind]

        await ws.send(json.dumps({"type": "RegisterViewer",
                                  "payload": {"device_name": "gs-viewer", "device_id": "gs-viewer-key"}}))
        await until("Registered")
        await ws.send(json.dumps({"type": "DirectConnectRequest",
                                  "payload": {"target_device_id": device_id, "gamestream_first": True}}))
        await until("ConnectionResponse")
        endpoint = await until("GameStreamEndpoint")
        path, query = path_query(seen["ConnectionResponse"], endpoint)
        request_id = str(uuid.uuid4())
        await ws.send(json.dumps({"type": "GameStreamControlRequest", "payload": {
            "target_id": endpoint["host_client_id"], "request_id": request_id, "path": path, "query": query}}))
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 60))
            if m.get("type") == "GameStreamControlResponse" and m["payload"].get("request_id") == request_id:
                seen["answer"] = m["payload"]
                return seen


def main():
    devstack.rerun_alone("VELMORA_INAPP_GS_NETNS")
    tmp = tempfile.mkdtemp(prefix="velmora-inapp-gs-")
    procs = []
    log = os.path.join(tmp, "host.log")
    driver, lines = None, []
    try:
        url, _ = devstack.start_tls_relay(RELAY, tmp, procs)
        display, pulse_env = devstack.start_screen_and_sound(tmp, procs, 640, 480)
        env = devstack.host_env(os.path.join(tmp, "programdata"), tmp, display, pulse_env)
        env["VELMORA_OUTBOUND_PROBE_ADDRESS"] = "10.77.0.2"  # the veth end the namespace has
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        devstack.ControlPort.wait(host).close()
        tokens = devstack.sign_in_device(url, NAME)

        driver = subprocess.Popen([DRIVER, "--server", url, "--token", tokens["access_token"], "--name", NAME],
                                  env=dict(os.environ, DISPLAY=display), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(tmp, "driver.log"), "w"), text=True)
        procs.append(driver)

        def until(word, timeout=60):
            return devstack.wait_line(driver, lines, lambda l: word in l or re.search(r" error=\S", l), timeout)

        waiting = until("state waiting")
        check(waiting is not None and "mode=local code=yes" in waiting, "local hosting waits with a code: %r" % waiting)
        online = wait(lambda: [d for d in devstack._request(url + "/api/devices", token=tokens["access_token"])
                               if d.get("is_online")], 20) or []
        check(len(online) == 1, "the app is online at the relay: %r" % online)
        pin, _ = devstack.s_client(47989)
        check(pin is not None, "the GameStream host serves TLS on 47989")

        def serverinfo(response, endpoint):
            return "/serverinfo", {"uniqueid": response["viewer_id"], "hostid": endpoint["host_client_id"],
                                   "launch_token": endpoint["launch_token"]}

        seen = asyncio.run(gamestream_viewer(url, tokens["access_token"], online[0]["id"] if online else "", serverinfo))
        response, endpoint, answer = seen["ConnectionResponse"], seen["GameStreamEndpoint"], seen["answer"]
        check(response.get("accepted") is True and response.get("gamestream_launch_token") == endpoint["launch_token"],
              "the app accepts with a launch right: %s" % sorted(response))
        check(endpoint.get("port") == 47989, "the endpoint carries 47989: %s" % endpoint.get("port"))
        check(endpoint.get("certificate_sha256") == pin, "and the print openssl sees there: %s vs %s" %
              (endpoint.get("certificate_sha256"), pin))
        xml = answer.get("body", "")
        check(answer.get("status_code") == 200, "the relayed /serverinfo answers 200: %s" % answer.get("status_code"))
        check(subprocess.run(["xmllint", "--noout", "-"], input=xml, text=True).returncode == 0,
              "its body is well-formed XML")
        check("<hostname>%s</hostname>" % NAME in xml and "<PairStatus>1</PairStatus>" in xml and
              "<HttpsPort>47989</HttpsPort>" in xml, "the host's XML, with the app's name and the live right: %s" % xml[:400])

        driver.stdin.write("quit\n")
        driver.stdin.flush()
        check(devstack.wait_line(driver, lines, lambda l: l.startswith("stopped"), 30) is not None, "local hosting stops")
        check(wait(lambda: devstack.s_client(47989)[0] is None, 20), "and the GameStream host with it")
    except Exception as e:  # a broken step is one failure, with the logs below
        check(False, "the in-app GameStream road ran to its end: %r" % e)
    finally:
        if devstack.failures:
            sys.stdout.write("---- driver ----\n" + "".join(lines)[-6000:] + "\n")
            try:
                with open(os.path.join(tmp, "driver.log"), errors="replace") as f:
                    sys.stdout.write(f.read()[-8000:] + "\n")
            except OSError:
                pass
        sys.exit(devstack.finish(procs, [], log, tmp))


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
