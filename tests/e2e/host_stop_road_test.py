#!/usr/bin/python3
"""velmora-host run told to stop while a viewer watches, and the helpers of its sessions.

  host_stop_road_test.py <velmora-host> <velmora-relay> <velmora_fake_logind>

As root, in a network namespace with a veth pair: devstack.py run (as scripts/run starts it) with
its own Xvfb, sound server and console user. Six viewers one after another, each leaving once it
decodes video: the host then holds no defunct child (each session's input helper is reaped).
Then, with a viewer watching, SIGTERM to the host 0, 0.5, 1 and 3 s after its first picture: the
host ends within 5 s each time, scripts/run starts it again, and the next viewer decodes video
from it; Ctrl-C of scripts/run with that viewer watching ends the host at its SIGTERM.
"""
import json
import os
import signal
import sys
import shutil
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, comm, failures, running, wait  # noqa: E402

HOST, RELAY, LOGIND = sys.argv[1:4]
SESSIONS = 6
STOP_AFTER = (0, 0.5, 1, 3)


def the_host(run):
    hosts = [p for p in devstack.descendants(run.proc.pid) if comm(p) == "velmora-host"]
    return hosts[0] if len(hosts) == 1 else None


def defunct_children(pid):
    """Names of the zombies whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = devstack.proc_stat(int(entry))
            if stat and stat[0] == "Z" and stat[1] == pid:
                out.append(comm(int(entry)) or entry)
    return out


def watch_once(url, code, name):
    """A viewer until its first picture; the viewer (to leave) or None."""
    viewer = devstack.Viewer(url, code, name=name)
    if viewer.wait_until(lambda v: v.stat("video") > 0, 40):
        return viewer
    viewer.close()
    return None


def main():
    devstack.rerun_alone("VELMORA_HOST_STOP_NETNS")
    if os.geteuid() != 0:
        print("skipped: needs root (a network namespace, useradd)")
        return 77
    tmp = devstack.work_folder("velmora-host-stop-")
    state = os.path.join(tmp, "state.json")
    run = None
    try:
        run = devstack.DemoRun.with_logind(HOST, RELAY, state, LOGIND)
        line = run.wait_said("Connection code: ", 120)
        if not check(line is not None, "scripts/run prints a connection code"):
            return 1
        code = line.split(": ", 1)[1].strip()
        with open(state) as f:
            recorded = json.load(f)
        os.environ["SSL_CERT_FILE"] = recorded["ca"]
        url, log = recorded["relay"], recorded["log"]
        host = the_host(run)
        if not check(host is not None, "the demo runs one host"):
            return 1

        # Sessions one after another: each one's helpers are reaped when it ends.
        for n in range(SESSIONS):
            viewer = watch_once(url, code, "session-%d" % n)
            if not check(viewer is not None, "viewer %d decodes video" % n):
                return 1
            stops = devstack.log_text(log).count("stopping shared capture")
            viewer.leave(timeout=5)
            viewer.close()
            check(wait(lambda: devstack.log_text(log).count("stopping shared capture") > stops, 20),
                  "the capture of session %d stops after its viewer left" % n)
        # The last session's helper is ended after its capture's stop line: waited for, not read at once.
        ended = lambda: devstack.log_text(log).count("Terminated privileged input helper")  # noqa: E731
        wait(lambda: ended() >= SESSIONS, 20)
        helpers = ended()
        print("host-stop: %d input helpers ended over %d sessions" % (helpers, SESSIONS), flush=True)
        check(helpers >= SESSIONS, "each session ended its input helper (%d)" % helpers)
        check(wait(lambda: not defunct_children(host), 2),
              "after %d sessions the host holds no defunct child: %s" % (SESSIONS, defunct_children(host)))

        # SIGTERM with a viewer watching: the host ends, and the demo brings it back streaming.
        for delay in STOP_AFTER:
            viewer = watch_once(url, code, "watching-%s" % delay)
            if not check(viewer is not None, "a viewer decodes video before the stop %s s after it" % delay):
                return 1
            time.sleep(delay)
            mark = run.mark()
            host = the_host(run)
            os.kill(host, signal.SIGTERM)
            start = time.monotonic()
            gone = wait(lambda: not running(host), 5, step=0.05)
            took = time.monotonic() - start
            viewer.close()
            if not check(gone, "SIGTERM %s s after the first picture: the host ends within 5 s" % delay):
                return 1
            print("host-stop: SIGTERM %s s after the first picture: ended in %.2f s" % (delay, took), flush=True)
            check(run.wait_said("The host is back", 90, mark) is not None,
                  "scripts/run starts the host again after the stop %s s after the first picture" % delay)
        viewer = watch_once(url, code, "after-the-stops")
        if check(viewer is not None, "the host started again streams to a new viewer"):
            # Ctrl-C of the demo while the viewer watches: its host ends on the demo's SIGTERM,
            # long before the SIGKILL the demo would send 10 s later.
            host = the_host(run)
            start = time.monotonic()
            os.kill(run.proc.pid, signal.SIGINT)
            gone = wait(lambda: not running(host), 8, step=0.05)
            check(gone, "Ctrl-C of the demo with a viewer watching ends its host in %.2f s" %
                  (time.monotonic() - start))
            viewer.close()
    finally:
        if run is not None:
            run.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
