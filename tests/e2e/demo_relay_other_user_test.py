#!/usr/bin/python3
"""The demo's relay and the roads' sound server to another local user.

  demo_relay_other_user_test.py <velmora-host> <velmora-relay> <velmora_fake_logind>

As root, in a network namespace of its own: devstack.py run (as scripts/run starts it) and the
roads' sound server (devstack.start_pulse). Another local user made for the test (useradd -M,
removed after) tries what a stranger on the machine would: a device sign-in at the demo's relay
without checking its certificate, the device list, a RegisterDevice with the demo host's device
id held open while a viewer types the code, and pactl load-module into the roads' sound server.
The relay refuses the sign-in and lists nothing, runs as nobody, and the viewer still reaches the
demo's host; the sound server runs as nobody and loads no module for that user.
"""
import json
import os
import pwd
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures  # noqa: E402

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


def as_user(name, argv, env=None):
    """argv run as user name: (exit code, output)."""
    r = subprocess.run(["runuser", "-u", name, "--", "env", "-i", "PATH=/usr/bin:/bin",
                        *("%s=%s" % kv for kv in (env or {}).items()), *argv],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return r.returncode, r.stdout.decode("utf-8", "replace").strip()


def uids_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return set(map(int, re.search(r"^Uid:\s+(.*)$", f.read(), re.M).group(1).split()))


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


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

    stranger = subprocess.Popen(["runuser", "-u", probe, "--", "env", "-i", "PATH=/usr/bin:/bin",
                                 "/usr/bin/python3", "-c", STRANGER, url, host[0]["id"]],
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
        root_env = dict(os.environ, **env)

        def modules():
            return subprocess.run(["pactl", "list", "short", "modules"], env=root_env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL).stdout.decode().splitlines()
        before = modules()
        check(any("module-null-sink" in m for m in before), "it has the roads' null sink: %s" % before)
        fifo = "/tmp/velmora-probe-fifo-%s" % uuid.uuid4().hex[:8]
        for given in ({"PULSE_SERVER": env["PULSE_SERVER"]},
                      {"PULSE_SERVER": env["PULSE_SERVER"], "PULSE_COOKIE": env.get("PULSE_COOKIE", "")}):
            rc, out = as_user(probe, ["pactl", "load-module", "module-pipe-sink", "file=" + fifo], given)
            check(rc != 0, "pactl load-module as another user is refused (%s): %s" % (", ".join(given), out))
        check(modules() == before and not os.path.exists(fifo), "its modules are as they were, no FIFO made")
        tone = devstack.play_tone(env, os.path.join(tmp, "tone.wav"), 1000, 5)
        try:
            pitch, level = devstack.null_sink_tone(env)
        finally:
            devstack.stop(tone)
        check(abs(pitch - 1000) < 30 and level > 0.1,
              "root's clients (paplay, parec) still play and record there: %.0f Hz at %.2f" % (pitch, level))
    finally:
        devstack.stop(pulse)


def main():
    devstack.rerun_alone("VELMORA_DEMO_RELAY_USER_NETNS")
    if os.geteuid() != 0:
        print("skipped: needs root (a network namespace, useradd)")
        return 0
    tmp = devstack.work_folder("velmora-demo-relay-user-")
    state = os.path.join(tmp, "state.json")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    probe = "velmora-probe-" + uuid.uuid4().hex[:6]
    subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", probe], check=True)
    run = None
    try:
        the_sound_server_takes_no_module(probe, tmp)
        run = devstack.DemoRun(HOST, RELAY, state, ("--logind", LOGIND), env=env)
        the_relay_admits_only_the_demo(probe, run, state)
    finally:
        if run is not None:
            if run.proc.poll() is None or failures:
                run.stop()
        subprocess.run(["userdel", probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.environ.get("ROAD_KEEP"):
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)
