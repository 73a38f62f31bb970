#!/usr/bin/python3
"""Viewers leaving velmora-host in every abrupt way, several at once, while one viewer stays.

  departures_road_test.py <velmora-host> <velmora-relay>

As root in a network namespace of its own with a default route (so that Chromium trickles mDNS
"<uuid>.local" host candidates) and a resolver that never answers (so that no such name, and no
other, resolves through the system; it waits 30 s five times for each question, so the host's
first look-up of its STUN servers' names lasts the whole run): velmora-host run on Xvfb, one
headless Chromium viewer that stays, and at least DEPARTURES (200) viewers that come and go four
at a time (for the second half, no multicast DNS gets through: their .local names cannot be
resolved), each leaving at one of these moments: right after the host's offer (the host
gathering), as ICE connects (DTLS under way), 0.1-0.3 s after the clipboard companion channel
opened (the page leaves, as scripts/watch does), once video is decoded (its browser killed with
SIGKILL, then its relay socket), after its channels opened (the browser killed alone; the host
finds out by itself), an aiortc peer killed, and an aiortc peer stopped (SIGSTOP: it goes
silent, the host prunes it).

Checks that the host lives throughout and the staying viewer still decodes frames at the end;
that Chromium's .local candidates reached the host and were looked up there; that the host
removed the departed viewers; and that 5 s after the last departure of the Chromium viewers
(the last 100 of them at least, all with .local candidates) the host's threads and open files
are back within 10 of what it held with the one staying viewer before they came.
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures  # noqa: E402

HOST, RELAY = sys.argv[1], sys.argv[2]
FLAG = "VELMORA_DEPARTURES_NETNS"
DEPARTURES = int(os.environ.get("DEPARTURES", "200"))
AT_ONCE = 4
RELAY_VIEWER = os.path.join(devstack.HERE, "relay_viewer.py")
# An address on the namespace's link that nobody holds, with a neighbour entry of a link address
# nobody has: queries to it go out and are never answered (without the entry the failed neighbour
# look-up ends each try in 3 s).
SILENT_DNS = "10.77.0.53"


def rerun_in_namespace():
    """This test again in new network and mount namespaces: the road's veth pair, a default route
    and /etc/resolv.conf naming a server that never answers. Exits with that run's status."""
    if os.environ.get(FLAG):
        return
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("skipped: needs root and unshare for its network namespace")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="velmora-departures-ns-")
    resolv = os.path.join(work, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver %s\noptions timeout:30 attempts:5\n" % SILENT_DNS)
    setup = (devstack.NETNS_SETUP + " && ip route add default via 10.77.0.254 dev road0"
             " && ip neigh add %s lladdr 02:00:00:00:00:53 dev road0 nud permanent"
             " && mount --bind %s /etc/resolv.conf" % (SILENT_DNS, resolv))
    run = subprocess.Popen(["unshare", "-n", "-m", "sh", "-c", setup + ' && exec "$0" "$@"', sys.executable,
                            os.path.abspath(__file__), HOST, RELAY], env=dict(os.environ, **{FLAG: "1"}))
    signal.signal(signal.SIGTERM, lambda *_: run.send_signal(signal.SIGTERM))
    rc = run.wait()
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(rc)


def silence_mdns():
    """From now on no multicast DNS gets through in the namespace: Chromium's names stay unknown."""
    subprocess.run(["nft", "-f", "-"], check=True, input=(
        "table inet departures {\n"
        "  chain out { type filter hook output priority 0; udp dport 5353 drop; udp sport 5353 drop; }\n"
        "}\n").encode())


def process_tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def threads_and_files(pid):
    """Threads and open descriptors of the host and every process under it."""
    threads = files = 0
    for p in process_tree(pid):
        try:
            threads += len(os.listdir("/proc/%d/task" % p))
            files += len(os.listdir("/proc/%d/fd" % p))
        except OSError:
            pass
    return threads, files


class Aiortc:
    """relay_viewer.py's aiortc viewer, which answers by itself."""

    def __init__(self, url, code, name):
        tokens = devstack.sign_in_device(url, name)
        device = devstack._request(url + "/api/devices/access/" + code, token=tokens["access_token"])
        ws = url.replace("http://", "ws://", 1) + "/ws?token=" + tokens["access_token"]
        self.proc = subprocess.Popen([devstack.PYTHON, RELAY_VIEWER, "aiortc", ws, device["id"], name],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     start_new_session=True)

    def wait_for(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            line = devstack._read_line(fd, deadline)
            if line is None:
                return None
            if line.startswith(prefix):
                return line

    def kill(self, sig=signal.SIGKILL):
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def close(self):
        self.kill()
        self.proc.wait()
        self.proc.stdout.close()


def kill_group(proc):
    if proc is None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Departures:
    """Viewers that come and leave, AT_ONCE at a time, until DEPARTURES have left."""

    WAYS = ["gathering", "dtls", "companion", "transfer", "browser-killed", "companion", "aiortc-killed",
            "gathering", "dtls", "companion"]

    def __init__(self, url, code):
        self.url, self.code = url, code
        self.lock = threading.Lock()
        self.started = 0
        self.left = {}         # way -> departures made
        self.missed = []       # (way, what did not come)
        self.silent = []       # stopped aiortc peers, killed at the end
        self.stopping = False

    def next_way(self):
        with self.lock:
            if self.started >= DEPARTURES or self.stopping:
                return None
            n = self.started
            self.started += 1
            if n == DEPARTURES // 2:
                silence_mdns()
        if n % 40 == 7:
            return "aiortc-silent"
        return self.WAYS[n % len(self.WAYS)]

    def done(self, way):
        with self.lock:
            self.left[way] = self.left.get(way, 0) + 1

    def chromium(self, way, n):
        v = devstack.Viewer(self.url, self.code, name="leaver-%d" % n)
        try:
            if way == "gathering":
                reached = v.wait_for("msg SdpOffer", 30)
            elif way == "dtls":
                reached = v.wait_until(lambda x: x.ice_state() in ("checking", "connected", "completed"), 30)
            elif way == "companion":
                reached = v.wait_for("channel clipboard", 30)
                if reached:
                    time.sleep(random.uniform(0.1, 0.3))
            elif way == "transfer":
                reached = v.wait_until(lambda x: x.stat("video") > 0, 30)
            else:  # browser-killed: the page and its connections go; the relay socket stays a while
                reached = v.wait_for("channel input-reliable", 30)
            if not reached:
                with self.lock:
                    self.missed.append((way, "its moment"))
            if way == "companion":
                v.leave(5)
            elif way == "browser-killed":
                kill_group(v.browser)
                time.sleep(1.0)
                kill_group(v.helper)
            else:
                kill_group(v.browser)
                kill_group(v.helper)
        finally:
            v.close()
        self.done(way)

    def aiortc(self, way, n):
        a = Aiortc(self.url, self.code, "leaver-%d" % n)
        if not a.wait_for("channel input-reliable", 30):
            with self.lock:
                self.missed.append((way, "its channels"))
        if way == "aiortc-silent":
            a.kill(signal.SIGSTOP)
            with self.lock:
                self.silent.append(a)
        else:
            a.close()
        self.done(way)

    def worker(self, errors):
        while True:
            with self.lock:
                n = self.started
            way = self.next_way()
            if way is None:
                return
            try:
                if way.startswith("aiortc"):
                    self.aiortc(way, n)
                else:
                    self.chromium(way, n)
            except Exception as e:  # a viewer that could not start is a failure, the run goes on
                with self.lock:
                    errors.append("%s: %r" % (way, e))

    def run(self):
        errors = []
        workers = [threading.Thread(target=self.worker, args=(errors,)) for _ in range(AT_ONCE)]
        for i, w in enumerate(workers):
            w.start()
            time.sleep(0.7 * (i > 0))  # staggered like viewers opening one after another
        for w in workers:
            w.join()
        return errors


def main():
    rerun_in_namespace()
    # A test stopped from outside (ctest's time-out) still ends what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tmp = devstack.work_folder("velmora-departures-")
    procs, viewers = [], []
    log = os.path.join(tmp, "host.log")
    departures = None
    try:
        display, pulse_env = devstack.start_screen_and_sound(tmp, procs, 1280, 720)
        url, relay = devstack.start_relay(RELAY)
        procs.append(relay)
        env, tokens, _ = devstack.signed_in_host_env(HOST, url, tmp, display, pulse_env, "departures-box")
        env["SPDLOG_LEVEL"] = "info,velmora_rtc=debug"
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        device = devstack.host_device(url, tokens["access_token"], log)
        stayer = devstack.Viewer(url, device["access_id"], name="stayer")
        viewers.append(stayer)
        if not check(stayer.wait_until(lambda v: v.stat("video") > 30, 60), "the staying viewer decodes video"):
            return
        # Its figures once settled: the same twice, 2 s apart (all of its connections made).
        idle, before = threads_and_files(host.pid), None
        for _ in range(15):
            time.sleep(2)
            before, idle = idle, threads_and_files(host.pid)
            if before == idle:
                break
        print("departures: host with one viewer: %d threads, %d open files" % idle, flush=True)

        departures = Departures(url, device["access_id"])
        start = time.monotonic()
        errors = departures.run()
        took = time.monotonic() - start
        made = sum(departures.left.values())
        print("departures: %d in %.0f s: %s" % (made, took, sorted(departures.left.items())), flush=True)
        check(not errors, "every leaving viewer started: %s" % errors[:5])
        check(made >= DEPARTURES, "%d viewers left (of %d)" % (made, DEPARTURES))
        check(len(departures.missed) <= made // 20,
              "the leaving viewers reached their moments (%d missed: %s)" % (len(departures.missed),
                                                                            departures.missed[:5]))
        check(host.poll() is None, "the host lives through the departures")

        # The silent peers are found out by the host itself (their connection fails or their
        # activity stops), then they go for good.
        def all_pruned():
            return len(re.findall(r"Pruning viewer", devstack.log_text(log))) >= len(departures.silent)
        check(devstack.wait(all_pruned, 60), "the host prunes the %d peers gone silent" % len(departures.silent))
        for a in departures.silent:
            a.close()
        last = time.monotonic()

        # 5 s after the last departure the host holds what it held before they came.
        time.sleep(max(0.0, last + 5 - time.monotonic()))
        after = threads_and_files(host.pid)
        print("departures: 5 s after the last: %d threads, %d open files" % after, flush=True)
        check(abs(after[0] - idle[0]) <= 10 and abs(after[1] - idle[1]) <= 10,
              "threads and open files back within 10 of %s: %s" % (idle, after))

        text = devstack.log_text(log)
        dropped = len(re.findall(r"\.local gave no address within", text))
        resolved = len(re.findall(r"\.local is [0-9a-f.:]+; its ICE candidate", text))
        print("departures: .local candidates looked up: %d resolved, %d dropped" % (resolved, dropped), flush=True)
        check(resolved >= DEPARTURES // 4 and dropped >= DEPARTURES // 4,
              "the host looked Chromium's .local candidates up, and dropped those nobody answered for")
        check(len(re.findall(r"Viewer \S+ removed", text)) >= made * 9 // 10,
              "the host removed the departed viewers (%d)" % len(re.findall(r"Viewer \S+ removed", text)))

        frames = stayer.stat("video")
        check(stayer.wait_until(lambda v: v.stat("video") > frames + 20, 20),
              "the staying viewer still decodes frames (%d -> %d)" % (frames, stayer.stat("video")))
        check(host.poll() is None, "the host is still running at the end")
    except Exception as e:  # a broken step is one failure, with the log below
        check(False, "the departures ran to their end: %r" % e)
    finally:
        if departures is not None:
            departures.stopping = True
            for a in departures.silent:
                a.close()
        code = devstack.finish(procs, viewers, log, tmp)
    sys.exit(code)


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
