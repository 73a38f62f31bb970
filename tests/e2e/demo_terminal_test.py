#!/usr/bin/python3
"""The demo as a person at a terminal meets it: its output through a pipe, its host log, a
restart asked from the viewer.

  demo_terminal_test.py <velmora-host> <velmora-relay>

As root, in a network namespace of its own: `devstack.py run … | tee FILE` (as `scripts/run |
tee FILE`) with its own Xvfb. Its host.log carries no colour codes. A viewer's Restart host PC:
the demo's console says the machine is not restarted, and nothing restarts. Ctrl-C to the
pipeline's process group, as the terminal sends it, ends tee as well: the demo still removes its
folder, its firewall table and its record, so the next start finds nothing to call killed.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures, wait  # noqa: E402

HOST, RELAY = sys.argv[1:3]
DEVSTACK = os.path.join(HERE, "..", "..", "tools", "devstack", "devstack.py")
# The page's Restart host PC, once its input channel is open.
RESTART_SCRIPT = devstack.input_channel_script('setTimeout(() => ch.send(JSON.stringify({type: "restart"})), 300);')


def lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()
    except OSError:
        return []


def said(path, prefix):
    return next((l for l in lines(path) if l.startswith(prefix)), None)


def records_of(folder):
    """The demo records (those still there) that name folder."""
    found = []
    if os.path.isdir(devstack.DEMO_RECORDS):
        for name in os.listdir(devstack.DEMO_RECORDS):
            try:
                with open(os.path.join(devstack.DEMO_RECORDS, name)) as f:
                    if json.load(f).get("tmp") == folder:
                        found.append(name)
            except (OSError, ValueError):
                continue
    return found


def restart_from_a_viewer(out, relay, code, tmp):
    """A browser viewer's Restart host PC: what the demo's console then says."""
    script = os.path.join(tmp, "restart.js")
    with open(script, "w") as f:
        f.write(RESTART_SCRIPT)
    viewer = devstack.Viewer(relay, code, extra_script=script)
    try:
        if not check(viewer.wait_until(lambda v: v.stat("video") > 0, 40), "a viewer sees the demo"):
            return
        line = wait(lambda: said(out, "A viewer asked to restart this machine"), 20)
        check(line is not None and "not restarted" in line,
              "the demo's console says a viewer asked for a restart and the machine is not restarted: %s" % line)
        check(viewer.wait_until(lambda v: v.stat("video") > 0, 5), "and the viewer keeps its picture")
    finally:
        viewer.leave(timeout=5)


def main():
    devstack.rerun_alone("VELMORA_DEMO_TERMINAL_NETNS")
    if os.geteuid() != 0:
        print("skipped: needs root (a network namespace, nft)")
        return 0
    tmp = tempfile.mkdtemp(prefix="velmora-demo-terminal-")
    out = os.path.join(tmp, "run.out")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    # One process group, as a terminal's foreground job: the demo writing into tee.
    job = subprocess.Popen(["sh", "-c", '"$@" | tee "$0" >/dev/null', out, sys.executable, DEVSTACK, "run", "--host",
                            HOST, "--relay", RELAY, "--state", os.path.join(tmp, "state.json")],
                           env=env, start_new_session=True)
    folder = None
    try:
        code = wait(lambda: said(out, "Connection code: "), 120)
        if not check(code is not None, "the demo prints its code through tee: %s" % lines(out)[-5:]):
            return
        code = code.split(": ", 1)[1].strip()
        found = re.search(r"Relay: (\S+)\s+host log: (\S+)", said(out, "Relay: ") or "")
        if not check(found is not None, "and its relay and host log"):
            return
        relay, log = found.groups()
        folder = os.path.dirname(log)
        check(devstack.firewall_table_present() is True, "the host added its firewall table")
        with open(log, "rb") as f:
            text = f.read()
        check(b"INFO" in text and b"\x1b[" not in text, "the demo's host.log carries no colour codes")
        os.environ["SSL_CERT_FILE"] = json.load(open(os.path.join(tmp, "state.json")))["ca"]
        restart_from_a_viewer(out, relay, code, tmp)

        os.killpg(job.pid, signal.SIGINT)
        try:
            job.wait(60)
        except subprocess.TimeoutExpired:
            pass
        check(wait(lambda: not os.path.exists(folder), 30),
              "after Ctrl-C with tee gone the demo's folder is removed: %s" % lines(out)[-3:])
        check(devstack.firewall_table_present() is False, "and its firewall table")
        check(records_of(folder) == [], "and its record: the next start has nothing to call killed")
    finally:
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGTERM)
            job.wait(30)
        if failures:
            print("---- scripts/run | tee ----\n" + "\n".join(lines(out)))
        if folder and os.path.isdir(folder):
            shutil.rmtree(folder, ignore_errors=True)
        devstack.keep_or_remove(tmp)


if __name__ == "__main__":
    devstack.exit_with_failures(main)
