#!/usr/bin/python3
"""The demo's relay and the roads' sound server and X display to another local user.

  demo_relay_other_user_test.py <velmora-host> <velmora-relay> <velmora_fake_logind>

As root, in a network namespace of its own: devstack.py run (as scripts/run starts it), the
roads' sound server (devstack.start_pulse) and their X display (devstack.start_xvfb). Another
local user made for the test (useradd -M, removed after) tries what a stranger on the machine
would: a device sign-in at the demo's relay without checking its certificate, the device list, a RegisterDevice with the demo host's device
id held open while a viewer types the code, pactl load-module into the roads' sound server and
xdpyinfo on a road's X display. The relay refuses the sign-in and lists nothing, runs as nobody,
and the viewer still reaches the demo's host; the sound server runs as nobody and loads no module
for that user; the display lets in only holders of its cookie.
"""
import json
import os
import pwd
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, comm, failures  # noqa: E402
import other_user  # noqa: E402
from other_user import OtherUser, uids_of  # noqa: E402

HOST, RELAY, LOGIND = sys.argv[1:4]

# Run as the other user: sign in (certificate unchecked), list the codes, register as the listed
# devices (or the one named) and hold that connection until stdin closes.
STRANGER = r"""
import asyncio, json, ssl, sys, urllib.request
url, known = sys.argv[1], sys.argv[2]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def ask(path, body=None, token=None):
    r = urllib.request.Request(url + path, data=None if body is None else json.dumps(body).encode(),
                               headers=dict({"Content-Type": "application/json"},
                                            **({"Authorization": "Bearer " + token} if token else {})))
    with urllib.request.urlopen(r, context=ctx, timeout=10) as f:
        return json.loads(f.read())

try:
    tokens = ask("/api/auth/device", {"installation_id": "stranger", "device_name": "velmora-demo-host"})
except Exception as e:
    print("sign-in refused: %s: %s" % (type(e).__name__, e), flush=True)
    sys.stdin.read()
    sys.exit(0)
print("signed in", flush=True)
devices = ask("/api/devices", token=tokens["access_token"])
print("codes " + json.dumps([d["access_id"] for d in devices]), flush=True)

async def register():
    import websockets
    ws_url = url.replace("https://", "wss://", 1) + "/ws?token=" + tokens["access_token"]
    async with websockets.connect(ws_url, ssl=ctx) as ws:
        for device in [d["id"] for d in devices] or [known]:
            await ws.send(json.dumps({"type": "RegisterDevice",
                                      "payload": {"device_id": device, "device_name": "velmora-demo-host"}}))
            print("reply " + await ws.recv(), flush=True)
        print("registered", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(register())
"""


def lines_until(proc, ends, timeout):
    """The stranger's lines until one starts with one of ends (or it ends, or the time is up)."""
    out, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        line = proc.stdout.readline().decode("utf-8", "replace").rstrip("\n")
        if not line:
            break
        out.append(line)
        if line.startswith(ends):
            break
    return out


def the_relay_admits_only_the_demo(probe, run, state):
    line = run.wait_said("Connection code: ", 120)
    if not check(line is not None, "scripts/run prints a connection code"):
        return
    code = line.split(": ", 1)[1].strip()
    with open(state) as f:
        recorded = json.load(f)
    url = recorded["relay"]
    os.environ["SSL_CERT_FILE"] = recorded["ca"]
    relays = [p for p in devstack.descendants(run.proc.pid) if comm(p) == "velmora-relay"]
    nobody = pwd.getpwnam("nobody").pw_uid
    if check(len(relays) == 1, "the demo runs one relay"):
        check(uids_of(relays[0]) == {nobody}, "the relay runs as nobody once bound: uids %s" % uids_of(relays[0]))
    # The demo itself (root) still signs in and sees its host.
    mine = devstack.sign_in_device(url, "the-demo-itself")
    devices = devstack._request(url + "/api/devices", token=mine["access_token"])
    host = [d for d in devices if d["access_id"] == code]
    if not check(len(host) == 1 and host[0]["is_online"], "the demo's own sign-in lists its host online: %s" % devices):
        return

    stranger = subprocess.Popen(probe.argv(["/usr/bin/python3", "-c", STRANGER, url, host[0]["id"]]),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        said = lines_until(stranger, ("sign-in refused", "registered", "Traceback"), 30)
        check(said[:1] and said[0].startswith("sign-in refused"), "the relay refuses another user's sign-in: %s" % said)
        check(not any(code in l for l in said), "and lists it no code: %s" % said)
        # While the stranger holds whatever it registered, the code still leads to the demo's host.
        check(run.reachable(url, code), "a viewer typing the code reaches the demo's host, not the other user")
    finally:
        stranger.stdin.close()
        try:
            stranger.wait(10)
        except subprocess.TimeoutExpired:
            stranger.kill()
            stranger.wait()


def the_sound_server_takes_no_module(probe, tmp):
    env, pulse = devstack.start_pulse(tmp)
    try:
        devstack.wait(lambda: comm(pulse.pid) == "pulseaudio", 5)  # setpriv has passed it on
        check(uids_of(pulse.pid) == {pwd.getpwnam("nobody").pw_uid},
              "the roads' sound server runs as nobody, not root: uids %s" % uids_of(pulse.pid))
        other_user.sound_server_takes_no_module(probe.name, env["PULSE_SERVER"], env.get("PULSE_COOKIE", ""),
                                                "the roads'")
        tone = devstack.play_tone(env, os.path.join(tmp, "tone.wav"), 1000, 5)
        try:
            pitch, level = devstack.null_sink_tone(env)
        finally:
            devstack.stop(tone)
        check(abs(pitch - 1000) < 30 and level > 0.1,
              "root's clients (paplay, parec) still play and record there: %.0f Hz at %.2f" % (pitch, level))
    finally:
        devstack.stop(pulse)


def the_roads_display_admits_only_ours(probe, tmp):
    """A road's screen (start_xvfb without a folder of its cookie): refused to the other user, told
    our cookie file's path or not; open to us, and to that user once handed a copy of its own."""
    display, xvfb = devstack.start_xvfb(640, 480)
    try:
        for env in ({"DISPLAY": display}, {"DISPLAY": display, "XAUTHORITY": os.environ.get("XAUTHORITY", "")}):
            rc, out = probe.run(["xdpyinfo"], env)
            check(rc != 0, "another user's xdpyinfo on the roads' display %s is refused (%s): %s" %
                  (display, " ".join(env), out[-200:]))
        ours = subprocess.run(["xdpyinfo"], env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        check(ours.returncode == 0, "our own clients get in there: %s" % ours.stderr.decode()[-200:])
        copy = devstack.own_xauthority_for(display, tmp, pwd.getpwnam(probe.name))
        rc, out = probe.run(["xdpyinfo"], {"DISPLAY": display, "XAUTHORITY": copy})
        check(rc == 0, "so does a user we hand its copy to (%s): %s" % (copy, out[-200:]))
    finally:
        devstack.stop(xvfb)


def main():
    devstack.rerun_alone("VELMORA_DEMO_RELAY_USER_NETNS")
    if os.geteuid() != 0:
        print("skipped: needs root (a network namespace, useradd)")
        return
    tmp = devstack.work_folder("velmora-demo-relay-user-")
    state = os.path.join(tmp, "state.json")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    run = None
    with OtherUser() as probe:
        try:
            the_sound_server_takes_no_module(probe, tmp)
            the_roads_display_admits_only_ours(probe, tmp)
            run = devstack.DemoRun(HOST, RELAY, state, ("--logind", LOGIND), env=env)
            the_relay_admits_only_the_demo(probe, run, state)
        finally:
            if run is not None and (run.proc.poll() is None or failures):
                run.stop()
            if not os.environ.get("ROAD_KEEP"):
                shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)
