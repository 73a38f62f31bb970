#!/usr/bin/python3
"""The newcomer's road on a machine whose only interface is loopback: what scripts/run and
scripts/watch say, and what scripts/run leaves behind.

  newcomer_test.py <velmora-host> <velmora-relay>

Runs devstack.py run (as scripts/run does) in a network namespace with only lo up, and checks
that it says file transfer needs a login session when there is none, that devstack.py watch
(scripts/watch) gives the viewer's ICE state and the host's reason when no picture comes, and
that after Ctrl-C the host's nftables table is gone again. Needs root (the namespace, nft).
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEVSTACK_DIR = os.path.join(HERE, "..", "..", "tools", "devstack")
sys.path.insert(0, DEVSTACK_DIR)
import devstack  # noqa: E402
from devstack import check, failures, wait  # noqa: E402

HOST, RELAY = sys.argv[1], sys.argv[2]
DEVSTACK = os.path.join(DEVSTACK_DIR, "devstack.py")
FLAG = "VELMORA_NEWCOMER_NETNS"


def main():
    if not os.environ.get(FLAG):
        if os.geteuid() != 0:
            print("skipped: needs root for a network namespace")
            return 0
        env = dict(os.environ, **{FLAG: "1"})
        env.pop("DISPLAY", None)
        return subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
                               os.path.abspath(__file__), HOST, RELAY], env=env).returncode
    tmp = tempfile.mkdtemp(prefix="velmora-newcomer-")
    state = os.path.join(tmp, "state.json")
    run = subprocess.Popen([sys.executable, DEVSTACK, "run", "--host", HOST, "--relay", RELAY, "--state", state],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    lines = []
    cond = threading.Condition()

    def read():
        for raw in run.stdout:
            with cond:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                cond.notify_all()

    threading.Thread(target=read, daemon=True).start()

    def said(prefix):
        with cond:
            return next((l for l in lines if l.startswith(prefix)), None)

    try:
        code_line = wait(lambda: said("Connection code: "), 120)
        if not check(code_line is not None, "scripts/run printed a connection code"):
            return 1
        code = code_line.split(": ", 1)[1].strip()
        check(said("No login session on this machine: file transfer needs one") is not None or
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
        if run.poll() is None:
            os.kill(run.pid, signal.SIGINT)  # Ctrl-C
        try:
            run.wait(60)
        except subprocess.TimeoutExpired:
            devstack.stop(run)
        time.sleep(0.2)  # the reader's last lines
        with cond:
            print("---- scripts/run ----\n" + "\n".join(lines))
    check(devstack.firewall_table_present() is False, "after Ctrl-C the firewall table is gone")
    check(said("Removed the firewall table inet velmora_remote the host added") is not None,
          "scripts/run says it removed the table")
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
