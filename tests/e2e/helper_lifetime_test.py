#!/usr/bin/python3
"""The root processes velmora-host starts end with it, however it ends.

  helper_lifetime_test.py <velmora-host> <velmora-relay> <velmora_fake_logind> <velmora_frame_bench>

A console session (the tests' logind) on an Xvfb screen that changes every frame, a signed-in host and a counting aiortc
viewer at the relay. Each host records the children it starts under its runtime folder
(children/<role>/<pid>); the test takes their pids from there and holds a pidfd on each.
- velmora-host run (the worker's logic) streams to the viewer and injects through velmora-input;
  SIGKILL to the host: within 1 s none of its recorded helpers is left. The next host streams
  again with a fresh helper of its own (a new process, connected to by that host).
- velmora-host as the service (a stand-in notify socket) starts its worker, which streams to the
  viewer and runs an input helper of its own (it finds the console session at the service's
  logind); SIGKILL to the service: within 1 s its worker (and whatever that worker started) is
  gone. The next service starts a fresh worker, which streams again.
"""
import os
import signal
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "rtc"))
import devstack  # noqa: E402
from devstack import check, running, wait  # noqa: E402
from host_viewers import CountingViewer, wait_streaming  # noqa: E402

sys.path.insert(0, HERE)
import client_support  # noqa: E402
from client_support import hold_processes as hold, recorded_children as recorded  # noqa: E402
from client_support import still_running as left_after  # noqa: E402

HOST, RELAY, LOGIND, PAINTER = sys.argv[1:5]
WIDTH, HEIGHT = 640, 360


def watch(url, access, name, viewers):
    v = CountingViewer(url, access, name)
    viewers.append(v)
    return wait_streaming([v])


def main():
    if os.geteuid() != 0:
        print("skipped: the host starts its helpers as root")
        sys.exit(77)
    tmp, procs, log = devstack.road_work("velmora-helper-lifetime-")
    viewers, session = [], None
    try:
        made = client_support.painted_console_host(tmp, procs, HOST, RELAY, LOGIND, PAINTER, WIDTH, HEIGHT, 30,
                                                   "helper-lifetime-box")
        if made is None:
            return
        url, session, env, tokens = made
        runtime = env["VELMORA_RUNTIME_DIR"]

        # The worker's logic in one process: its helpers end with it.
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        access = devstack.host_device(url, tokens["access_token"], log)["access_id"]
        if not check(watch(url, access, "a", viewers), "the viewer receives the run host's stream"):
            return
        if not check(devstack.wait_for_log(log, "CONNECTED to input pipe") is not None,
                     "the host injects through its input helper"):
            return
        helpers = recorded(runtime, "worker")
        check("velmora-input" in helpers.values(), "the host recorded its input helper: %s" % helpers)
        fds = hold(helpers)
        host.send_signal(signal.SIGKILL)
        check(left_after(fds, 1.0) == [], "within 1 s of the host's SIGKILL none of its helpers %s is left"
              % helpers)
        host.wait()
        for v in viewers:
            v.stop()

        offset = os.path.getsize(log)
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        if not check(watch(url, access, "b", viewers), "the next host streams again"):
            return
        check(devstack.wait_for_log(log, "CONNECTED to input pipe", start=offset) is not None,
              "the next host injects through an input helper")
        fresh = recorded(runtime, "worker")
        check("velmora-input" in fresh.values() and not set(fresh) & set(helpers),
              "the next host has fresh helpers of its own: %s (before: %s)" % (fresh, helpers))
        devstack.stop(host)
        for v in viewers:
            v.stop()

        # The service, which starts the worker into the console session.
        notify_path = os.path.join(tmp, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        service_env = dict(env, NOTIFY_SOCKET=notify_path)
        service_log = os.path.join(tmp, "service.log")
        workers = {}
        seen_inputs = set(helpers) | set(fresh)
        for turn in ("first", "next"):
            with open(service_log, "ab") as out:
                service = devstack._spawn([HOST], env=service_env, stdout=out, stderr=subprocess.STDOUT)
            procs.append(service)
            # The record of a worker killed before is dropped by the next service.
            if not check(wait(lambda: set(recorded(runtime, "service")) - set(workers), 30),
                         "the %s service records a fresh worker" % turn):
                return
            worker = recorded(runtime, "service")
            check(not set(worker) & set(workers), "the %s service's records hold its worker alone: %s" % (turn, worker))
            workers.update(worker)
            if not check(watch(url, access, "svc-" + turn, viewers),
                         "the viewer receives the %s service's worker's stream" % turn):
                return
            # The worker injects through an input helper of its own, running when the service goes.
            def fresh_input():
                return {p: n for p, n in recorded(runtime, "worker").items()
                        if n == "velmora-input" and p not in seen_inputs and running(p)}
            inputs = wait(fresh_input, 30)
            check(inputs, "the %s service's worker runs its input helper before the kill: %s" %
                  (turn, recorded(runtime, "worker")))
            seen_inputs.update(inputs or {})
            children = {**worker, **recorded(runtime, "worker")}
            fds = hold(children)
            check(all(p in fds for p in inputs or {}), "the input helper %s is alive at the kill" % inputs)
            service.send_signal(signal.SIGKILL)
            check(left_after(fds, 1.0) == [],
                  "within 1 s of the %s service's SIGKILL its worker and helpers %s are gone" % (turn, children))
            service.wait()
            for v in viewers:
                v.stop()
        notify.close()
    finally:
        for v in viewers:
            v.stop()
            if devstack.failures:
                sys.stdout.write("---- viewer %s ----\n%s\n" % (v.name, "\n".join(v.lines[-40:])))
        code = devstack.finish(procs, [], log, tmp)
        if session is not None:
            session.close()
        sys.exit(code)


if __name__ == "__main__":
    main()
