#!/usr/bin/python3
"""Crash reports from the real program: velmora_remote on Xvfb, signed in at the relay (with its
test hooks), with a probe library preloaded that makes the failures the crash hooks catch once
the window is up.

  crash_report_test.py <velmora_remote> <velmora-relay> <crash probe library>

With "crash_report_consent" true, a JS error in a test QML item and an exception out of an event
handler each reach the relay's crash list ("platform" "Linux", the host name, the program's
version, the context of the hook) and the log says "Crash report submitted: " with the relay's
id. Without the preference the log has the "CRASH: " lines and the relay gets nothing. A
std::terminate logs and flushes its lines and ends the program without sending anything. As
root it runs in a network namespace of its own: 27184 is a fixed port.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
from client_shell_test import Client, close_window, end, main_window, map_state  # noqa: E402

CLIENT, RELAY, PROBE = sys.argv[1], sys.argv[2], sys.argv[3]


def hook(url, path):
    with urllib.request.urlopen(url + path, timeout=10) as res:
        return json.loads(res.read().decode())


def reports_sent(url):
    return sum(1 for r in hook(url, "/test/requests") if r["path"] == "/api/crash/report")


def start(env, tmp, name, steps, consent):
    settings = os.path.join(tmp, name + "-config", "VelmoraRemote")
    os.makedirs(settings)
    with open(os.path.join(settings, "settings.ini"), "w") as f:
        f.write("[General]\nserverUrl=%s\nalwaysOnEnabled=false\n" % env["RELAY_URL"])
        if consent:
            f.write("crash_report_consent=true\n")
    probe_env = dict(env, XDG_CONFIG_HOME=os.path.join(tmp, name + "-config"), LD_PRELOAD=PROBE,
                     VELMORA_CRASH_PROBE=steps)
    return Client(probe_env, tmp, name)


def main():
    tmp, procs, _ = devstack.road_work("velmora-crash-")
    clients = []
    try:
        display, url, relay = devstack.start_screen_and_relay(RELAY, procs, extra=["--test-hooks"])
        env = dict(os.environ)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("ProgramData", None)
        env.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb", "HOME": os.path.join(tmp, "home"),
                    "RELAY_URL": url})

        # With consent: the QML engine's error and the event handler's exception are reported.
        agreed = start(env, tmp, "agreed", "qml,event", True)
        clients.append(agreed)
        check(agreed.wait_for("crash probe: event"), "the probe ran in the program")
        reports = wait(lambda: len(hook(url, "/test/crash-reports")) >= 2 and hook(url, "/test/crash-reports"), 20)
        check(bool(reports) and len(reports) == 2, "two crash reports reach the relay: %s" % reports)
        if reports and len(reports) == 2:
            qml, event = reports
            for r in reports:
                check(r.get("platform") == "Linux", "platform is Linux: %r" % r.get("platform"))
                check(r.get("device_name") == socket.gethostname(), "device name is the host name: %r" % r)
                check(r.get("app_version") == "1.0.75+77", "the program's version: %r" % r.get("app_version"))
            check(qml.get("context") == "QML engine error" and
                  "ReferenceError: probe is not defined" in qml.get("error_message", ""),
                  "the QML item's error with the engine's context: %s" % qml)
            check("Probe.qml:3" in (qml.get("stack_trace") or ""), "and where it happened: %r" % qml.get("stack_trace"))
            check(event.get("context") == "Qt event handler" and
                  event.get("error_message") == "crash probe: event handler failed" and event.get("stack_trace") is None,
                  "the event handler's exception: %s" % event)
        check(agreed.wait_for("Crash report submitted: crash-2"), "the log names the relay's report id")
        check(agreed.proc.poll() is None, "the program goes on after both")
        agreed.stop()

        # Without consent: the lines reach the log, nothing reaches the relay.
        sent = reports_sent(url)
        quiet = start(env, tmp, "quiet", "qml", False)
        clients.append(quiet)
        check(quiet.wait_for("CRASH: ReferenceError: probe is not defined"), "without consent the CRASH line is logged")
        check(quiet.wait_for("Context: QML engine error"), "with its context")
        # A close without a tray ends the program; whatever it had sent has reached the relay.
        wid = wait(lambda: main_window(env), 10)
        if wid:
            wait(lambda: map_state(env, wid) == "IsViewable", 10)
            close_window(display, wid)
        check(quiet.exited(15) == 0, "the program ends with 0 on close")
        check(reports_sent(url) == sent and len(hook(url, "/test/crash-reports")) == 2,
              "and nothing was sent to the relay")
        check("Crash report submitted" not in quiet.text() and "Failed to submit crash report" not in quiet.text(),
              "nor tried")

        # std::terminate: the lines are flushed to the file, nothing is sent, the program aborts.
        ended = start(env, tmp, "ended", "terminate", True)
        clients.append(ended)
        code = ended.exited(30)
        check(code == -signal.SIGABRT, "terminate ends the program by abort: %r" % code)
        text = ended.text()
        check("CRASH: terminate called" in text and "Context: std::terminate" in text,
              "its CRASH lines are in the log file")
        check(reports_sent(url) == sent, "and no report was sent")
    except Exception as e:  # a broken step is one failure, with the output below
        check(False, "the crash report test ran to its end: %r" % e)
    finally:
        sys.exit(end(clients, procs, tmp))


if __name__ == "__main__":
    main()
