#!/usr/bin/python3
"""Runs a road test in a PID namespace of its own, so that nothing it started outlives it, however
it ends: killed by ctest at its time-out, by hand, or on its own with children still running.

  own_pids.py <program> [args...]

As root (where unshare can make the namespace) the command runs under this script as the
namespace's first process: it reaps every process left to it, passes SIGTERM and SIGINT on to
the command, and when the command ends, ends everything else in the namespace. unshare kills it
(and so the namespace) when unshare itself is killed, and unshare is killed when whoever started
it (ctest) ends. Elsewhere the command runs as it is, ending with whoever started it.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys

INIT = "--own-pids-init"


def run_as_init(argv):
    pid = os.fork()
    if pid == 0:
        try:
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: os.kill(pid, s))
    code = 1
    while True:
        try:
            ended, status = os.wait()
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if ended == pid:
            code = os.waitstatus_to_exitcode(status)
            if code < 0:
                code = 128 - code
            # The command is over: what it left goes with it.
            try:
                os.kill(-1, signal.SIGKILL)
            except ProcessLookupError:
                pass  # it left nothing
    sys.exit(code)


def end_with_parent():
    """SIGKILL to this process (and, past exec, to unshare) when whoever started it ends: the
    kernel's parent-death signal, then a look whether that parent had ended already."""
    parent = os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1
    if libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
        sys.exit(1)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == INIT:
        run_as_init(sys.argv[2:])
    argv = sys.argv[1:]
    argv[0] = shutil.which(argv[0]) or argv[0]  # a program named by PATH, as ctest finds it
    end_with_parent()
    unshare = shutil.which("unshare")
    # A container may refuse the namespace: then the command runs as it is.
    if os.geteuid() == 0 and unshare and subprocess.run([unshare, "--pid", "--fork", "--mount-proc", "true"],
                                                        stderr=subprocess.DEVNULL).returncode == 0:
        os.execv(unshare, [unshare, "--pid", "--fork", "--kill-child", "--mount-proc", sys.executable,
                           os.path.abspath(__file__), INIT, *argv])
    os.execv(argv[0], argv)


if __name__ == "__main__":
    main()
