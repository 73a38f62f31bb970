#!/usr/bin/python3
"""Files between the client program and velmora-host, end to end, as root in a network namespace.

  files_road_test.py <velmora_remote> <velmora-relay> <velmora-host> <velmora_fake_logind>

A user made with useradd (removed afterwards) is the console user of seat0, as the tests' logind
on a private bus says; velmora-host run serves its files. velmora_remote (its own Xvfb) connects
through the relay and opens the toolbar's File Manager, driven with xdotool:
- the prepared folder is listed in the host's order (folders first, names without case), seen
  as the rows' badges and as the files that the clicked rows download;
- 0 B, 61,441 B and 20 MB files uploaded into a folder arrive byte-identical (sha256) and owned
  by that user, over the direct TCP route; downloaded back they are identical, with no
  ".velmora-part-" left on the viewer and no ".part" on the host (the empty file comes back in
  the next round: on the direct route its size 0 would mean "not found");
- with TCP to 10.77.0.0/24 dropped by nft, the same again over the data channel after one
  fallback ("Same-LAN TCP path unavailable");
- a large download cancelled from the transfer panel is "Cancelled" and leaves no partial file
  on either side;
- a file dropped on the remote screen (an XDND source) reaches the user's Desktop, identical;
- the app run again without preset answers: a file picked in the system's file picker goes up,
  and comes back into an empty folder picked in its folder picker, identical.
ROAD_KEEP=1 keeps the temporary folder with the screenshots.
"""
import hashlib
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures, wait  # noqa: E402

sys.path.insert(0, HERE)
import client_support  # noqa: E402
from client_support import Browser  # noqa: E402

CLIENT, RELAY, HOST, LOGIND = sys.argv[1:5]
PYTHON = "/usr/bin/python3"
VIEW_W, VIEW_H = client_support.BROWSER_W, client_support.BROWSER_H
BIG = 20 * 1000 * 1000


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def leftovers(*folders, marker):
    found = []
    for folder in folders:
        for root, _, names in os.walk(folder):
            found += [os.path.join(root, n) for n in names if marker in n]
    return found


def main():
    rc = devstack.rerun_in_own_netns([PYTHON, os.path.abspath(__file__), *sys.argv[1:]], "VELMORA_FILES_ROAD_NETNS")
    if rc is not None:
        sys.exit(rc)
    if os.geteuid() != 0 or not shutil.which("useradd"):
        print("needs root: makes a user with useradd and a network namespace")
        sys.exit(77)
    # The host offers the direct route on the address its outbound route leaves from.
    subprocess.run(["ip", "route", "add", "default", "dev", "road0"], check=True)
    # A LAN of IPv4 alone: the viewer takes the direct route only to the address its session
    # reached the host at, and the veth pair's link-local IPv6 addresses would win ICE.
    for conf in ("all", "default", "road0", "road1", "lo"):
        subprocess.run(["sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % conf], check=True)
    tmp = tempfile.mkdtemp(prefix="velmora-files-road-")
    os.chmod(tmp, 0o755)
    shots = os.path.join(tmp, "shots")
    os.makedirs(shots)
    procs, runner, host, runtime_dir = [], None, None, None
    log = os.path.join(tmp, "host.log")
    user = "velmora-e2e-" + uuid.uuid4().hex[:8]
    made_user = False
    drop_table = "velmora_files_road_" + uuid.uuid4().hex[:6]
    try:
        made_user = subprocess.run(["useradd", "-m", "-s", "/usr/sbin/nologin", user]).returncode == 0
        if not check(made_user, "useradd makes the console user %s" % user):
            return
        pw = pwd.getpwnam(user)
        home = pw.pw_dir

        def as_user(path):
            os.chown(path, pw.pw_uid, pw.pw_gid)

        # The prepared folder on the host: two folders, three files, one large file for the cancel.
        prepared = os.path.join(home, "e2e-files")
        for d in ("", "up", "Zed", "slow"):
            os.makedirs(os.path.join(prepared, d), exist_ok=True)
            as_user(os.path.join(prepared, d))
        for name, body in (("c.txt", b"third"), ("a.txt", b"first"), ("B.txt", b"second")):
            with open(os.path.join(prepared, name), "wb") as f:
                f.write(body)
            as_user(os.path.join(prepared, name))
        huge = os.path.join(prepared, "slow", "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(1 << 30)
        as_user(huge)

        # The viewer's files.
        local = os.path.join(tmp, "local")
        fetched = os.path.join(tmp, "fetched")
        os.makedirs(local)
        os.makedirs(fetched)
        sizes = {"zero.bin": 0, "mid.bin": 61441, "big.bin": BIG}
        for name, size in sizes.items():
            with open(os.path.join(local, name), "wb") as f:
                f.write(os.urandom(size))
        dropped = os.path.join(local, "dropped.bin")
        with open(dropped, "wb") as f:
            f.write(os.urandom(3 * 61440 + 7))
        want = {n: sha(os.path.join(local, n)) for n in sizes}

        host_display, xvfb = devstack.start_xvfb(1280, 1024)
        procs.append(xvfb)
        view_display, view_xvfb = devstack.start_xvfb(VIEW_W, VIEW_H)
        procs.append(view_xvfb)
        pulse_env, pulse = devstack.start_pulse(tmp)
        procs.append(pulse)
        url, relay = devstack.start_relay(RELAY)
        procs.append(relay)

        # The console session: a leader on the host's display, the tests' logind on a private bus.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
                                "--address=unix:path=" + os.path.join(tmp, "system-bus")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(bus)
        address = bus.stdout.readline().decode().strip()
        # Its X cookie a file of the user's, as a display manager leaves it.
        leader_env = {"DISPLAY": host_display, "XAUTHORITY": devstack.own_xauthority_for(host_display, tmp, pw)}
        leader = subprocess.Popen(["sleep", "infinity"], env=leader_env, start_new_session=True)
        procs.append(leader)
        logind = subprocess.Popen([LOGIND, address, str(pw.pw_uid), host_display, str(leader.pid),
                                   os.path.join(tmp, "runtime-")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  start_new_session=True)
        procs.append(logind)
        if not check(logind.stdout.readline().strip() == b"ready", "the tests' logind serves the console session"):
            return

        env, tokens, _ = devstack.signed_in_host_env(HOST, url, tmp, host_display, pulse_env, "files-box")
        env["DBUS_SYSTEM_BUS_ADDRESS"] = address
        runtime_dir = env["VELMORA_RUNTIME_DIR"]
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        device = devstack.host_device(url, tokens["access_token"], log)

        def browse(runner, what):
            """The runner signed in and connected to the host, with the toolbar's File Manager
            pushed over the remote screen; None when no picture came."""
            check(runner.wait_for("[ROUTER] -> / (from splash)", 30), "%s: the runner signs in and shows its home" % what)
            runner.connect(device["access_id"])
            if not check(runner.wait_for("[RemoteScreen] First remote video frame rendered", 60),
                         "%s: the runner shows the host's first frame" % what):
                return None
            _, x, y = runner.window()
            runner.click(x + 24, y + 24)
            time.sleep(0.5)  # the toolbar slides in over 200 ms
            runner.click(x + 266, y + 24)
            check(runner.wait_for("[ROUTER] push /files/", 10), "%s: the toolbar's File Manager opens the browser" % what)
            return Browser(runner, view_display, shots)

        runner = devstack.Runner(CLIENT, tmp, view_display, url, pulse_env, {
            "VELMORA_PICK_FILES": ":".join(os.path.join(local, n) for n in ("zero.bin", "mid.bin", "big.bin")),
            "VELMORA_PICK_FOLDER": fetched})
        b = browse(runner, "preset pickers")
        if b is None:
            return
        ox, oy = b.ox, b.oy
        check(b.wait_rows(["dir", "dir"]), "the top level lists the console user's home, then the root: %s" % b.rows())
        b.shot("browser-top")
        b.go_to(prepared)
        if not check(b.wait_rows(["dir", "dir", "dir", "file", "file", "file"]),
                     "the prepared folder: three folders, then three files: %s" % b.rows()):
            b.shot("browser-prepared-failed")
            return
        b.shot("browser-prepared")

        def fetch(rows, names, what):
            for p in [os.path.join(fetched, n) for n in os.listdir(fetched)]:
                os.unlink(p)
            for n in rows:
                b.click_row(n)
            time.sleep(0.3)
            b.button("download")
            ok = wait(lambda: sorted(os.listdir(fetched)) == sorted(names), 60)
            check(ok, "%s: %s arrive (%s)" % (what, names, sorted(os.listdir(fetched))))
            return ok

        # Rows 3 to 5 are a.txt, B.txt, c.txt, as their downloads say.
        if fetch([3, 4, 5], ["a.txt", "B.txt", "c.txt"], "the files' rows download"):
            got = {n: open(os.path.join(fetched, n), "rb").read() for n in ("a.txt", "B.txt", "c.txt")}
            check(got == {"a.txt": b"first", "B.txt": b"second", "c.txt": b"third"},
                  "in the host's order: a.txt, B.txt, c.txt")

        def round_trip(folder_row, folder, how, fetched_names):
            b.open_row(folder_row)
            b.wait_rows([])
            b.shot("browser-%s-empty" % how)
            b.button("upload")
            target = os.path.join(prepared, folder)
            ok = wait(lambda: sorted(os.listdir(target)) == sorted(sizes) and
                      all(os.path.getsize(os.path.join(target, n)) == s for n, s in sizes.items()), 120)
            check(ok, "%s: the uploads arrive in %s: %s" % (how, folder, sorted(os.listdir(target))))
            check(all(sha(os.path.join(target, n)) == want[n] for n in sizes if os.path.exists(os.path.join(target, n))),
                  "%s: byte-identical (sha256)" % how)
            owners = {os.stat(os.path.join(target, n)).st_uid for n in os.listdir(target)}
            check(owners == {pw.pw_uid}, "%s: owned by %s (%s)" % (how, user, owners))
            # The reloaded folder: big.bin, mid.bin, zero.bin.
            check(b.wait_rows(["file", "file", "file"]), "%s: the folder lists the three files: %s" % (how, b.rows()))
            # Rows in the host's order: big.bin, mid.bin, zero.bin.
            rows = [["big.bin", "mid.bin", "zero.bin"].index(n) for n in fetched_names]
            if fetch(rows, fetched_names, "%s: downloads" % how):
                check(all(sha(os.path.join(fetched, n)) == want[n] for n in fetched_names), "%s: downloads identical" % how)
            check(wait(lambda: not leftovers(fetched, marker=".velmora-part-"), 10), "%s: no .velmora-part- left" % how)
            check(not leftovers(prepared, env["TEMP"], marker=".part"), "%s: no .part left on the host" % how)
            b.shot("browser-%s-done" % how)
            b.button("parent")
            b.wait_rows(["dir", "dir", "dir", "file", "file", "file"])

        # An empty file cannot come over the direct route (its size 0 says "not found"), and the
        # service leaves the route for the channel after a fallback: it comes in the second round.
        round_trip(1, "up", "direct", ["big.bin", "mid.bin"])
        host_log = devstack.log_text(log)
        direct_moves = host_log.count("file-server: upload complete") + host_log.count("file-server: download '")
        check(direct_moves == 8, "direct: the host's file server carried the 3 uploads and 5 downloads (%d)" % direct_moves)

        # TCP to the namespace's /24 dropped: the data channel after one fallback.
        # Each connection attempt's source port lands in the set: one element, one attempt.
        nft = ("table inet %s {\n set attempts { type inet_service; flags dynamic; }\n chain out {\n"
               "  type filter hook output priority 0;\n"
               "  ip daddr 10.77.0.0/24 tcp flags syn add @attempts { tcp sport }\n"
               "  ip daddr 10.77.0.0/24 meta l4proto tcp drop\n }\n}\n" % drop_table)
        check(subprocess.run(["nft", "-f", "-"], input=nft.encode()).returncode == 0, "nft drops TCP to 10.77.0.0/24")
        mark = os.path.getsize(log)
        round_trip(2, "Zed", "data channel", ["big.bin", "mid.bin", "zero.bin"])
        check("file-server:" not in devstack.log_text(log, mark), "data channel: the file server carried nothing")
        listed = subprocess.run(["nft", "-j", "list", "set", "inet", drop_table, "attempts"], stdout=subprocess.PIPE).stdout
        attempts = [e for item in json.loads(listed or b"{}").get("nftables", []) for e in item.get("set", {}).get("elem", [])]
        check(len(attempts) == 1, "data channel: after one fallback (direct attempts: %s)" % attempts)

        # A large download cancelled from its row: Cancelled, nothing partial anywhere.
        b.open_row(0)  # slow
        b.wait_rows(["file"])
        for p in [os.path.join(fetched, n) for n in os.listdir(fetched)]:
            os.unlink(p)
        b.click_row(0)
        b.button("download")
        check(wait(lambda: leftovers(fetched, marker=".velmora-part-"), 30), "the large download runs")
        # The panel scrolled to its end shows the running row last; its close button cancels it.
        subprocess.run(["xdotool", "mousemove", str(ox + 640), str(oy + 170)] + ["click", "5"] * 30, env=runner.env)
        bar = wait(b.settled_progress_bar, 10)
        b.shot("browser-running")
        heard, pressed = None, []
        if check(bar is not None, "the running row's progress bar is in the panel"):
            # A press while the panel still coasts only stops it: then the next one cancels. The
            # row is looked for again before each press, as the panel may have moved it.
            for attempt in range(4):
                bar = wait(b.settled_progress_bar, 5) or bar
                pressed.append(bar)
                b.click(1240, bar)
                heard = devstack.wait_for_log(log, "Download cancelled", 4)
                if heard is not None:
                    break
                b.shot("browser-cancel-missed-%d" % attempt)
        check(heard is not None, "the host hears the cancel (pressed at y %s)" % pressed)
        check(wait(lambda: b.progress_bar() is None, 10), "the row stops running")
        check(wait(lambda: not leftovers(fetched, marker=".velmora-part-") and not os.listdir(fetched), 10),
              "the viewer keeps no partial file: %s" % os.listdir(fetched))
        check(not leftovers(prepared, env["TEMP"], marker=".part"), "nor the host")
        b.shot("browser-cancelled")

        # Back to the remote screen; a file dropped there goes to the Desktop.
        b.button("back")
        time.sleep(1)  # the remote screen under the browser is shown again
        wid, ox, oy = runner.window()  # its window now, which need not be the first one
        drop = subprocess.run([PYTHON, os.path.join(HERE, "xdnd_drop.py"), wid, str(ox + 640), str(oy + 400), dropped],
                              env=runner.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        check(drop.returncode == 0, "the runner takes the drop: %s" % drop.stdout.decode().strip())
        desk = os.path.join(home, "Desktop", "dropped.bin")
        check(wait(lambda: os.path.exists(desk) and os.path.getsize(desk) == os.path.getsize(dropped), 60),
              "the dropped file reaches the Desktop")
        check(os.path.exists(desk) and sha(desk) == sha(dropped) and os.stat(desk).st_uid == pw.pw_uid,
              "identical and owned by %s" % user)
        b.shot("remote-after-drop")

        # The system's own pickers, in the app run again without answers preset: a file picked
        # in the file picker goes up, and comes back into an empty folder picked in the folder
        # picker (whose Open takes the folder it shows), both identical.
        runner.stop()
        second = os.path.join(tmp, "pickers")
        os.makedirs(second)
        runner = devstack.Runner(CLIENT, second, view_display, url, pulse_env)
        b = browse(runner, "pickers")
        if b is None:
            return
        b.wait_rows(["dir", "dir"])
        b.go_to(os.path.join(prepared, "up"))
        check(b.wait_rows(["file", "file", "file"]), "pickers: the folder up lists its three files: %s" % b.rows())
        picked = os.path.join(local, "picked.bin")
        with open(picked, "wb") as f:
            f.write(os.urandom(70001))
        into = os.path.join(tmp, "picked-into")
        os.makedirs(into)

        def picker_shown():
            """A picker is centred in the window: its folder bar's text crosses a band of the
            page, right of the rows, where nothing else is drawn."""
            rgb = devstack.grab_rgb(view_display, VIEW_W, VIEW_H)
            if rgb is None:
                return False
            page = b.pixel(rgb, 4, 700)
            return sum(b.pixel(rgb, x, y) != page for x in range(400, 880, 2) for y in range(165, 215, 2)) > 30

        def keys(*names):
            for k in names:
                subprocess.run(["xdotool", "key", k], env=runner.env, check=True)

        def enter_path(path):
            """The pickers' path field: Ctrl+L shows it, the path typed, Enter goes there."""
            keys("ctrl+l", "ctrl+a")
            subprocess.run(["xdotool", "type", "--delay", "20", path], env=runner.env, check=True)
            keys("Return")

        b.button("upload")
        if check(wait(picker_shown, 10), "pickers: Upload opens the file picker"):
            b.shot("picker-file")
            enter_path(picked)  # a file's path picks it
            arrived = os.path.join(prepared, "up", "picked.bin")
            check(wait(lambda: os.path.exists(arrived) and os.path.getsize(arrived) == 70001, 60),
                  "pickers: the picked file arrives")
            check(os.path.exists(arrived) and sha(arrived) == sha(picked), "pickers: identical (sha256)")
        # Rows in the host's order: big.bin, mid.bin, picked.bin, zero.bin.
        if check(b.wait_rows(["file"] * 4), "pickers: the folder lists four files: %s" % b.rows()):
            b.click_row(2)
            time.sleep(0.3)
            b.button("download")
            if check(wait(picker_shown, 10), "pickers: Download opens the folder picker"):
                enter_path(into)
                b.shot("picker-folder-empty")
                keys("shift+Tab", "shift+Tab", "space")  # back from the path field: Cancel, then Open
                back = os.path.join(into, "picked.bin")
                check(wait(lambda: os.path.exists(back) and os.path.getsize(back) == 70001, 60),
                      "pickers: the download arrives in the empty folder: %s" % os.listdir(into))
                check(os.path.exists(back) and sha(back) == sha(picked), "pickers: identical (sha256)")
        b.shot("pickers-done")
    except Exception as e:
        check(False, "the road ran to its end: %r" % e)
    finally:
        subprocess.run(["nft", "delete", "table", "inet", drop_table], stderr=subprocess.DEVNULL)
        if runner is not None:
            runner.stop()
            if failures:
                sys.stdout.write("---- client ----\n" + runner.text()[-15000:] + "\n")
        if host is not None:
            # The input helper the host launched into the console session ends with it, found
            # by the pid the host recorded when it started it.
            helpers = client_support.hold_processes(client_support.recorded_children(runtime_dir, "worker"))
            devstack.stop(host)
            check(client_support.still_running(helpers, 5) == [], "the host's helpers end with it")
        code = devstack.finish(procs, [], log, tmp)
        if made_user:
            subprocess.run(["userdel", "-r", user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Here, not after: an early return out of the checks must end with their code too.
        sys.exit(code)


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
