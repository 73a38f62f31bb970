#!/usr/bin/python3
"""The newcomer's road: what scripts/run, scripts/client and scripts/watch say and do, and what
scripts/run leaves behind.

  newcomer_test.py <velmora-host> <velmora-relay>
  newcomer_test.py --app <velmora-host> <velmora-relay> <velmora_remote> <velmora_fake_logind>

The first form runs devstack.py run (as scripts/run does) in a network namespace with only lo
up, and checks that it says file transfer needs a login session when it can make none (here it
is given no stand-in logind), that devstack.py watch (scripts/watch) gives the viewer's ICE state
and the host's reason when no picture comes, and that after Ctrl-C the host's nftables table is
gone again.

The second is the road on a machine with a network address (a namespace with a veth pair and a
default route), as the README's quick start tells it: scripts/run makes its relay speak TLS with
a CA of its own, gives the display a console session of a user of its own (home in its folder),
starts GameStream and prints the code and scripts/client; a browser viewer through the TLS relay
sees the desktop and its Ctrl+Alt+Del leaves the host's marker (the marker folder exists);
devstack.py client (scripts/client) opens velmora_remote signed in at that relay with its own
identity (its My ID is not the demo host's code), the typed code shows the demo desktop over the
GameStream route, and a file goes each way through the File Manager (the preset pickers), owned
by the demo's user and byte-identical; after Ctrl-C the user, its home and the CA copy are gone.
Both need root (the namespace, nft, useradd). ROAD_KEEP=1 keeps the screenshots.
"""
import glob
import hashlib
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEVSTACK_DIR = os.path.join(HERE, "..", "..", "tools", "devstack")
sys.path.insert(0, DEVSTACK_DIR)
sys.path.insert(0, HERE)
import devstack  # noqa: E402
from devstack import check, failures, wait  # noqa: E402
import client_support  # noqa: E402

APP = sys.argv[1] == "--app"
ARGS = sys.argv[2:] if APP else sys.argv[1:]
HOST, RELAY = ARGS[0], ARGS[1]
DEVSTACK = os.path.join(DEVSTACK_DIR, "devstack.py")
FLAG = "VELMORA_NEWCOMER_NETNS"


def Run(state, extra=()):
    return devstack.DemoRun(HOST, RELAY, state, extra)


def loopback_only():
    tmp = tempfile.mkdtemp(prefix="velmora-newcomer-")
    state = os.path.join(tmp, "state.json")
    run = Run(state)
    try:
        code_line = wait(lambda: run.said("Connection code: "), 120)
        if not check(code_line is not None, "scripts/run printed a connection code"):
            return 1
        code = code_line.split(": ", 1)[1].strip()
        check(run.said("No login session on this machine: file transfer needs one") is not None or
              devstack.login_session_active(), "scripts/run says in one line that file transfer needs a login session")
        check(devstack.firewall_table_present() is True, "the host added its firewall table")

        watched = subprocess.run([sys.executable, DEVSTACK, "watch", code, "--state", state, "--screenshot",
                                  os.path.join(tmp, "shot.png"), "--wait", "8"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        out = watched.stdout.decode("utf-8", "replace")
        print(out, end="")
        check(watched.returncode == 1, "scripts/watch ends with 1 without a picture")
        check("scripts/watch: no video within 8 s" in out, "scripts/watch says no video came")
        check("scripts/watch: the viewer's ICE state: " in out, "scripts/watch gives the viewer's ICE state")
        check("scripts/watch: the host says: " in out and devstack.NO_ADDRESS_WARNING in out,
              "scripts/watch gives the host's WARN that it has no address to offer")
    finally:
        run.stop()
    check(devstack.firewall_table_present() is False, "after Ctrl-C the firewall table is gone")
    check(run.said("Removed the firewall table inet velmora_remote the host added") is not None,
          "scripts/run says it removed the table")
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# The viewer page's Ctrl+Alt+Del: the input channel's "sas" message, once it is open.
SAS_SCRIPT = devstack.input_channel_script('setTimeout(() => ch.send(JSON.stringify({type: "sas"})), 300);')


def with_the_app(client_exe, logind_exe):
    # The host's GameStream endpoint and direct file route leave from its outbound address.
    subprocess.run(["ip", "route", "add", "default", "dev", "road0"], check=True)
    tmp = tempfile.mkdtemp(prefix="velmora-newcomer-app-")
    os.chmod(tmp, 0o755)
    state = os.path.join(tmp, "state.json")
    procs, runner, run, demo, user = [], None, None, None, None
    try:
        view_display, view_xvfb = devstack.start_xvfb(1600, 900)
        procs.append(view_xvfb)
        run = Run(state, ("--logind", logind_exe))
        code_line = wait(lambda: run.said("Connection code: "), 120)
        if not check(code_line is not None, "scripts/run printed a connection code"):
            return
        code = code_line.split(": ", 1)[1].strip()
        with open(state) as f:
            recorded = json.load(f)
        demo = os.path.dirname(recorded["log"])
        check(recorded["relay"].startswith("https://127.0.0.1:"), "the demo's relay speaks TLS: %s" % recorded["relay"])
        owner = devstack.demo_owner()
        for path in (state, recorded["ca"]):
            st = os.stat(path)
            check((st.st_uid, st.st_gid, st.st_mode & 0o777) == (owner[0], owner[1], 0o600),
                  "%s is its runner's alone (0600, uid %d): %o, uid %d" % (path, owner[0], st.st_mode & 0o777,
                                                                        st.st_uid))
        session = run.said("Console session: user ")
        if check(session is not None, "scripts/run gives the display a console session: %s" % session):
            user = session.split("user ", 1)[1].split(",", 1)[0]
            check(user.startswith("velmora-demo-") and pwd.getpwnam(user).pw_uid != 0 and
                  pwd.getpwnam(user).pw_dir == os.path.join(demo, "home"),
                  "of an unprivileged user of its own whose home is in the demo's folder")
        check(run.said("No login session on this machine") is None, "and says nothing of a missing login session")
        check(run.said("GameStream: on") is not None, "scripts/run starts GameStream: %s" % run.said("GameStream:"))
        check(run.said("Open it in the app: scripts/client") is not None, "scripts/run prints the app's command")
        log = recorded["log"]
        # One registration: a second one racing the first could take the viewer's request away.
        registered = devstack.log_text(log).count("Device registered with server")
        check(registered == 1, "the host registers at the relay once (%d)" % registered)
        # The host's marker folder (its Ctrl+Alt+Del and restart requests) is there from the start.
        markers = os.path.join(demo, "velmora-run")
        st = os.stat(markers) if os.path.isdir(markers) else None
        check(st is not None and st.st_uid == 0 and st.st_mode & 0o777 == 0o700,
              "the host's marker folder is there before any viewer, private to root")

        # A browser viewer through the TLS relay: the desktop, and its Ctrl+Alt+Del.
        os.environ["SSL_CERT_FILE"] = recorded["ca"]
        script = os.path.join(tmp, "sas.js")
        with open(script, "w") as f:
            f.write(SAS_SCRIPT)
        viewer = devstack.Viewer(recorded["relay"], code, extra_script=script)
        try:
            check(viewer.wait_until(lambda v: v.stat("video") > 0, 40), "a browser viewer sees the demo desktop")
            check(devstack.wait_for_log(log, "host_control: SAS requested (marker written)", 20) is not None,
                  "its Ctrl+Alt+Del leaves the host's marker")
            check("failed to write SAS marker" not in devstack.log_text(log), "with no WARN of a missing folder")
        finally:
            if failures:
                print("---- viewer ----\n" + viewer.dump())
            viewer.leave(timeout=5)

        # scripts/client, then the code typed.
        home = os.path.join(demo, "home")
        local, fetched = os.path.join(tmp, "local"), os.path.join(tmp, "fetched")
        os.makedirs(local)
        os.makedirs(fetched)
        upload = os.path.join(local, "to-the-host.bin")
        with open(upload, "wb") as f:
            f.write(os.urandom(70001))
        folder = os.path.join(tmp, "client")
        env = dict(os.environ, DISPLAY=view_display, QT_QPA_PLATFORM="xcb", VELMORA_PICK_FILES=upload,
                   VELMORA_PICK_FOLDER=fetched)
        env.pop("SSL_CERT_FILE")  # scripts/client gives it the demo's CA itself
        # An app already running here would take the start over: scripts/client says so instead.
        other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind(("127.0.0.1", devstack.APP_INSTANCE_PORT))
        other.listen(1)
        try:
            taken = subprocess.run([sys.executable, DEVSTACK, "client", "--client", client_exe, "--state", state],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        finally:
            other.close()
        check(taken.returncode == 1 and b"velmora_remote already runs here" in taken.stdout,
              "with another app running, scripts/client says so: %s" % taken.stdout.decode().strip())
        runner = devstack.Runner.command(
            [sys.executable, DEVSTACK, "client", "--client", client_exe, "--state", state, "--folder", folder], env,
            os.path.join(folder, "state", "VelmoraRemote", "logs"), os.path.join(tmp, "client.out"))
        check(runner.wait_for("[ROUTER] -> / (from splash)", 40), "the app signs in at the demo's relay")
        check(runner.wait_for("scripts/client: velmora_remote at %s" % recorded["relay"], 1),
              "scripts/client says where the app signs in")
        ini = open(os.path.join(folder, "config", "VelmoraRemote", "settings.ini")).read()
        check("alwaysOnEnabled=false" in ini, "Always Available is off in the app's own settings")
        check(runner.wait_for("Secret Service unavailable", 10), "its identity stays in its own folder (no keyring)")
        found = runner.window()
        if not check(found is not None, "the app's window is shown"):
            return
        wid, ox, oy = found
        shots = os.path.join(tmp, "shots")
        os.makedirs(shots)
        client_support.screenshot(view_display, 1600, 900, os.path.join(shots, "home.png"))
        # The home screen keeps the My ID it shows; the demo host's code is not the app's own.
        check(runner.wait_for("[DeviceService] Fetched", 20), "the app lists the account's devices")
        time.sleep(1)  # the My ID it takes from that list is stored right after it
        ini = open(os.path.join(folder, "config", "VelmoraRemote", "settings.ini")).read()
        check(code not in ini, "the app's My ID is not the demo host's code: %s" %
              [l for l in ini.splitlines() if "access_id" in l])
        runner.connect(code)
        check(runner.wait_for("GameStream connection established after native first-frame decode", 60),
              "the typed code shows the demo host over GameStream")

        def desktop_shown():
            g = client_support.grab_grey(view_display, 1600, 900)
            # The demo's own Xvfb shows a white note in its middle, on black.
            return g is not None and client_support.mean(g, 1600, 700, 420, 900, 480) > 180 and \
                client_support.mean(g, 1600, 300, 700, 500, 800) < 40
        check(wait(desktop_shown, 20), "the window shows the demo desktop")
        client_support.screenshot(view_display, 1600, 900, os.path.join(shots, "remote.png"))

        # The File Manager: the demo user's Desktop file down, a file of ours up.
        runner.click(ox + 24, oy + 24)
        time.sleep(0.5)  # the toolbar slides in over 200 ms
        runner.click(ox + 266, oy + 24)
        check(runner.wait_for("[ROUTER] push /files/", 10), "the toolbar's File Manager opens")
        check(runner.wait_for("[FileTransfer] File channel connected", 20), "its file channel connects")
        desktop = os.path.join(home, "Desktop")
        runner.click(ox + 640, 87 + oy)  # the path
        time.sleep(0.5)  # the dialog opens over 150 ms
        subprocess.run(["xdotool", "key", "ctrl+a"], env=runner.env, check=True)
        subprocess.run(["xdotool", "type", "--delay", "20", desktop], env=runner.env, check=True)
        subprocess.run(["xdotool", "key", "Return"], env=runner.env, check=True)

        def one_file_row():
            # The first row's badge, grey-blue for a file (the top level lists only a folder).
            rgb = devstack.grab_rgb(view_display, 1600, 900)
            if rgb is None:
                return False
            for y in range(oy + 120, oy + 150):
                i = (y * 1600 + ox + 20) * 3
                if max(abs(a - b) for a, b in zip(rgb[i:i + 3], (0x5C, 0x5D, 0x72))) < 12:
                    return True
            return False
        check(wait(one_file_row, 20), "the Desktop lists its file")
        client_support.screenshot(view_display, 1600, 900, os.path.join(shots, "files.png"))
        runner.click(ox + 400, oy + 135)  # the one row: velmora-demo.txt
        time.sleep(0.3)
        runner.click(ox + 1134, oy + 31)  # Download
        there = os.path.join(desktop, "velmora-demo.txt")
        got = os.path.join(fetched, "velmora-demo.txt")
        if check(wait(lambda: os.path.exists(got) and os.path.getsize(got) == os.path.getsize(there), 30),
                 "the demo user's Desktop file downloads: %s" % os.listdir(fetched)):
            check(sha(got) == sha(there), "byte-identical (sha256)")
        runner.click(ox + 1042, oy + 31)  # Upload
        arrived = os.path.join(desktop, "to-the-host.bin")
        if check(wait(lambda: os.path.exists(arrived) and os.path.getsize(arrived) == 70001, 30),
                 "a file uploads to the demo user's Desktop: %s" % os.listdir(desktop)):
            check(sha(arrived) == sha(upload), "byte-identical (sha256)")
            check(user is not None and os.stat(arrived).st_uid == pwd.getpwnam(user).pw_uid,
                  "owned by the demo's user")
        client_support.screenshot(view_display, 1600, 900, os.path.join(shots, "files-done.png"))
        check(runner.proc.poll() is None, "the app keeps running")

        # The terminal holds what a person acts on; the traces are the log file's, at DEBUG.
        with open(runner.out_path, "rb") as f:
            terminal = f.read().decode("utf-8", "replace")
        logs = "".join(devstack.log_text(p) for p in glob.glob(os.path.join(runner.logs, "*-client.log")))
        check("[ROUTER]" not in terminal and "[DeviceService]" not in terminal and "[SignalingService]" not in terminal,
              "the terminal has no traces: %s" % terminal[-2000:])
        check("Velmora Remote: log file " in terminal, "it says where the log file is")
        check("[DEBUG] [ROUTER] -> / (from splash)" in logs and "[INFO] [DeviceService] Fetched" in logs,
              "the log file has the traces at DEBUG and the device list at INFO")
        check("\x1b" not in terminal + logs and "\\x1b[" not in logs, "no colour codes in a file")

        # scripts/client again with the same --folder: the sign-in and Recent connections are kept.
        homes = runner.text().count("[ROUTER] -> / (from splash)")
        devstack.stop(runner.proc)
        ini_path = os.path.join(folder, "config", "VelmoraRemote", "settings.ini")
        before = open(ini_path).read()
        check("recent_remote_connections" in before, "the connection went into Recent connections")
        runner = devstack.Runner.command(
            [sys.executable, DEVSTACK, "client", "--client", client_exe, "--state", state, "--folder", folder], env,
            os.path.join(folder, "state", "VelmoraRemote", "logs"), os.path.join(tmp, "client-again.out"))
        check(wait(lambda: runner.text().count("[ROUTER] -> / (from splash)") > homes, 40),
              "the app starts again signed in")
        check(runner.window() is not None, "its window is shown again")
        after = open(ini_path).read()
        recent = [l for l in after.splitlines() if l.startswith("recent_remote_connections")]
        check(recent and recent == [l for l in before.splitlines() if l.startswith("recent_remote_connections")] and
              "alwaysOnEnabled=false" in after,
              "settings.ini keeps the sign-in and Recent connections: %s" % recent)
        client_support.screenshot(view_display, 1600, 900, os.path.join(shots, "home-again.png"))
    finally:
        if runner is not None:
            devstack.stop(runner.proc)
            if failures:
                sys.stdout.write("---- client ----\n" + runner.text()[-12000:] + "\n")
        if run is not None:
            if failures and demo and os.path.exists(os.path.join(demo, "host.log")):
                print("---- host log ----\n" + devstack.log_text(os.path.join(demo, "host.log"))[-30000:])
            run.stop()
            if user:
                check(run.said("Removed the demo's console user %s" % user) is not None,
                      "after Ctrl-C scripts/run says it removed its user")
                try:
                    pwd.getpwnam(user)
                    check(False, "the demo's user is gone")
                except KeyError:
                    pass
            if demo:
                check(not os.path.exists(demo), "its folder and the user's home are gone")
            check(not os.path.exists(os.path.join(os.path.dirname(state), "devstack-ca.pem")), "the CA copy is gone")
        for p in reversed(procs):
            devstack.stop(p)
        if os.environ.get("ROAD_KEEP"):
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    if not os.environ.get(FLAG):
        if os.geteuid() != 0:
            print("skipped: needs root for a network namespace")
            return 0
        env = dict(os.environ, **{FLAG: "1"})
        env.pop("DISPLAY", None)
        setup = devstack.NETNS_SETUP if APP else "ip link set lo up"
        return subprocess.run(["unshare", "-n", "sh", "-c", setup + ' && exec "$0" "$@"', sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]], env=env).returncode
    if APP:
        with_the_app(ARGS[2], ARGS[3])
    else:
        loopback_only()
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
