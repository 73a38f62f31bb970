"""What the relay's tests share: the check list and starting the relay on a free port."""

import os
import subprocess

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def start_relay(relay, *args):
    p = subprocess.Popen([relay, "--port", "0", *args], stdout=subprocess.PIPE,
                         stderr=None if os.environ.get("RELAY_LOG") else subprocess.DEVNULL, text=True)
    line = p.stdout.readline().strip()
    assert line.startswith("velmora-relay listening on "), line
    return p, line.rsplit(" ", 1)[1]
