#!/usr/bin/python3
"""The demo's own doors, tried by another local user: its X display, its host's control port,
scripts/watch's page and its sound server's start-up script.

  demo_other_user_test.py <velmora-host> <velmora-relay> <velmora_fake_logind>

As root, in a network namespace with a veth pair. A local user made for the test (useradd -M,
removed after) reads nothing of the demo's: what it does, it does as itself (runuser), with what
any user sees (/proc/net/tcp, the processes' command lines). Before devstack.py run (as
scripts/run starts it), that user binds the abstract X socket of every display number but one
and forwards them to an Xvfb of its own, and takes the host's control port 127.0.0.1:27283
between the demo's look at it and the host's bind. The demo must come up on a display its own
Xvfb answers on (the peer credentials of both its sockets), send nothing to the port and say
which user holds it; scripts/client names that user's program on the app's port 27184 and
starts the app all the same. A windowed scripts/watch: that user's connections to its page's socket, with
the token read from Chromium's command line or without, are refused, and the picture and path
they send write nothing; a headless one still writes its screenshot where it was asked to, and
one of the other user's own works with Chromium's sandbox on. With its Xvfb killed, the demo
stops rather than let its host find another server on that number. Root
starting a sound server for that user (the demo's form) writes nothing through a link that user
left where its start-up script used to go.
"""
import json
import os
import pwd
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures, wait  # noqa: E402

HOST, RELAY, LOGIND = sys.argv[1:4]
DEVSTACK = os.path.join(devstack.HERE, "devstack.py")
NUMBERS = range(1000, 30000)  # where the demo looks for a display number
SQUATTERS = 3  # processes that share the abstract names (each under its open-file limit)

# As the other user: binds the abstract X names of the numbers on stdin and hands every
# connection to its own X server (argv[1]); prints "ready <bound>", then "forwarded <n>" each time.
X_SQUATTER = r"""
import os, resource, selectors, socket, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
own = "\0/tmp/.X11-unix/X" + sys.argv[1]
sel = selectors.DefaultSelector()
bound = 0
for n in sys.stdin.read().split():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind("\0/tmp/.X11-unix/X" + n)
    except OSError:
        s.close()
        continue
    s.listen(8)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, None)
    bound += 1
print("ready", bound, flush=True)
forwarded = 0
while True:
    for key, _ in sel.select():
        if key.data is None:
            try:
                a, _ = key.fileobj.accept()
            except OSError:
                continue
            b = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                b.connect(own)
            except OSError:
                a.close()
                continue
            forwarded += 1
            print("forwarded", forwarded, flush=True)
            for x, y in ((a, b), (b, a)):
                x.setblocking(False)
                sel.register(x, selectors.EVENT_READ, y)
        else:
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if data:
                try:
                    key.data.setblocking(True)
                    key.data.sendall(data)
                    key.data.setblocking(False)
                    continue
                except OSError:
                    pass
            for x in (key.fileobj, key.data):
                try:
                    sel.unregister(x)
                except (KeyError, ValueError):
                    pass
                x.close()
"""

# As the other user: at "listen" on stdin binds 127.0.0.1:<port> and listens, then prints each
# frame it is sent.
PORT_SQUATTER = r"""
import json, socket, struct, sys, threading
port = int(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
s = socket.socket()
s.bind(("127.0.0.1", port))
s.listen(8)
print("listening", flush=True)
def serve(c):
    try:
        while True:
            head = c.recv(4, socket.MSG_WAITALL)
            if len(head) < 4:
                return
            body = c.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL)
            print("frame", body.decode("utf-8", "replace"), flush=True)
            reply = json.dumps({"Error": {"message": "not here"}}).encode()
            c.sendall(struct.pack("<I", len(reply)) + reply)
    finally:
        c.close()
while True:
    c, _ = s.accept()
    print("accepted", flush=True)
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""

# As the other user: the viewer page's port and token where any user sees them (Chromium's
# command line, a port listening here), then /ws without the token and with it; whatever opens is sent a picture for
# argv[1] and an answer. One JSON line: what each try got.
WATCH_PROBE = r"""
import asyncio, json, os, re, sys
import websockets
target = sys.argv[1]
listening = set()
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    for line in open(table).read().splitlines()[1:]:
        f = line.split()
        if f[3] == "0A":
            listening.add(int(f[1].rsplit(":", 1)[1], 16))
found = None
for pid in os.listdir("/proc"):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            args = f.read().decode("utf-8", "replace").split("\0")
    except OSError:
        continue
    for a in args:
        m = re.search(r"http://127\.0\.0\.1:(\d+)/(\?t=([^&]*))?", a)
        if m and "chromium" in args[0] and int(m.group(1)) in listening:
            found = (m.group(1), m.group(3) or "")
async def attempt(url):
    try:
        async with websockets.connect(url, open_timeout=5) as ws:
            await ws.send(json.dumps({"kind": "shot", "path": target, "png": "data:image/png;base64,aGVsbG8="}))
            await ws.send(json.dumps({"kind": "answer", "cid": None, "sdp": "v=0\r\n"}))
            await ws.send(json.dumps({"kind": "candidate", "cid": None, "mid": "0", "index": 0, "candidate": "x"}))
            got = []
            try:
                while len(got) < 3:
                    got.append((await asyncio.wait_for(ws.recv(), 2))[:60])
            except Exception:
                pass
            return "open, given %d message(s)" % len(got)
    except Exception as e:
        return "refused: %s" % (str(e)[:80] or type(e).__name__)
async def main():
    if found is None:
        return {"page": None}
    port, token = found
    out = {"page": port, "token": bool(token)}
    out["without token"] = await attempt("ws://127.0.0.1:%s/ws" % port)
    if token:
        out["with its token"] = await attempt("ws://127.0.0.1:%s/ws?t=%s" % (port, token))
    return out
print(json.dumps(asyncio.run(main())), flush=True)
"""


def as_user(name, argv, **kw):
    """argv run as user name (its own session): a Popen."""
    return subprocess.Popen(["runuser", "-u", name, "--", "env", "-i", "PATH=/usr/bin:/bin", "HOME=/nonexistent",
                             *argv], start_new_session=True, **kw)


def line_of(proc, prefix, timeout):
    return devstack.wait_line(proc, [], lambda l: l.startswith(prefix), timeout)


def program(pid):
    """The file name of the program pid runs, or "" when it is gone."""
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return ""


def peer(address):
    """(pid, uid) of the server that answers on the unix socket address, or None."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(2)
        s.connect(address)
        pid, uid, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        return pid, uid
    except OSError:
        return None
    finally:
        s.close()


def x_held_numbers():
    held = set()
    for name in os.listdir("/tmp"):
        m = re.fullmatch(r"\.X(\d+)-lock", name)
        if m:
            held.add(int(m.group(1)))
    for name in os.listdir("/tmp/.X11-unix") if os.path.isdir("/tmp/.X11-unix") else ():
        if re.fullmatch(r"X\d+", name):
            held.add(int(name[1:]))
    return held


def squat_x(other, procs):
    """The other user's Xvfb on a number above the demo's, and squatters on the abstract names of
    every number of the demo's but one, free: (that number, the squatters)."""
    held = x_held_numbers()
    own = next(n for n in range(30100, 31000) if n not in held)
    xvfb = as_user(other, ["Xvfb", ":%d" % own, "-nolisten", "tcp", "-screen", "0", "640x480x24"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(xvfb)
    check(wait(lambda: peer("\0/tmp/.X11-unix/X%d" % own) is not None, 20),
          "the other user runs an Xvfb of its own on :%d" % own)
    candidates = [n for n in NUMBERS if n not in held]
    free = random.choice(candidates)
    rest = [n for n in candidates if n != free]
    squatters, bound = [], 0
    for i in range(SQUATTERS):
        p = as_user(other, ["/usr/bin/python3", "-c", X_SQUATTER, str(own)], stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(p)
        p.stdin.write(" ".join(map(str, rest[i::SQUATTERS])).encode())
        p.stdin.close()
        ready = line_of(p, "ready ", 60)
        bound += int(ready.split()[1]) if ready else 0
        squatters.append(p)
    check(bound == len(rest), "the other user holds the abstract X names of %d numbers, all but :%d" % (bound, free))
    return free, squatters


def forwarded(squatters):
    """How many connections the squatters handed to the other user's Xvfb so far."""
    total = 0
    for p in squatters:
        while True:
            line = devstack._read_line(p.stdout.fileno(), time.monotonic() + 0.2)
            if line is None:
                break
            if line.startswith("forwarded "):
                total += 1
    return total


def the_demo_keeps_its_display(run, free, squatters):
    said = run.said("No DISPLAY: ") or ""
    m = re.search(r"Xvfb :(\d+)", said)
    pids = devstack.descendants(run.proc.pid)
    if m is None:
        check(run.said("scripts/run: ") is not None and "display" in (run.said("scripts/run: ") or ""),
              "without a display of its own the demo says why it stops: %s" % run.said("scripts/run: "))
    else:
        n = int(m.group(1))
        answers = [peer("\0/tmp/.X11-unix/X%d" % n), peer("/tmp/.X11-unix/X%d" % n)]
        ours = [a is not None and a[1] == 0 and program(a[0]) == "Xvfb" and a[0] in pids for a in answers]
        check(ours == [True, True], "the demo's display :%d is its own Xvfb's, on the abstract and the file socket "
              "(the one number left free: :%d): %s" % (n, free, answers))
    check(forwarded(squatters) == 0, "no connection of the demo's reached the other user's X server")


def watch_refuses(other, code, url, ca, tmp, procs):
    """A windowed scripts/watch on a screen of root's: the other user's tries at its page."""
    display, xvfb = devstack.start_xvfb(1280, 720, auth_folder=tmp)
    procs.append(xvfb)
    env = dict(os.environ, DISPLAY=display, XAUTHORITY=os.path.join(tmp, "Xauthority"), SSL_CERT_FILE=ca)
    watcher = subprocess.Popen([sys.executable, DEVSTACK, "watch", code, "--relay-url", url, "--wait", "60"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    procs.append(watcher)
    said = []
    if not check(devstack.wait_line(watcher, said, lambda l: l.startswith("Watching "), 90) is not None,
                 "scripts/watch shows the demo in a window: %s" % "".join(said).strip()):
        return
    target = "/tmp/velmora-watch-target-%s" % uuid.uuid4().hex[:8]
    probe = as_user(other, ["/usr/bin/python3", "-c", WATCH_PROBE, target], stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT)
    out, _ = probe.communicate(timeout=60)
    try:
        tried = json.loads(out.decode().strip().splitlines()[-1])
    except (ValueError, IndexError):
        tried = {"page": None, "output": out.decode()[-300:]}
    check(tried.get("page") is not None, "the other user finds the page's port on Chromium's command line: %s" % tried)
    opened = [k for k, v in tried.items() if isinstance(v, str) and v.startswith("open")]
    check(opened == [] and any(k in tried for k in ("without token", "with its token")),
          "scripts/watch's page socket refuses the other user, token or none: %s" % tried)
    time.sleep(1)
    check(not os.path.lexists(target), "scripts/watch writes no file the other user names (%s)" % target)
    if os.path.lexists(target):
        os.unlink(target)
    if check(watcher.poll() is None, "scripts/watch still runs"):
        os.kill(watcher.pid, 2)
        try:
            watcher.wait(20)
        except subprocess.TimeoutExpired:
            pass
    devstack.stop(watcher)

    shot = os.path.join(tmp, "shot.png")
    headless = subprocess.run([sys.executable, DEVSTACK, "watch", code, "--relay-url", url, "--screenshot", shot,
                               "--wait", "60"], env=dict(os.environ, SSL_CERT_FILE=ca), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=150)
    text = headless.stdout.decode("utf-8", "replace")
    ok = os.path.exists(shot) and open(shot, "rb").read(8) == b"\x89PNG\r\n\x1a\n"
    check(headless.returncode == 0 and ok and shot in text,
          "a headless scripts/watch still writes its screenshot where it was asked: %s" % text.strip()[-300:])


def chromium_flags(uid):
    """The command lines of the Chromium processes of uid that run now."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat("/proc/" + pid).st_uid != uid:
                continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if program(int(pid)) in ("chromium", "chrome"):
            out.append(args)
    return out


def watch_of_a_user(other, code, url, ca, tmp, procs):
    """The scripts/watch of the user who ran the demo (not root): its page admits that user's
    Chromium, which keeps its sandbox."""
    pw = pwd.getpwnam(other)
    home = os.path.join(tmp, "watcher")
    os.makedirs(home, mode=0o700)
    shutil.copy(ca, os.path.join(home, "ca.pem"))
    for path in (home, os.path.join(home, "ca.pem")):
        os.chown(path, pw.pw_uid, pw.pw_gid)
    shot = os.path.join(home, "shot.png")
    watcher = as_user(other, ["HOME=" + home, "SSL_CERT_FILE=" + os.path.join(home, "ca.pem"), "/usr/bin/python3",
                              DEVSTACK, "watch", code, "--relay-url", url, "--screenshot", shot, "--wait", "60"],
                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    procs.append(watcher)
    seen = []
    deadline = time.monotonic() + 150
    while watcher.poll() is None and time.monotonic() < deadline:
        seen += chromium_flags(pw.pw_uid)
        time.sleep(0.1)
    devstack.stop(watcher)
    text = watcher.stdout.read().decode("utf-8", "replace")
    check(watcher.returncode == 0 and os.path.exists(shot) and shot in text,
          "a scripts/watch of another user than root writes its screenshot: %s" % text.strip()[-300:])
    check(seen != [] and not any("--no-sandbox" in args for args in seen),
          "its Chromium keeps its sandbox (%d command lines seen)" % len(seen))


def client_beside_another_users_port(other, state, procs):
    """scripts/client while the other user listens on the app's single-instance port: that is no
    app of root's to defer to; the client names the user and starts (/bin/true stands in)."""
    port = as_user(other, ["/usr/bin/python3", "-c", PORT_SQUATTER, str(devstack.APP_INSTANCE_PORT)],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    procs.append(port)
    line_of(port, "ready", 20)
    port.stdin.write(b"listen\n")
    port.stdin.flush()
    if not check(line_of(port, "listening", 10) is not None,
                 "the other user listens on 127.0.0.1:%d" % devstack.APP_INSTANCE_PORT):
        return
    started = subprocess.run([sys.executable, DEVSTACK, "client", "--client", "/bin/true", "--state", state],
                             env=dict(os.environ, DISPLAY=":0"), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=60)
    text = started.stdout.decode("utf-8", "replace")
    check(started.returncode == 0 and "is held by user %s (uid %d)" % (other, pwd.getpwnam(other).pw_uid) in text and
          "scripts/client: velmora_remote at " in text,
          "scripts/client names the other user's program on the app's port and starts the app: %s" % text.strip())
    devstack.stop(port)


def stops_without_its_screen(run):
    """The demo's Xvfb killed: its number is free for anyone, so the demo stops rather than let
    its host connect there again."""
    pids = devstack.descendants(run.proc.pid)
    xvfb = [p for p in pids if program(p) == "Xvfb"]
    if not check(len(xvfb) == 1, "the demo runs one Xvfb"):
        return
    mark = run.mark()
    os.kill(xvfb[0], 9)
    said = run.wait_said("The demo's Xvfb ", 20, mark)
    check(said is not None and "ended (killed by SIGKILL); stopping" in said,
          "with its Xvfb killed the demo says so and stops: %s" % said)
    try:
        run.proc.wait(60)
    except subprocess.TimeoutExpired:
        pass
    check(wait(lambda: not any(os.path.exists("/proc/%d" % p) and program(p) for p in pids), 20),
          "and nothing of it runs then")


def pulse_script_not_through_a_link(other, tmp):
    """Root starts a sound server as the other user (the demo's form) in folders that user owns."""
    pw = pwd.getpwnam(other)
    theirs = os.path.join(tmp, "theirs")
    os.makedirs(theirs, mode=0o700)
    os.chown(theirs, pw.pw_uid, pw.pw_gid)
    runtime, home = os.path.join(theirs, "run"), os.path.join(theirs, "home")
    target = "/tmp/velmora-pulse-target-%s" % uuid.uuid4().hex[:8]
    planted = as_user(other, ["sh", "-c", 'mkdir -p "$0/pulse" && ln -s "$1" "$0/pulse/demo.pa"', runtime, target])
    check(planted.wait(20) == 0, "the other user leaves a link where the sound server's script went")
    ours = os.path.join(tmp, "ours")
    os.makedirs(ours, mode=0o711)
    proc = None
    try:
        _, proc = devstack.start_user_pulse(runtime, home, pw, own_folder=ours)
        check(proc.poll() is None, "the sound server runs as that user")
    except (RuntimeError, OSError) as e:
        check(False, "the sound server starts: %s" % e)
    finally:
        devstack.stop(proc)
    check(not os.path.lexists(target), "root wrote nothing through the link (%s)" % target)
    if os.path.lexists(target):
        os.unlink(target)


def main():
    if os.geteuid() != 0:
        print("skipped: needs root (a network namespace, useradd)")
        return 0
    tmp, procs, log = devstack.road_work("velmora-demo-other-", "VELMORA_DEMO_OTHER_USER_NETNS")
    state = os.path.join(tmp, "state.json")
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}  # the demo brings its own screen
    other = "velmora-other-" + uuid.uuid4().hex[:6]
    subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", other], check=True)
    # The person who ran the demo with sudo: the demo's relay serves that user too, so its own
    # scripts/watch runs as that user.
    person = "velmora-person-" + uuid.uuid4().hex[:6]
    subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", person], check=True)
    pw = pwd.getpwnam(person)
    env.update({"SUDO_USER": person, "SUDO_UID": str(pw.pw_uid), "SUDO_GID": str(pw.pw_gid)})
    runs = []
    try:
        pulse_script_not_through_a_link(other, tmp)
        free, squatters = squat_x(other, procs)
        port = as_user(other, ["/usr/bin/python3", "-c", PORT_SQUATTER, str(devstack.DEMO_CONTROL_PORT)],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(port)
        line_of(port, "ready", 20)
        run = devstack.DemoRun(HOST, RELAY, state, ("--logind", LOGIND), env=env)
        runs.append(run)
        # Between the demo's look at the port and its host's bind: as its sound server starts (any
        # user sees that process come; the test picks the demo's among those of the machine).
        if wait(lambda: any(program(p) == "pulseaudio" for p in devstack.descendants(run.proc.pid)), 120, 0.02):
            port.stdin.write(b"listen\n")
            port.stdin.flush()
            check(line_of(port, "listening", 10) is not None,
                  "the other user listens on 127.0.0.1:%d before the host" % devstack.DEMO_CONTROL_PORT)
        code = run.wait_said("Connection code: ", 150)
        check(code is not None, "scripts/run prints a connection code: %s" % run.said("scripts/run: "))
        the_demo_keeps_its_display(run, free, squatters)
        frames = []
        while True:
            line = devstack._read_line(port.stdout.fileno(), time.monotonic() + 0.3)
            if line is None:
                break
            if line.startswith("frame "):
                frames.append(line[6:100])
        check(frames == [], "the other user's port is sent nothing, no token: %s" % frames)
        said = run.said("scripts/run: the host's control port 127.0.0.1:%d is held by " % devstack.DEMO_CONTROL_PORT)
        check(said is not None and "user %s (uid %d)" % (other, pwd.getpwnam(other).pw_uid) in said,
              "the demo says which user holds its control port: %s" % said)
        for p in [port] + squatters:
            devstack.stop(p)

        if code is None:  # a demo without the other user's ports, for the watch
            run.stop()
            run = devstack.DemoRun(HOST, RELAY, state, ("--logind", LOGIND), env=env)
            runs.append(run)
            code = run.wait_said("Connection code: ", 150)
        if check(code is not None, "a demo runs for scripts/watch"):
            with open(state) as f:
                recorded = json.load(f)
            watch_refuses(other, code.split(": ", 1)[1].strip(), recorded["relay"], recorded["ca"], tmp, procs)
            watch_of_a_user(person, code.split(": ", 1)[1].strip(), recorded["relay"], recorded["ca"], tmp, procs)
            client_beside_another_users_port(other, state, procs)
            stops_without_its_screen(run)
    finally:
        for r in runs:
            if r.proc.poll() is None or failures:
                r.stop()  # its lines, on a failure
        code = devstack.finish(procs, [], log, tmp)
        for name in (other, person):
            subprocess.run(["userdel", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return code


if __name__ == "__main__":
    sys.exit(main())
