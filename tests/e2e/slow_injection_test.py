#!/usr/bin/python3
"""Two viewers of velmora-host run while the input helper it injects through stops reading: one
viewer's flood of input waits for the helper, the other's picture keeps its rate.

  slow_injection_test.py <velmora-host> <velmora-relay> <velmora_fake_logind> <velmora_frame_bench>

A console session (the tests' logind) makes the host inject through the input helper's socket.
A stand-in serves that socket, holding the helper's single-instance lock so that the helper the
host launches gives way to it. Viewer B counts its frames of a screen that changes every frame
(relay_viewer.py count). The stand-in stops reading; viewer A (relay_viewer.py flood) sends
3000 mouse moves and 600 key events at once on input-reliable, until the socket is full and the
host's injection waits on it. Over that stall B must receive at least 80 % of the frame rate it
had before, its frame count standing still 500 ms at most, and the host's statistics as before.
Then the stand-in reads again: every one of A's events arrives, in the order sent.
"""
import fcntl
import os
import socket
import struct
import sys
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "rtc"))
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
from host_viewers import CountingViewer, wait_streaming  # noqa: E402

sys.path.insert(0, HERE)
import client_support  # noqa: E402

HOST, RELAY, LOGIND, PAINTER = sys.argv[1:5]
WIDTH, HEIGHT = 640, 360
FLOOD = 3000  # mouse moves; a press and a release after every tenth
WINDOW = 4.0  # seconds of B's frames before and during the stall
RECORD = struct.Struct("<IB3xii")
MAGIC, MOVE, KEY = 0x494E5054, 1, 4


def socket_room():
    """The bytes of 16-byte records a local stream socket takes before its writer waits."""
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    a.setblocking(False)
    n = 0
    try:
        while True:
            a.send(bytes(RECORD.size))
            n += RECORD.size
    except BlockingIOError:
        return n
    finally:
        a.close()
        b.close()


class StandInHelper:
    """The input helper's socket, read only while reading is set; the records read, in order."""

    def __init__(self, runtime_dir):
        self.lock_file = open(os.path.join(runtime_dir, "VelmoraInputHelperMutex.lock"), "a+")
        fcntl.flock(self.lock_file, fcntl.LOCK_EX)
        self.path = os.path.join(runtime_dir, "VelmoraInputPipe")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        os.chmod(self.path, 0o600)
        self.server.listen(1)
        self.conn = None
        self.records = []
        self.reading = threading.Event()
        self.reading.set()
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.server.accept()
        self.conn = conn
        data = b""
        while True:
            self.reading.wait()
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
            whole = len(data) - len(data) % RECORD.size
            with self.lock:
                self.records += [RECORD.unpack_from(data, i) for i in range(0, whole, RECORD.size)]
            data = data[whole:]

    def queued(self):
        """Bytes the host wrote that are not read yet."""
        return struct.unpack("i", fcntl.ioctl(self.conn, termios.FIONREAD, b"\0" * 4))[0]

    def of_type(self, kind):
        with self.lock:
            return [(p1, p2) for magic, t, p1, p2 in self.records if magic == MAGIC and t == kind]

    def close(self):
        for s in (self.conn, self.server):
            if s is not None:
                s.close()
        self.lock_file.close()


def window_from_now(viewer):
    """B's reports over the next WINDOW seconds: its frame rate, the longest time its frame count
    stood still (from the first report of a count to the last of it: a viewer's own late report
    is no gap) and the host_stats messages that came."""
    t0 = time.monotonic()
    wait(lambda: viewer.reports()[-1][0] >= t0 + WINDOW, WINDOW + 10)
    reports = [(t, c) for t, c in viewer.reports() if t0 <= t <= t0 + WINDOW]
    if len(reports) < 2:
        return 0.0, float("inf"), 0
    gap, since = 0.0, reports[0]
    for t, c in reports[1:]:
        if c["frames"] == since[1]["frames"]:
            gap = max(gap, t - since[0])
        else:
            since = (t, c)
    (ta, first), (tb, last) = reports[0], reports[-1]
    return (last["frames"] - first["frames"]) / (tb - ta), gap, last["host_stats"] - first["host_stats"]


def main():
    if os.geteuid() != 0:
        print("skipped: the host takes an input helper's socket served by root only")
        sys.exit(77)
    tmp, procs, log = devstack.road_work("velmora-slow-injection-")
    viewers, helper, session = [], None, None
    try:
        made = client_support.painted_console_host(tmp, procs, HOST, RELAY, LOGIND, PAINTER, WIDTH, HEIGHT, 60,
                                                   "slow-injection-box")
        if made is None:
            return
        url, session, env, tokens = made
        helper = StandInHelper(env["VELMORA_RUNTIME_DIR"])
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        access = devstack.host_device(url, tokens["access_token"], log)["access_id"]

        b = CountingViewer(url, access, "b")
        viewers.append(b)
        a = CountingViewer(url, access, "a", mode="flood")
        viewers.append(a)
        if not check(wait_streaming([a, b]), "both viewers receive the stream"):
            return
        if not check(devstack.wait_for_log(log, "CONNECTED to input pipe") is not None,
                     "the host injects through the helper's socket"):
            return
        before, _, stats_before = window_from_now(b)

        helper.reading.clear()
        a.send("flood %d" % FLOOD)
        # The host's send waits once the socket holds what it takes (with a little slack).
        full = socket_room() * 9 // 10
        if not check(wait(lambda: helper.queued() >= full, 30),
                     "A's flood fills the helper's socket (%d bytes unread)" % helper.queued()):
            return
        during, gap, stats_during = window_from_now(b)
        check(during >= 0.8 * before, "B keeps its frame rate while A's injection waits: %.1f fps, %.1f before"
              % (during, before))
        check(gap < 0.5, "B's frame count stands still 500 ms at most while A's injection waits: %.2f s" % gap)
        # The host's statistics go out from the run time's threads, which A's injection must not hold.
        check(stats_before > 0 and stats_during >= max(1, stats_before - 2),
              "B's host_stats keep coming while A's injection waits: %d, %d before" % (stats_during, stats_before))

        helper.reading.set()
        check(wait(lambda: len(helper.of_type(MOVE)) >= FLOOD and len(helper.of_type(KEY)) >= FLOOD // 5, 60),
              "A's events all reach the helper once it reads (%d moves)" % len(helper.of_type(MOVE)))
        xs = [x for x, _ in helper.of_type(MOVE)]
        check(len(xs) == FLOOD and all(p < q for p, q in zip(xs, xs[1:])), "A's moves arrive once each, in order")
        check(helper.of_type(KEY) == [(0x1E, 1), (0x1E, 0)] * (FLOOD // 10),
              "A's key presses and releases arrive once each, in order")
        check(a.saw("flooded %d" % FLOOD), "A sent its whole flood")
    finally:
        for v in viewers:
            v.stop()
            if devstack.failures:
                sys.stdout.write("---- viewer %s ----\n%s\n" % (v.name, "\n".join(v.lines[-40:])))
        # The helper the host launched waits for the lock only so long; it must not take over.
        text = devstack.log_text(log) if os.path.exists(log) else ""
        launched = [line for line in text.splitlines() if "Privileged input helper launched" in line]
        if launched:
            p = launched[-1].rsplit("pid=", 1)[-1].rstrip(")")
            wait(lambda: not os.path.exists("/proc/" + p), 15)
        code = devstack.finish(procs, [], log, tmp)
        if helper is not None:
            helper.close()
        if session is not None:
            session.close()
        sys.exit(code)


if __name__ == "__main__":
    main()
