#!/usr/bin/python3
"""The demo on a shared machine: what another local user gets from a running scripts/run, and
what a crashed host and a killed demo leave.

  demo_shared_machine_test.py <velmora-host> <velmora-relay> <velmora_fake_logind>

As root, in a network namespace with a veth pair: devstack.py run (as scripts/run starts it) with
its own Xvfb, sound server and console user. Another local user made for the test (useradd -M,
removed after) gets nothing: no module loaded into the demo's sound server (which runs as the
console user, its socket in that user's folder, cookies asked, module loading off once set up),
no X connection (the display asks a cookie that only the host and the console user hold), no
state file, CA copy, host log or device identity to read, no look into the console user's home;
the demo's host leaves the app's control port 127.0.0.1:27183 alone. kill -9 of the demo's host:
scripts/run says so and starts it again, reachable by the same code. A program that stops the
host's hosting: the terminal says so. kill -9 of scripts/run: nothing it started runs a moment
later; the next start says what it removed (the user, its folder, a file the user wrote in /tmp,
the firewall table, the state file); a second demo on its relay port says the port is taken and
names --relay-port; Ctrl-C of the running one removes what its user wrote in /tmp.
"""
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, comm, failures, running, wait  # noqa: E402
import other_user  # noqa: E402

HOST, RELAY, LOGIND = sys.argv[1:4]


# Run as the other user: which of the paths on stdin it can read, and which of those hold a secret.
READER = """
import sys
secrets = sys.argv[1:]
for path in sys.stdin.read().split("\\0"):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        continue
    print(path, [s for s in secrets if s.encode() in data])
"""


def readable_by(name, paths, secrets):
    r = subprocess.run(["runuser", "-u", name, "--", "/usr/bin/python3", "-c", READER, *secrets],
                       input="\0".join(paths).encode(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return r.stdout.decode().splitlines()


def write_outside(user):
    """A file the demo's user writes in /tmp, as a viewer's upload there would be: its path."""
    path = "/tmp/velmora-demo-upload-%s" % uuid.uuid4().hex[:8]
    rc, out = other_user.run_as(user, ["sh", "-c", "echo from-a-viewer > %s" % path])
    check(rc == 0 and pwd.getpwuid(os.stat(path).st_uid).pw_name == user,
          "the demo's user writes %s (%s)" % (path, out))
    return path


def started(run):
    line = run.wait_said("Connection code: ", 120)
    if not check(line is not None, "scripts/run prints a connection code"):
        return None
    session = run.said("Console session: user ")
    if not check(session is not None, "with a console user of its own: %s" % session):
        return None
    return line.split(": ", 1)[1].strip(), session.split("user ", 1)[1].split(",", 1)[0]


def the_other_user_gets_nothing(probe, run, state, code, user):
    with open(state) as f:
        recorded = json.load(f)
    demo = os.path.dirname(recorded["log"])
    pw = pwd.getpwnam(user)
    pids = devstack.descendants(run.proc.pid)
    pulse = [p for p in pids if comm(p) == "pulseaudio"]
    if check(len(pulse) == 1, "the demo runs one sound server"):
        with open("/proc/%d/status" % pulse[0]) as f:
            uids = re.search(r"^Uid:\s+(.*)$", f.read(), re.M).group(1).split()
        check(set(map(int, uids)) == {pw.pw_uid}, "as its console user %s, not root: uids %s" % (user, uids))

    # The sound server, where the host reaches it: its socket folder is the console user's, and
    # it asks a cookie.
    hosts = [p for p in pids if comm(p) == "velmora-host"]
    host_env = {}
    if hosts:
        with open("/proc/%d/environ" % hosts[0], "rb") as f:
            host_env = dict(v.decode().split("=", 1) for v in f.read().split(b"\0") if b"=" in v)
    native = host_env.get("PULSE_SERVER", "").replace("unix:", "", 1)
    check(native != "", "the host is given the sound server's socket: %s" % native)
    cookie = host_env.get("PULSE_COOKIE", os.path.join(demo, "home", ".config", "pulse", "cookie"))
    other_user.sound_server_takes_no_module(probe, "unix:" + native, cookie, "the demo's")

    # The X display asks the cookie the host and the console user hold.
    display = re.search(r"Xvfb (:\d+)", run.said("No DISPLAY: ") or "")
    if check(display is not None, "the demo brings its own Xvfb"):
        xauthority = os.path.join(demo, "Xauthority")
        for env in ({"DISPLAY": display.group(1)}, {"DISPLAY": display.group(1), "XAUTHORITY": xauthority}):
            rc, out = other_user.run_as(probe, ["xdpyinfo"], env)
            check(rc != 0, "another user gets no X connection (%s): %s" % (" ".join(env), out[:120]))
        rc, out = other_user.run_as(user, ["xdpyinfo"], {"DISPLAY": display.group(1), "XAUTHORITY": xauthority})
        check(rc == 0, "the console user does: %s" % out[:120])
        st = os.stat(xauthority) if os.path.exists(xauthority) else None
        check(st is not None and st.st_mode & 0o777 == 0o600 and st.st_uid == pw.pw_uid,
              "the cookie file is 0600, the console user's")

    # Nothing of the demo's can be read that holds its code or its device, nor the home listed.
    identity = os.path.join(demo, "programdata", "VelmoraRemote", "device_identity")
    secrets = [code]
    if os.path.exists(identity):
        secrets += re.findall(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", open(identity).read())
    files = [state, recorded["ca"], identity]
    for top, dirs, names in os.walk(demo):
        files += [os.path.join(top, n) for n in names]
    got = [line for line in readable_by(probe, files, secrets) if not line.endswith(" []")]
    check(got == [], "another user reads no file of the demo that holds its code or device id: %s" % got)
    home = os.path.join(demo, "home")
    rc, out = other_user.run_as(probe, ["ls", home])
    check(rc != 0 and os.stat(home).st_mode & 0o777 == 0o700, "nor lists the console user's home (0700): %s" % out)
    for path in (state, recorded["ca"]):
        rc, _ = other_user.run_as(probe, ["cat", path])
        check(rc != 0, "nor reads %s" % path)
    app_port = socket.socket()
    try:
        check(app_port.connect_ex(("127.0.0.1", devstack.ControlPort.PORT)) != 0,
              "the demo's host leaves the app's control port 127.0.0.1:%d alone" % devstack.ControlPort.PORT)
    finally:
        app_port.close()
    return recorded


def main():
    devstack.rerun_alone("VELMORA_DEMO_SHARED_NETNS")
    if os.geteuid() != 0:
        print("skipped: needs root (a network namespace, useradd)")
        return 0
    tmp = tempfile.mkdtemp(prefix="velmora-demo-shared-")
    os.chmod(tmp, 0o755)
    state = os.path.join(tmp, "state.json")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    probe = "velmora-probe-" + uuid.uuid4().hex[:6]
    subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", probe], check=True)
    run = second = None
    try:
        run = devstack.DemoRun(HOST, RELAY, state, ("--logind", LOGIND), env=env)
        first = started(run)
        if first is None:
            return
        code, user = first
        recorded = the_other_user_gets_nothing(probe, run, state, code, user)
        os.environ["SSL_CERT_FILE"] = recorded["ca"]
        demo = os.path.dirname(recorded["log"])

        # The host crashes: scripts/run says so and starts it again, reachable by its code.
        hosts = [p for p in devstack.descendants(run.proc.pid) if comm(p) == "velmora-host"]
        if check(len(hosts) == 1, "the demo runs one host"):
            mark = run.mark()
            os.kill(hosts[0], signal.SIGKILL)
            check(run.wait_said("The host ended (killed by SIGKILL); starting it again", 20, mark) is not None,
                  "after kill -9 of the host, scripts/run says it ended and starts it again")
            check(run.wait_said("The host is back: connection code %s" % code, 60, mark) is not None,
                  "and says when it is back, by the same code")
            check(run.reachable(recorded["relay"], code), "a viewer sees the demo desktop by that code again")

        # Something on the machine stops its hosting: the terminal says so.
        mark = run.mark()
        port = devstack.ControlPort.wait(port=devstack.DEMO_CONTROL_PORT)
        try:
            check(port.ask("StopWebRtc") == "WebRtcStopped", "the demo's own control port stops its hosting")
        finally:
            port.close()
        check(run.wait_said("The host stopped hosting: ", 20, mark) is not None,
              "scripts/run says its hosting stopped: %s" % run.said("The host stopped hosting: ", mark))

        # kill -9 of scripts/run: nothing of it runs a moment later.
        upload = write_outside(user)
        pids = devstack.descendants(run.proc.pid)
        os.kill(run.proc.pid, signal.SIGKILL)
        run.proc.wait()
        left = wait(lambda: [p for p in pids if running(p)] == [], 10)
        check(left, "after kill -9 of scripts/run nothing it started runs: %s" %
              ["%d %s" % (p, comm(p)) for p in pids if running(p)])
        probe_relay = socket.socket()
        try:
            check(probe_relay.connect_ex(("127.0.0.1", devstack.DEMO_RELAY_PORT)) != 0, "its relay is gone")
        finally:
            probe_relay.close()

        # The next start removes what it left, and says so.
        second = devstack.DemoRun(HOST, RELAY, state, ("--logind", LOGIND), env=env)
        then = started(second)
        said = second.said("scripts/run: an earlier demo did not end cleanly (killed); removed what it left: ") or ""
        check("its console user %s" % user in said and "its folder %s" % demo in said and
              "the firewall table inet velmora_remote" in said and "its state file %s" % state in said,
              "the next scripts/run removes the killed one's user, folder, firewall table and state file: %s" % said)
        try:
            pwd.getpwnam(user)
            check(False, "the killed demo's user is gone")
        except KeyError:
            pass
        check(not os.path.exists(demo) and not os.path.exists(upload),
              "its folder and what its user wrote in /tmp are gone")
        if then is not None:
            # A second demo on the same relay port: a clear message, nothing started.
            third = devstack.DemoRun(HOST, RELAY, os.path.join(tmp, "third.json"), ("--logind", LOGIND), env=env)
            try:
                third.proc.wait(60)
            except subprocess.TimeoutExpired:
                pass
            check(third.proc.returncode == 1 and third.said(
                "scripts/run: port %d on 127.0.0.1, the demo's relay's, is taken" % devstack.DEMO_RELAY_PORT) and
                "scripts/run --relay-port N" in third.said("scripts/run: port "),
                "a second demo on the taken relay port says so, names --relay-port and stops: %s" %
                third.said("scripts/run: "))
            if third.proc.poll() is None:
                third.stop()
            upload = write_outside(then[1])
            second.stop()
            check(second.said("Removed what the demo's user wrote outside its home: %s" % upload) is not None,
                  "at Ctrl-C scripts/run removes what its user wrote outside its home, and says so")
            check(not os.path.exists(upload), "the file is gone, not left to a deleted user")
    finally:
        for r in (second, run):
            if r is not None and r.proc.poll() is None:
                r.stop()
            elif r is not None and failures:
                r.stop()  # prints its lines
        subprocess.run(["userdel", probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.environ.get("ROAD_KEEP"):
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)
