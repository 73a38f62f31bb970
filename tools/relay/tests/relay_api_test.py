#!/usr/bin/python3
"""Drives velmora-relay over plain and TLS loopback with independent clients (urllib, websockets)."""

import asyncio
import json
import os
import ssl
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

from relay_support import check, failures, start_relay as _start

import websockets


RELAY = sys.argv[1]


def start_relay(*args):
    return _start(RELAY, *args)


def http(base, method, path, body=None, token=None, ctx=None):
    req = urllib.request.Request(base + path, method=method, data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 5))


async def signaling(base, ws_base, ctx):
    st, body = http(base, "POST", "/api/auth/device", {"installation_id": "i-1", "device_name": "box"}, ctx=ctx)
    auth = json.loads(body)
    check(st == 200 and auth["access_token"].count(".") == 2 and auth["user"]["id"], "device sign-in")
    token = auth["access_token"]

    try:
        async with websockets.connect(ws_base + "/ws?token=bogus", ssl=ctx):
            check(False, "bad token refused")
    except websockets.exceptions.InvalidStatusCode as e:
        check(e.status_code == 401, "bad token gives 401")

    async with websockets.connect(ws_base + "/ws?token=" + token, ssl=ctx) as host, \
            websockets.connect(ws_base + "/ws?token=" + token, ssl=ctx) as viewer:
        await host.send(json.dumps({"type": "RegisterHost", "payload": {"device_name": "box", "device_id": "hk-1"}}))
        reg = await recv(host)
        check(reg["type"] == "Registered" and len(reg["payload"]["connection_code"]) == 9, "host registered")
        host_id, dev_id = reg["payload"]["client_id"], reg["payload"]["device_id"]

        st, body = http(base, "GET", "/api/devices", token=token, ctx=ctx)
        devs = json.loads(body)
        check(st == 200 and [d["id"] for d in devs] == [dev_id] and devs[0]["is_online"], "device listed online")
        check(http(base, "GET", "/api/devices", ctx=ctx)[0] == 401, "device list needs a token")
        st, body = http(base, "GET", "/api/devices/access/" + devs[0]["access_id"], token=token, ctx=ctx)
        check(st == 200 and json.loads(body)["id"] == dev_id, "access id lookup")

        await viewer.send(json.dumps({"type": "SdpAnswer", "payload": {"target_id": host_id, "sdp": "x"}}))
        check((await recv(viewer))["type"] == "Error", "unregistered sender refused")

        await viewer.send(json.dumps({"type": "RegisterViewer", "payload": {"device_name": "laptop", "device_id": "v-1"}}))
        vreg = await recv(viewer)
        viewer_id = vreg["payload"]["client_id"]
        check(vreg["type"] == "Registered" and vreg["payload"]["connection_code"] is None, "viewer registered")

        await viewer.send(json.dumps({"type": "SdpAnswer", "payload": {"target_id": host_id, "sdp": "x"}}))
        check((await recv(viewer))["type"] == "Error", "unpaired peer refused")

        await viewer.send(json.dumps({"type": "DirectConnectRequest", "payload": {
            "target_device_id": dev_id, "pin": "", "codec": "h264", "gamestream_first": False}}))
        req = await recv(host)
        check(req == {"type": "ConnectionRequest", "payload": {"viewer_id": viewer_id, "viewer_name": "laptop",
              "codec": "h264", "gamestream_authorized": False, "gamestream_first": False}}, "connection request")
        res = await recv(viewer)
        check(res["type"] == "DirectConnectResult" and res["payload"] == {"success": True, "host_client_id": host_id},
              "direct connect result")

        await host.send(json.dumps({"type": "ConnectionResponse", "payload": {"viewer_id": viewer_id, "accepted": True}}))
        cr = await recv(viewer)
        check(cr["payload"].get("host_id") == host_id and cr["payload"]["accepted"], "response carries host id")

        # The sender's id comes from the relay, never from the payload.
        await host.send(json.dumps({"type": "SdpOffer", "payload": {"target_id": viewer_id, "sdp": "v=0", "from_id": "forged"}}))
        offer = await recv(viewer)
        check(offer["payload"]["from_id"] == host_id and offer["payload"]["sdp"] == "v=0", "offer from_id filled")

        await viewer.send(json.dumps({"type": "StartFileTransport", "payload": {"target_id": host_id, "viewer_id": "forged"}}))
        sft = await recv(host)
        check(sft == {"type": "StartFileTransport", "payload": {"viewer_id": viewer_id}}, "file transport request")

        await viewer.send(json.dumps({"type": "Ping", "payload": None}))
        check(await recv(viewer) == {"type": "Pong"}, "ping answered")

        await viewer.close()
        gone = await recv(host)
        check(gone == {"type": "PeerDisconnected", "payload": {"peer_id": viewer_id}}, "viewer loss reported")

    st, body = http(base, "POST", "/api/auth/refresh", {"refresh_token": auth["refresh_token"]}, ctx=ctx)
    check(st == 200 and json.loads(body)["refresh_token"] != auth["refresh_token"], "refresh")
    st, _ = http(base, "POST", "/api/auth/refresh", {"refresh_token": auth["refresh_token"]}, ctx=ctx)
    check(st == 401, "refresh token is single-use")
    st, _ = http(base, "POST", "/api/crash/report", {"device_name": "box", "error_message": "boom"}, ctx=ctx)
    check(st == 200, "crash report")


async def gamestream_admission(base, ws_base, ctx, admits):
    """A host's advertisement, in either registration (a host-mode RegisterHost or an always-on
    RegisterDevice), and a viewer's gamestream_first request: admitted only when the relay serves
    TLS and GameStream is on; the accepted response's token comes back to the viewer as a
    GameStreamEndpoint."""
    st, body = http(base, "POST", "/api/auth/device", {"installation_id": "i-gs", "device_name": "gs"}, ctx=ctx)
    token = json.loads(body)["access_token"]
    pin = "ab" * 32
    for kind, advert, valid in (
            (kind, advert, valid) for kind in ("RegisterHost", "RegisterDevice")
            for advert, valid in (({"gamestream_port": 47989, "gamestream_cert_sha256": pin}, True),
                                  ({"gamestream_port": 1234, "gamestream_cert_sha256": pin}, False),
                                  ({"gamestream_port": 47989, "gamestream_cert_sha256": pin.upper()}, False))):
        async with websockets.connect(ws_base + "/ws?token=" + token, ssl=ctx) as host, \
                websockets.connect(ws_base + "/ws?token=" + token, ssl=ctx) as viewer:
            udp = {"video": ["10.0.0.5:47998"], "audio": ["10.0.0.5:48000"], "control": ["10.0.0.5:47999"]}
            await host.send(json.dumps({"type": kind, "payload": dict(
                {"device_name": "gs", "device_id": "hk-gs", "gamestream_addresses": ["10.0.0.5:47989"],
                 "gamestream_udp_candidates": udp}, **advert)}))
            reg = await recv(host)
            check(reg["type"] == {"RegisterHost": "Registered", "RegisterDevice": "DeviceRegistered"}[kind],
                  "%s is answered: %s" % (kind, reg["type"]))
            host_id, dev_id = reg["payload"]["client_id"], reg["payload"]["device_id"]
            await viewer.send(json.dumps({"type": "RegisterViewer", "payload": {"device_name": "v", "device_id": "v-gs"}}))
            viewer_id = (await recv(viewer))["payload"]["client_id"]
            await viewer.send(json.dumps({"type": "DirectConnectRequest", "payload": {
                "target_device_id": dev_id, "pin": "", "codec": "h264", "gamestream_first": True}}))
            req = await recv(host)
            want = admits and valid
            check(req["payload"]["gamestream_authorized"] is want,
                  "%s: gamestream_authorized %s (admits=%s, valid=%s)" % (kind, want, admits, valid))
            await recv(viewer)  # DirectConnectResult
            launch = "L" * 43
            await host.send(json.dumps({"type": "ConnectionResponse", "payload": {
                "viewer_id": viewer_id, "accepted": True, "gamestream_launch_token": launch,
                "gamestream_expires_at_ms": 1900000000000, "gamestream_host_id": host_id}}))
            first = await recv(viewer)
            if want:
                check(first == {"type": "GameStreamEndpoint", "payload": {
                    "host_client_id": host_id, "addresses": ["10.0.0.5:47989"], "port": 47989,
                    "certificate_sha256": pin, "launch_token": launch, "expires_at_ms": 1900000000000,
                    "udp_candidates": udp}}, "%s: the endpoint built from the host's advertisement and token" % kind)
                first = await recv(viewer)
            check(first["type"] == "ConnectionResponse", "then the response itself")


async def takeover(base, ws_base):
    """Another installation's registration naming a registered device (its id or its program's
    key) gets a device of its own; the first host keeps its place. The same installation, signed
    in again, takes it over."""
    def sign_in(installation):
        return json.loads(http(base, "POST", "/api/auth/device", {"installation_id": installation})[1])

    owner = sign_in("i-owner")
    async with websockets.connect(ws_base + "/ws?token=" + owner["access_token"]) as host:
        await host.send(json.dumps({"type": "RegisterHost", "payload": {"device_name": "box", "device_id": "hk-t"}}))
        reg = (await recv(host))["payload"]
        dev_id, host_id = reg["device_id"], reg["client_id"]
        for kind, payload in (("RegisterDevice", {"device_id": dev_id}),
                              ("RegisterHost", {"device_id": "hk-t", "persistent_device_id": dev_id})):
            other = sign_in("i-other")
            async with websockets.connect(ws_base + "/ws?token=" + other["access_token"]) as thief:
                await thief.send(json.dumps({"type": kind, "payload": dict(payload, device_name="thief")}))
                got = (await recv(thief))["payload"]
                check(got["device_id"] != dev_id, "%s by another installation gets a device of its own" % kind)
                await thief.send(json.dumps({"type": "DirectConnectRequest", "payload": {"target_device_id": dev_id}}))
                req = await recv(host)
                while req["type"] == "PeerDisconnected":  # the thief before, gone
                    req = await recv(host)
                check(req["type"] == "ConnectionRequest", "after its %s the first host still takes requests" % kind)
                res = (await recv(thief))["payload"]
                check(res.get("host_client_id") == host_id, "and the code still leads to it: %s" % res)
        again = json.loads(http(base, "POST", "/api/auth/refresh", {"refresh_token": owner["refresh_token"]})[1])
        async with websockets.connect(ws_base + "/ws?token=" + again["access_token"]) as same:
            await same.send(json.dumps({"type": "RegisterDevice", "payload": {"device_id": dev_id}}))
            check((await recv(same))["payload"]["device_id"] == dev_id,
                  "the same installation (its refreshed token) takes its device over")


def as_nobody(argv):
    import pwd
    nobody = pwd.getpwnam("nobody")
    return subprocess.run(["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups",
                           "--", *argv], capture_output=True, text=True, timeout=20)


PROBE = """
import sys, urllib.request, urllib.error
try:
    r = urllib.request.urlopen(urllib.request.Request(sys.argv[1] + "/api/auth/device", data=b'{"installation_id":"x"}',
                                                      method="POST"), timeout=5)
    print("signed in", r.status)
except (urllib.error.URLError, OSError) as e:
    print("refused", e)
"""


def peer_users(tmp):
    """A peer on this machine is served only when it is the starter's or a named user's; with
    --user the relay runs as that user after binding and still serves the one who started it."""
    import pwd
    nobody = pwd.getpwnam("nobody").pw_uid
    for args, admitted in (((), False), (("--peer-uid", str(nobody)), True)):
        relay, base = start_relay(*args)
        try:
            out = as_nobody(["/usr/bin/python3", "-c", PROBE, base]).stdout
            check(out.startswith("signed in") == admitted,
                  "another user's sign-in %s with %s: %s" % ("served" if admitted else "refused", args, out.strip()))
            check(http(base, "POST", "/api/auth/device", {"installation_id": "mine"})[0] == 200,
                  "the starter's sign-in is served with %s" % (args,))
        finally:
            relay.terminate()
            relay.wait(10)
    relay, base = start_relay("--user", "nobody", "--download-dir", tmp)
    try:
        with open("/proc/%d/status" % relay.pid) as f:
            uids = [line.split()[1:] for line in f if line.startswith("Uid:")][0]
        check(uids == [str(nobody)] * 4, "--user nobody: it runs as nobody (%s)" % uids)
        check(http(base, "POST", "/api/auth/device", {"installation_id": "mine"})[0] == 200,
              "--user nobody: it still serves the one who started it")
        out = as_nobody(["/usr/bin/python3", "-c", PROBE, base]).stdout
        check(out.startswith("refused"), "--user nobody: nobody's own sign-in is refused: %s" % out.strip())
    finally:
        relay.terminate()
        relay.wait(10)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "windows.manifest.json"), "w") as f:
            f.write('{"version":"1.2.3"}')
        relay, base = start_relay("--download-dir", tmp)
        try:
            asyncio.run(signaling(base, "ws" + base[4:], None))
            asyncio.run(gamestream_admission(base, "ws" + base[4:], None, False))
            asyncio.run(takeover(base, "ws" + base[4:]))
            st, body = http(base, "GET", "/api/download/windows.manifest.json")
            check(st == 200 and json.loads(body)["version"] == "1.2.3", "manifest served")
            check(http(base, "GET", "/api/download/../etc")[0] == 404, "no path escape")
        finally:
            relay.terminate()
            relay.wait(10)

        cert, key = os.path.join(tmp, "c.pem"), os.path.join(tmp, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True)
        relay, base = start_relay("--cert", cert, "--key", key)
        try:
            check(base.startswith("https://"), "TLS listener")
            ctx = ssl.create_default_context(cafile=cert)
            asyncio.run(signaling(base, "wss" + base[5:], ctx))
            asyncio.run(gamestream_admission(base, "wss" + base[5:], ctx, True))
        finally:
            relay.terminate()
            relay.wait(10)
        relay, base = start_relay("--cert", cert, "--key", key, "--no-gamestream")
        try:
            asyncio.run(gamestream_admission(base, "wss" + base[5:], ssl.create_default_context(cafile=cert), False))
        finally:
            relay.terminate()
            relay.wait(10)

        # A secret file: a restarted relay takes the tokens the one before it handed out; a file
        # others can read, or not one of ours, is refused.
        secret = os.path.join(tmp, "relay.secret")
        tokens = []
        for run in range(2):
            relay, base = start_relay("--secret-file", secret)
            try:
                st, body = http(base, "POST", "/api/auth/device", {"installation_id": "i-%d" % run})
                tokens.append(json.loads(body)["access_token"])
                check(http(base, "GET", "/api/devices", token=tokens[0])[0] == 200,
                      "run %d takes the first run's token" % (run + 1))
            finally:
                relay.terminate()
                relay.wait(10)
        check(oct(os.stat(secret).st_mode & 0o777) == "0o600", "the secret file is 0600")
        relay, base = start_relay()
        try:
            check(http(base, "GET", "/api/devices", token=tokens[0])[0] == 401, "a relay without it refuses the token")
        finally:
            relay.terminate()
            relay.wait(10)
        os.chmod(secret, 0o644)
        p = subprocess.run([RELAY, "--secret-file", secret], capture_output=True, text=True, timeout=10)
        check(p.returncode == 2 and "only we can read" in p.stderr, "a secret file others can read is refused")
        os.chmod(secret, 0o600)
        os.symlink(secret, secret + ".link")
        p = subprocess.run([RELAY, "--secret-file", secret + ".link"], capture_output=True, text=True, timeout=10)
        check(p.returncode == 2, "a link in place of the secret file is refused")

        if os.geteuid() == 0:
            os.chmod(tmp, 0o755)
            peer_users(tmp)
        else:
            print("not root: the peer users' checks skipped")

        p = subprocess.run([RELAY, "--listen", "0.0.0.0", "--port", "0"], capture_output=True, text=True, timeout=10)
        check(p.returncode != 0, "plain listener refused off loopback")

    print(f"relay_api: {0 if failures else 1} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
