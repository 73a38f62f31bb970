#!/usr/bin/python3
"""The time from Connect to the first picture in the app: velmora_remote on its own Xvfb, fresh
each run and signed in at the relay, types the code of velmora-host (idle, its capture stopped)
on its home screen and presses Enter as soon as the home is shown.

  first_picture_road_test.py <velmora_remote> <velmora-relay> <velmora-host>

Each run prints when each step of the connect came, in ms after the Enter: the code resolved
(signed in), registered at signaling, the route chosen, the host's offer sent and received, the
peer made, the answer sent, ICE connected, DTLS connected (at each end), the host's capture
started and its first key frame sent, the video track, the first frame painted. Then the median of each step
over the runs and the first-picture figure. FIRST_PICTURE_RUNS sets the number of runs (10);
FIRST_PICTURE_LIMIT_MS the median the first picture is reported against (1000): a goal, not a check,
as the whole time is the machine's speed as much as ours.
ROAD_KEEP=1 keeps the temporary folder.
"""
import datetime
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
import client_support  # noqa: E402

CLIENT, RELAY, HOST = sys.argv[1], sys.argv[2], sys.argv[3]
RUNS = int(os.environ.get("FIRST_PICTURE_RUNS", "10"))
LIMIT_MS = float(os.environ.get("FIRST_PICTURE_LIMIT_MS", "1000"))
PAINTED = "[RemoteScreen] First remote video frame rendered"

# (step, whose log, the text of its line); the first line with the text after the Enter counts.
STEPS = (
    ("code resolved", "client", "[ConnectionService] Direct connecting to device"),
    ("registered", "client", re.compile(r"\[ConnectionService\] (Registered, sending|Already registered)")),
    ("route chosen", "client", "[ConnectionService] DirectConnectResult success"),
    ("offer sent", "host", "SDP offer sent to viewer"),
    ("offer received", "client", "[ConnectionService] Received SDP offer from host"),
    ("peer made", "client", "[RemoteSession] Peer connection created"),
    ("answer sent", "client", "[RemoteSession] SDP answer sent"),
    ("ICE connected", "client", re.compile(r"\[RemoteSession\] ICE connection state: (Connected|Completed)")),
    ("DTLS connected", "client", "[RemoteSession] Connection state: Connected"),
    ("host connected", "host", "WebRTC peer connected"),
    ("capture started", "host", "Capture consumer connected"),
    ("key frame sent", "host", "Video decoder epoch starts on H.264 keyframe"),
    ("video track", "client", "[RemoteSession] Received track: video"),
    # The app's own stamp of the paint: the log file is written behind its lines, up to a second.
    ("first paint", "client", PAINTED),
)
CLIENT_STAMP = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+)\] ", re.M)
HOST_STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z ", re.M)


def stamped_lines(text, stamp, utc):
    """(wall-clock seconds, line) of each line that begins with a time stamp."""
    out = []
    for line in text.splitlines():
        m = stamp.match(line)
        if not m:
            continue
        when = datetime.datetime.fromisoformat(m.group(1).replace(" ", "T"))
        if utc:
            when = when.replace(tzinfo=datetime.timezone.utc)
        out.append((when.timestamp(), line))
    return out


def step_times(client_lines, host_lines, t0):
    """ms after t0 of each step, None for a step whose line did not come."""
    found = {}
    for name, side, text in STEPS:
        found[name] = None
        for when, line in client_lines if side == "client" else host_lines:
            if when < t0 - 0.002:
                continue
            if (text.search(line) if hasattr(text, "search") else text in line):
                found[name] = (when - t0) * 1000
                break
    return found


def one_run(n, tmp, view_display, url, pulse_env, code, host_log):
    folder = os.path.join(tmp, "run-%d" % n)
    os.makedirs(folder)
    client = devstack.Runner(CLIENT, folder, view_display, url, pulse_env)
    try:
        if not check(client.wait_for("[ROUTER] -> / (from splash)", 30), "run %d: the runner signs in and shows its home" % n):
            return None
        mark = os.path.getsize(host_log)
        painted_before = client.text().count(PAINTED)
        _, ox, oy = client.window()
        client.click(ox + 640, oy + 420)
        devstack.subprocess.run(["xdotool", "type", "--delay", "40", code], env=client.env, check=True)
        t0 = time.time()
        devstack.subprocess.run(["xdotool", "key", "Return"], env=client.env, check=True)
        painted = wait(lambda: client.text().count(PAINTED) > painted_before and time.time(), 20, step=0.005)
        if not check(bool(painted), "run %d: the runner paints the host's first frame" % n):
            sys.stdout.write("---- client ----\n" + client.text()[-6000:] + "\n")
            return None
        # The app's log file is written behind its lines: wait until every step is in it.
        def all_steps():
            found = step_times(stamped_lines(client.text(), CLIENT_STAMP, False),
                               stamped_lines(devstack.log_text(host_log, mark), HOST_STAMP, True), t0)
            return found if None not in found.values() else None
        steps = wait(all_steps, 10, step=0.1) or step_times(
            stamped_lines(client.text(), CLIENT_STAMP, False),
            stamped_lines(devstack.log_text(host_log, mark), HOST_STAMP, True), t0)
        if steps["first paint"] is None:
            steps["first paint"] = (painted - t0) * 1000
        print("run %d: " % n + ", ".join("%s %s" % (k, "-" if v is None else "%.0f" % v) for k, v in steps.items()),
              flush=True)
        return steps
    finally:
        mark = os.path.getsize(host_log)
        client.stop()
        # The next run starts from an idle host, its capture stopped, as a first connect finds it.
        check(devstack.wait_for_log(host_log, "Last WebRTC/GameStream consumer left", 40, mark) is not None,
              "run %d: the host lets the viewer go" % n)


def main():
    tmp, procs, log = devstack.road_work("velmora-first-picture-")
    try:
        host_display, view_display, pulse_env, url = client_support.start_viewer_screens(RELAY, tmp, procs)
        proc, window = devstack.white_window(host_display, 400, 300, 40, 40, "first")
        procs.append(proc)
        _, _, device = client_support.signed_in_host(HOST, url, tmp, host_display, pulse_env, "first-picture", log, procs)

        runs = []
        for n in range(1, RUNS + 1):
            steps = one_run(n, tmp, view_display, url, pulse_env, device["access_id"], log)
            if steps is None:
                break
            runs.append(steps)
        if check(len(runs) == RUNS, "%d of %d runs painted a first frame" % (len(runs), RUNS)):
            print("median over %d runs: " % RUNS + ", ".join(
                "%s %s" % (k, "-" if any(r[k] is None for r in runs) else "%.0f" % statistics.median(r[k] for r in runs))
                for k in runs[0]), flush=True)
            firsts = sorted(r["first paint"] for r in runs)
            median = statistics.median(firsts)
            print("first picture: median %.0f ms, %.0f to %.0f ms over %d runs" % (median, firsts[0], firsts[-1], RUNS),
                  flush=True)
            # The whole of it is the machine's speed as much as ours: beside a full test run it is
            # 1.4 to 1.8 s. Reported, as the lossy road's figures are; what must hold is a picture
            # in every run above, and the steps below that once held it up.
            print(("goal: " if median <= LIMIT_MS else "goal missed: ") +
                  "the first picture comes %.0f ms after Connect (median), within %.0f ms" % (median, LIMIT_MS),
                  flush=True)

            # What once stood in the way, each step against its own clock: the app's first peer
            # paid its start-up (plugins, certificate) on the event loop after the offer came,
            # 300 ms and more; the host started the capture at its main loop's next turn after the
            # viewer connected, up to 250 ms on.
            def gap(a, b):
                return statistics.median(float("inf") if None in (r[a], r[b]) else r[b] - r[a] for r in runs)
            check(gap("offer received", "peer made") < 150,
                  "the peer is made %.0f ms after the offer came (median), within 150 ms"
                  % gap("offer received", "peer made"))
            check(gap("host connected", "capture started") < 60,
                  "the host starts the capture %.0f ms after the viewer connected (median), within 60 ms"
                  % gap("host connected", "capture started"))
    finally:
        # An exception on its way out is a failure there, which this exit keeps.
        sys.exit(client_support.finish(None, procs, log, tmp))


if __name__ == "__main__":
    main()
