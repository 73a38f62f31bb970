#!/usr/bin/python3
"""The demo beside a real login session: scripts/run started with DISPLAY from a terminal on the
machine's own desktop, whose console session comes from the machine's logind.

  demo_login_session_test.py <velmora-host> <velmora-relay> <velmora_fake_logind> [<velmora_remote>]

As root, in a network namespace of its own: an Xvfb that admits only cookie holders stands for
the desktop; the machine's logind is the tests' logind on a bus of its own, which the whole
machine here (DBUS_SYSTEM_BUS_ADDRESS) takes for the system bus; its active session on that
display belongs to a user made for the test and is led by a process started before the demo,
holding the session's cookie (a file of that user's, written for this host name as a display
manager writes it) in its environment. devstack.py run (as scripts/run starts it, in a PID
namespace of its own) then takes that session: a browser viewer's pointer move, click and text
reach the desktop (xev's window records them), and so do those of the app that scripts/client
opens, with the code typed (given velmora_remote). With the leader holding no cookie, the input
cannot reach the display, and the host's log and the demo's console say so, once.
"""
import os
import pwd
import re
import subprocess
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
sys.path.insert(0, HERE)
import devstack  # noqa: E402
from devstack import check, failures, wait  # noqa: E402
import client_support  # noqa: E402

HOST, RELAY, LOGIND = sys.argv[1:4]
CLIENT = sys.argv[4] if len(sys.argv) > 4 else None
DEVSTACK = os.path.join(HERE, "..", "..", "tools", "devstack", "devstack.py")
WIDTH, HEIGHT = 1280, 720
TYPED = "velmora"

# The page's input, once its input channel is open, again every 1.5 s (the first may come before
# the host's input path is up): a move to (320, 180), a left click there, then text.
INPUT_SCRIPT = devstack.input_channel_script("""
    const at = {x: 320, y: 180, screenWidth: %d, screenHeight: %d};
    let rounds = 0;
    const beat = setInterval(() => {
      if (ch.readyState !== "open" || ++rounds > 6) return clearInterval(beat);
      ch.send(JSON.stringify(Object.assign({type: "mouse", action: "move"}, at)));
      ch.send(JSON.stringify(Object.assign({type: "mouse", action: "down", button: 0}, at)));
      ch.send(JSON.stringify(Object.assign({type: "mouse", action: "up", button: 0}, at)));
      ch.send(JSON.stringify({type: "text", text: "%s"}));
    }, 1500);""" % (WIDTH, HEIGHT, TYPED))


class MachineSession:
    """The machine's logind (the tests' one, on its own bus) with seat0's active session on
    display, of user, led by a process holding cookie (None: no X authority) in its environment."""

    def __init__(self, tmp, display, user, cookie):
        pw = pwd.getpwnam(user)
        self.procs = []
        bus = devstack._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
                               "--address=unix:path=" + os.path.join(tmp, "system-bus")], stdout=subprocess.PIPE)
        self.procs.append(bus)
        self.address = bus.stdout.readline().decode().strip()
        leader_env = {"PATH": "/usr/bin:/bin", "DISPLAY": display}
        if cookie:
            leader_env["XAUTHORITY"] = cookie
        leader = devstack._spawn(["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--clear-groups",
                                  "sleep", "infinity"], env=leader_env)
        self.procs.append(leader)
        logind = devstack._spawn([LOGIND, self.address, str(pw.pw_uid), display, str(leader.pid),
                                  os.path.join(tmp, "runtime-")], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.procs.append(logind)
        self.ready = logind.stdout.readline().strip() == b"ready"

    def close(self):
        for p in reversed(self.procs):
            devstack.stop(p)


def session_cookie(tmp, display, user, wild):
    """The session's X authority as a display manager writes it: the desktop's cookie for this host
    name (not wild), in a file of the user's (0600)."""
    listed = subprocess.run(["xauth", "-f", wild, "nlist", display], stdout=subprocess.PIPE, check=True).stdout.split()
    path = os.path.join(tmp, "session", "xauth-" + uuid.uuid4().hex[:6])
    os.makedirs(os.path.dirname(path), mode=0o755)
    open(path, "w").close()
    os.chmod(path, 0o600)
    subprocess.run(["xauth", "-f", path, "add", display, "MIT-MAGIC-COOKIE-1", listed[-1].decode()], check=True)
    pw = pwd.getpwnam(user)
    os.chown(path, pw.pw_uid, pw.pw_gid)
    return path


def recorder(display, cookie, log):
    """xev's window over the whole desktop, focused: what input reaches the display."""
    env = dict(os.environ, DISPLAY=display, XAUTHORITY=cookie)
    xev = devstack._spawn(["xev", "-geometry", "%dx%d+0+0" % (WIDTH, HEIGHT), "-event", "keyboard", "-event", "mouse"],
                          env=env, stdout=open(log, "w"))
    tester = wait(lambda: subprocess.run(["xdotool", "search", "--name", "^Event Tester$"], env=env,
                                         capture_output=True, text=True).stdout.split(), 10)
    if tester:
        subprocess.run(["xdotool", "windowfocus", "--sync", tester[0]], env=env)
    return xev


def xev_text(log):
    try:
        return open(log, errors="replace").read()
    except OSError:
        return ""


def demo_with(tmp, name, env):
    """devstack.py run on the desktop: (run, relay, code), or (run, None, None) when it printed no code."""
    run = devstack.DemoRun(HOST, RELAY, os.path.join(tmp, name + ".json"), ("--logind", LOGIND), env=env)
    line = run.wait_said("Connection code: ", 120)
    if not check(line is not None, "%s: scripts/run prints a connection code" % name):
        return run, None, None
    relay = re.search(r"Relay: (\S+)", run.said("Relay: ") or "")
    return run, relay.group(1) if relay else None, line.split(": ", 1)[1].strip()


def viewer_input(tmp, relay, code, state):
    import json
    os.environ["SSL_CERT_FILE"] = json.load(open(state))["ca"]
    script = os.path.join(tmp, "input.js")
    with open(script, "w") as f:
        f.write(INPUT_SCRIPT)
    return devstack.Viewer(relay, code, extra_script=script)


def app_input(tmp, state, code, xev_log, procs):
    """scripts/client's app on a screen of its own, the code typed: its pointer, click and text
    on the remote screen reach the desktop."""
    view_display, view_xvfb = devstack.start_xvfb(1600, 900)
    procs.append(view_xvfb)
    env = dict(os.environ, DISPLAY=view_display, QT_QPA_PLATFORM="xcb")
    env.pop("SSL_CERT_FILE", None)  # scripts/client gives it the demo's CA itself
    folder = os.path.join(tmp, "client")
    runner = devstack.Runner.command(
        [sys.executable, DEVSTACK, "client", "--client", CLIENT, "--state", state, "--folder", folder], env,
        os.path.join(folder, "state", "VelmoraRemote", "logs"), os.path.join(tmp, "client.out"))
    try:
        if not check(runner.wait_for("[ROUTER] -> / (from splash)", 40), "the app signs in at the demo's relay"):
            return
        found = runner.window()
        if not check(found is not None, "the app's window is shown"):
            return
        _, ox, oy = found
        runner.connect(code)
        check(runner.wait_for("GameStream connection established after native first-frame decode", 60),
              "the typed code shows the desktop")
        mark = len(xev_text(xev_log))

        def typed():
            # Pointer, click and keys over the remote screen (clear of the toolbar's corner).
            subprocess.run(["xdotool", "mousemove", str(ox + 500), str(oy + 400), "click", "1"], env=env)
            subprocess.run(["xdotool", "type", "--delay", "40", TYPED], env=env)
            return TYPED in client_support.typed_text(xev_text(xev_log)[mark:])
        check(wait(typed, 30, step=3), "the app's text reaches the desktop: %r" %
              client_support.typed_text(xev_text(xev_log)[mark:]))
        seen = xev_text(xev_log)[mark:]
        check("MotionNotify" in seen, "and its pointer")
        check(re.search(r"ButtonPress event.*?button 1,", seen, re.S) is not None, "and its click")
        if failures:
            client_support.screenshot(view_display, 1600, 900, os.path.join(tmp, "app.png"))
    finally:
        runner.stop()


def main():
    devstack.rerun_alone("VELMORA_DEMO_LOGIN_NETNS")
    if os.geteuid() != 0:
        print("skipped: needs root (a network namespace, useradd)")
        return
    # The host's GameStream endpoint leaves from its outbound address.
    subprocess.run(["ip", "route", "add", "default", "dev", "road0"], stderr=subprocess.DEVNULL)
    tmp = tempfile.mkdtemp(prefix="velmora-demo-login-")
    os.chmod(tmp, 0o755)
    user = "velmora-login-" + uuid.uuid4().hex[:6]
    subprocess.run(["useradd", "-M", "-d", os.path.join(tmp, "home-of-" + user), "-s", "/usr/sbin/nologin", user],
                   check=True)
    procs, session, run = [], None, None
    try:
        # The desktop, and the terminal's own cookie for it (root's, valid under any host name).
        display, xvfb = devstack.start_xvfb(WIDTH, HEIGHT, auth_folder=tmp)
        procs.append(xvfb)
        terminal_cookie = os.path.join(tmp, "Xauthority")
        cookie = session_cookie(tmp, display, user, terminal_cookie)
        xev_log = os.path.join(tmp, "xev.log")
        procs.append(recorder(display, terminal_cookie, xev_log))

        for withheld in (False, True):
            name = "withheld" if withheld else "given"
            session = MachineSession(tmp, display, user, None if withheld else cookie)
            if not check(session.ready, "%s: the machine's logind serves the session" % name):
                return
            env = dict(os.environ, DISPLAY=display, XAUTHORITY=terminal_cookie, DBUS_SYSTEM_BUS_ADDRESS=session.address)
            run, relay, code = demo_with(tmp, name, env)
            if code is None:
                return
            check(run.said("Console session: user ") is None and run.said("No login session") is None,
                  "%s: the demo takes the machine's session, not one of its own" % name)
            log = re.search(r"host log: (\S+)", run.said("Relay: ") or "").group(1)
            mark = len(xev_text(xev_log))
            viewer = viewer_input(tmp, relay, code, os.path.join(tmp, name + ".json"))
            try:
                check(viewer.wait_until(lambda v: v.stat("video") > 0, 40), "%s: a viewer sees the desktop" % name)
                if not withheld:
                    typed = wait(lambda: TYPED in client_support.typed_text(xev_text(xev_log)[mark:]), 30)
                    seen = xev_text(xev_log)[mark:]
                    check(re.search(r"MotionNotify.*?root:\(320,180\)", seen, re.S) is not None,
                          "the viewer's pointer reaches the desktop at (320, 180)")
                    check(re.search(r"ButtonPress event.*?button 1,", seen, re.S) is not None and
                          "ButtonRelease" in seen, "its click reaches the desktop")
                    check(typed, "and its text: %r" % client_support.typed_text(seen))
                    check("Viewer input cannot reach the display" not in devstack.log_text(log),
                          "the host has no complaint about its input")
                else:
                    said = run.wait_said("The host says: Viewer input cannot reach the display: ", 30)
                    check(said is not None and "no X authority" in said,
                          "cookie withheld: the demo's console says input cannot reach the display, and why: %s" % said)
                    text = devstack.log_text(log)
                    lines = [l for l in text.splitlines() if "Viewer input cannot reach the display" in l]
                    check(len(lines) == 1 and " WARN " in lines[0],
                          "the host's log says it once, at WARN: %s" % lines)
                    check(client_support.typed_text(xev_text(xev_log)[mark:]) == "", "and nothing was typed")
            finally:
                if failures:
                    print("---- viewer ----\n" + viewer.dump())
                viewer.leave(timeout=5)
            if CLIENT and not withheld:
                app_input(tmp, os.path.join(tmp, name + ".json"), code, xev_log, procs)
            if failures:
                print("---- host log ----\n" + devstack.log_text(log)[-20000:])
            run.stop()  # its folder, the log's, goes with it
            run = None
            session.close()
            session = None
    finally:
        if run is not None:
            run.stop()
        if session is not None:
            session.close()
        for p in reversed(procs):
            devstack.stop(p)
        subprocess.run(["userdel", user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        devstack.keep_or_remove(tmp)


if __name__ == "__main__":
    devstack.exit_with_failures(main)
