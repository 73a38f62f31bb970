"""Another local user for the tests of what the demo and the roads let in: made with useradd (no
home, no login shell) and removed when the `with` ends; its programs run through runuser with
nothing of our environment but PATH and what is given."""
import os
import re
import subprocess
import uuid

from devstack import check


class OtherUser:
    def __init__(self):
        self.name = "velmora-probe-" + uuid.uuid4().hex[:6]

    def __enter__(self):
        subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", self.name], check=True)
        return self

    def __exit__(self, *_):
        subprocess.run(["userdel", self.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def argv(self, argv):
        """argv as this user, with PATH alone of our environment."""
        return ["runuser", "-u", self.name, "--", "env", "-i", "PATH=/usr/bin:/bin", *argv]

    def run(self, argv, env=None):
        """(exit code, output) of argv run as this user."""
        return run_as(self.name, argv, env)


def run_as(name, argv, env=None):
    """(exit code, output) of argv run as user name, with PATH and env alone."""
    r = subprocess.run(["runuser", "-u", name, "--", "env", "-i", "PATH=/usr/bin:/bin",
                        *("%s=%s" % kv for kv in (env or {}).items()), *argv],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return r.returncode, r.stdout.decode("utf-8", "replace").strip()


def sound_server_takes_no_module(name, server, cookie, what):
    """Checks that the PulseAudio at server (unix:PATH), whose cookie is at cookie, loads no module
    for user name, given the cookie's path or not, nor for root once set up (what: whose it is)."""
    root_env = dict(os.environ, PULSE_SERVER=server, PULSE_COOKIE=cookie)

    def modules():
        return subprocess.run(["pactl", "list", "short", "modules"], env=root_env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout.decode().splitlines()
    before = modules()
    check(any("module-null-sink" in m for m in before), "%s sound server has its null sink: %s" % (what, before))
    fifo = "/tmp/velmora-probe-fifo-%s" % uuid.uuid4().hex[:8]
    load = ["pactl", "load-module", "module-pipe-sink", "file=" + fifo]
    rc, out = run_as(name, load, {"PULSE_SERVER": server})
    check(rc != 0, "another user loads no module into %s sound server: %s" % (what, out))
    rc, out = run_as(name, load, {"PULSE_SERVER": server, "PULSE_COOKIE": cookie})
    check(rc != 0, "not with the cookie's path either: %s" % out)
    loaded = subprocess.run(load, env=root_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(loaded.returncode != 0, "once set up it loads no module for anyone: %s" % loaded.stdout.decode().strip())
    check(modules() == before and not os.path.exists(fifo), "its modules are as they were, no FIFO made")


def uids_of(pid):
    """The real, effective, saved and file-system uids of a process, as a set."""
    with open("/proc/%d/status" % pid) as f:
        return set(map(int, re.search(r"^Uid:\s+(.*)$", f.read(), re.M).group(1).split()))
