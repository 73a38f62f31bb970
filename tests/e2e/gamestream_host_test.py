#!/usr/bin/python3
"""The GameStream host from the control port, end to end: velmora-host run on Xvfb with a null
sink playing a tone and coturn as its STUN server, driven through 127.0.0.1:27183 and reached over
pinned TLS by the probe.

  gamestream_host_test.py <velmora-host>

StartGameStream's certificate_sha256 is what openssl s_client is shown over TLS 1.2 and 1.3
(P-256, the one DNS name, the dates); the probe refuses another print; a second start keeps the
host; /serverinfo is well-formed XML with PairStatus 1 for a live right, /applist answers it and
not after RevokeGameStreamClient; StopGameStream frees the four ports.

Then clients written from the wire format stream: a launch with FEC, multi-block FEC and quality
protocol 2; ControlHello acknowledged; after tagged punches the video is rebuilt with up to p
shards of each block dropped and decoded by ffprobe, the tone heard; heartbeats keep the session
past 15 s; pointer, key and text records reach an X client (xev) and xdotool; IdrRequest brings a
key frame, QualityV2 a commit; the replay window's cases over the wire; a relaunch replaces the
session and lets a held key up; a fifth client is refused; a revoked client and a terminated
session go quiet (a terminate's retransmission still acknowledged); a relayed /serverinfo is the
TLS body; StopWebRtc ends the sessions and the host stays ready. A /launch relayed through the
control port streams once its hello and punches arrive. Last, hosting through tools/relay over
TLS: a Chromium viewer and a launched client share one capture generation. As root it runs in a
network namespace of its own (the ports are fixed) with no default route, a LAN-only host: first
without VELMORA_OUTBOUND_PROBE_ADDRESS (StartGameStream fails; one WARN names the setting), then
with it set to the namespace's own address.

  gamestream_host_test.py <velmora-host> <velmora-relay>
"""
import base64
import fcntl
import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
import devstack  # noqa: E402
from devstack import check, failures  # noqa: E402
import gamestream_control_probe as control  # noqa: E402
import gamestream_media_probe as wire  # noqa: E402
import gamestream_session_probe as session_probe  # noqa: E402

HOST, RELAY = sys.argv[1], sys.argv[2]
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gamestream_control_probe.py")


def pinned(port, pin, target):
    request = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % target).encode()
    out = subprocess.run([sys.executable, PROBE, "https", "--port", str(port), "--pin", pin, "--request-hex",
                          request.hex()], capture_output=True, text=True)
    answer = json.loads(out.stdout)
    if "reply" in answer:
        answer["reply"] = bytes.fromhex(answer["reply"]).decode()
    return answer


def body(reply):
    return reply.split("\r\n\r\n", 1)[1]


def well_formed(xml):
    return subprocess.run(["xmllint", "--noout", "-"], input=xml, text=True).returncode == 0


def ports_free():
    held = []
    try:
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.append(t)
        t.bind(("0.0.0.0", 47989))
        for p in (47998, 47999, 48000):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.append(u)
            u.bind(("0.0.0.0", p))
        return True
    except OSError:
        return False
    finally:
        for s in held:
            s.close()


# ---- The streaming road: one spec-only client per player, over the host's fixed ports ----

CONTROL, VIDEO, AUDIO = ("127.0.0.1", 47999), ("127.0.0.1", 47998), ("127.0.0.1", 48000)
WIDTH, HEIGHT, FPS = 640, 480, 30
LABEL = control.notes_label()
LAUNCH_QUERY = ("uniqueid=%s&hostid=host-e2e&launch_token=%s&mode=%dx%dx%d&bitrate=3000&codec=h264&fec=1&fecmb=1"
                "&qualityprotocol=2")


class KeyReader:
    """xev over the whole screen, holding the focus under the pointer: the key events the desktop
    is sent, as "press NAME" / "release NAME"."""

    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-geometry", "%dx%d+0+0" % (WIDTH, HEIGHT),
                                      "-event", "keyboard"], env=self.env, stdout=subprocess.PIPE, text=True,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.events = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        devstack.wait(lambda: subprocess.run(["xdotool", "search", "--name", "Event Tester"], env=self.env,
                                             capture_output=True).stdout.strip(), 20)
        subprocess.run(["xdotool", "mousemove", str(WIDTH // 2), str(HEIGHT // 2)], env=self.env, check=True)

    def _read(self):
        kind = None
        for line in self.proc.stdout:
            if line.startswith("KeyPress event"):
                kind = "press"
            elif line.startswith("KeyRelease event"):
                kind = "release"
            m = re.search(r"keysym 0x[0-9a-f]+, ([^)]+)\)", line)
            if m and kind:
                with self.cv:
                    self.events.append("%s %s" % (kind, m.group(1)))
                    self.cv.notify_all()
                kind = None

    def mark(self):
        with self.cv:
            return len(self.events)

    def since(self, mark, count, timeout=20):
        """The first count events after mark, fewer if they do not come."""
        with self.cv:
            self.cv.wait_for(lambda: len(self.events) >= mark + count, timeout)
            return self.events[mark:mark + count]

    def pointer(self):
        return subprocess.run(["xdotool", "getmouselocation"], env=self.env, capture_output=True, text=True).stdout


class Player:
    """One launched session's client end: control, video and audio sockets of its own."""

    def __init__(self, reply):
        fields = {k: re.search(r"<%s>([^<]*)</%s>" % (k, k), reply) for k in ("gamesession", "sessionkey", "audiokey", "iv")}
        self.id = int(fields["gamesession"].group(1))
        self.keys = [base64.b64decode(fields[k].group(1)) for k in ("sessionkey", "audiokey", "iv")]
        self.video_key, self.audio_key, self.iv = self.keys
        self.control = control.ControlEnd(control.control_key(LABEL, self.video_key, self.iv))
        self.video = wire.Receiver(wire.udp("127.0.0.1", 0))
        self.audio = wire.Receiver(wire.udp("127.0.0.1", 0))
        self.seq = 999

    def ask(self, msg_type, payload=b"", seq=None, end=None, timeout=10):
        """Sends one datagram and returns the answer carrying its sequence, or None."""
        if seq is None:
            self.seq += 1
            seq = self.seq
        end = end or self.control
        end.send(CONTROL, msg_type, seq, payload)
        while True:
            got = end.recv(timeout)
            if got is None or got.get("seq") == seq:
                return got

    def acked(self, msg_type, payload=b"", seq=None):
        got = self.ask(msg_type, payload, seq)
        return bool(got and got["verified"] and got["type"] == control.TYPE_ACK and got.get("well_formed"))

    def punch(self):
        tag = b"\x00" + struct.pack("<I", self.id)
        self.video.sock.sendto(tag, VIDEO)
        self.audio.sock.sendto(tag, AUDIO)

    def counts(self):
        with self.video.cv, self.audio.cv:
            return len(self.video.items), len(self.audio.items)

    def items(self, receiver, start=0):
        with receiver.cv:
            return list(receiver.items[start:])

    def close(self):
        self.control.close()
        self.video.sock.close()
        self.audio.sock.close()


def key_record(down, code):
    return bytes([4 if down else 5]) + struct.pack("<HH", code, 0)


def text_record(text):
    data = text.encode()
    return bytes([7]) + struct.pack("<H", len(data)) + data


def launch(port, https, pin, client):
    granted = port.ask({"AuthorizeGameStreamClient": {"client_id": client, "host_id": "host-e2e"}})
    token = granted.get("GameStreamClientAuthorized", {}).get("launch_token", "")
    query = LAUNCH_QUERY % (client, token, WIDTH, HEIGHT, FPS)
    return pinned(https, pin, "/launch?" + query).get("reply", ""), query


def drained(players, timeout=5):
    """Whether the players' readers have taken every datagram their sockets hold: a starved reader
    thread lags behind what has already landed."""
    socks = [r.sock for p in players for r in (p.video, p.audio)]
    deadline = time.monotonic() + timeout
    while any(struct.unpack("i", fcntl.ioctl(s, termios.FIONREAD, b"\0\0\0\0"))[0] for s in socks):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def quiet_after(players, other):
    """Whether no datagram reaches players for half a second once what was in flight has landed
    (after a round trip of another session's control) and their readers have taken it."""
    ok = other.acked(4) and drained(players)
    before = [p.counts() for p in players]
    for _ in range(5):
        time.sleep(0.1)
        ok = ok and other.acked(4)
    return ok and [p.counts() for p in players] == before


def unanswered(player, other):
    """Whether a fresh heartbeat of player goes unanswered: the host takes control datagrams in
    order, so once other's later one is answered, any answer to player's would be here."""
    player.seq += 1
    player.control.send(CONTROL, 4, player.seq)
    return other.acked(4) and player.control.recv(0) is None


def stream_road(port, https, pin, keys, log, tmp):
    reply, query = launch(port, https, pin, "player-1")
    check(reply.startswith("HTTP/1.1 200 OK\r\n"), "the launch answers 200: %s" % reply.split("\r\n", 1)[0])
    if not reply.startswith("HTTP/1.1 200 OK\r\n"):
        return
    started_at = time.monotonic()
    check(well_formed(body(reply)) and "<qualityprotocol>2</qualityprotocol>" in reply and
          "<width>640</width>" in reply, "the launch reply is XML with quality protocol 2 and the mode")
    p1 = Player(reply)
    check(all(len(k) == 16 for k in p1.keys) and len(set(p1.keys)) == 3, "three distinct 16-byte keys")
    again = pinned(https, pin, "/launch?" + query).get("reply", "")
    check(again.startswith("HTTP/1.1 401 Unauthorized\r\n"), "a spent right launches nothing again")

    check(p1.acked(0, seq=1000) and p1.seq == 999, "ControlHello 1000 is acknowledged with a verified tag")
    p1.seq = 1000
    p1.punch()
    check(devstack.wait(lambda: min(p1.counts()) > 0, 20), "after tagged punches video and audio arrive")
    check(all(src == VIDEO for _, src in p1.items(p1.video)[:50]) and
          all(src == AUDIO for _, src in p1.items(p1.audio)[:50]), "from the host's video and audio ports")

    # Input reaches the desktop.
    mark = keys.mark()
    check(p1.acked(1, bytes([6]) + struct.pack("<HH", 16384, 49152)), "an absolute pointer record is acknowledged")
    where = keys.pointer()
    check(re.match(r"x:(159|160) y:(359|360) ", where) is not None, "the pointer is where it was sent: %s" % where)
    check(p1.acked(1, bytes([1]) + struct.pack("<hh", 10, -20)), "a relative pointer record is acknowledged")
    where = keys.pointer()
    check(re.match(r"x:(169|170) y:(339|340) ", where) is not None, "and moved by it: %s" % where)
    p1.acked(1, bytes([6]) + struct.pack("<HH", 32768, 32768))
    check(p1.acked(1, key_record(True, 0x1E)) and p1.acked(1, key_record(False, 0x1E)), "key records acknowledged")
    check(p1.acked(1, text_record("velmora")), "a text record is acknowledged")
    got = keys.since(mark, 2 + 14)
    typed = [e for e in got[2:] if e.startswith("press ")]
    check(got[:2] == ["press a", "release a"] and "".join(e[6:] for e in typed) == "velmora",
          "the key and the text reach an X client: %s" % got)

    # A key frame on request, a quality commit.
    mark_video = p1.counts()[0]
    check(p1.acked(2), "IdrRequest is acknowledged")

    def key_frame_after():
        return any(d[0] & 0x01 and d[1] == 1 for d, _ in p1.items(p1.video, mark_video))
    check(devstack.wait(key_frame_after, 10), "a key frame follows the IdrRequest")
    commit = p1.ask(8, bytes([2, 0]) + struct.pack("<IIHH", 2500, FPS, 0, 0))
    check(commit is not None and commit["verified"] and commit.get("type") == control.TYPE_QUALITY_COMMIT and
          (commit.get("width"), commit.get("height")) == (WIDTH, HEIGHT), "QualityV2 gets a commit: %s" % commit)

    # Heartbeats keep the session past the 15 s of silence that would end it.
    beats = []
    while time.monotonic() - started_at < 15.5 and all(beats):
        beats.append(p1.acked(4))
        time.sleep(1)  # the client's heartbeat pace
    check(all(beats), "each heartbeat is acknowledged: %s" % beats)
    at_15 = p1.counts()
    check(p1.acked(4) and devstack.wait(lambda: p1.counts()[0] > at_15[0] and p1.counts()[1] > at_15[1], 10),
          "media still flows 15 s after the launch")
    check("Expired inactive GameStream session" not in devstack.log_text(log), "the session did not expire")

    # The replay window over the wire: text records tell a fresh datagram (typed) from a
    # retransmission or a too-old one (answered, not typed). A jump ahead first leaves the 63
    # sequences below unused.
    h = p1.seq + 100
    w = 2 ** 32
    mark = keys.mark()
    cases = [  # sequence, letter, typed
        (h, "a", True), (h - 1, "b", True), (h - 1, "c", False), (h - 63, "d", True), (h - 64, "e", False),
        (h + 64, "f", True), (h, "g", False), (h + 64 + 2 ** 31, "h", False),
        ((h + 64 + 2 ** 31 - 1) % w, "i", True), (w - 1, "j", True), (1, "k", True), (w - 1, "l", False)]
    answered = [p1.acked(1, text_record(letter), seq) for seq, letter, _ in cases]
    check(all(answered), "each of the window's cases is answered: %s" % answered)
    want = "".join(letter for _, letter, typed in cases if typed)
    got = [e[6:] for e in keys.since(mark, 2 * len(want), timeout=5) if e.startswith("press ")]
    check("".join(got) == want, "only the fresh ones are carried out: %s (want %s)" % ("".join(got), want))
    p1.seq = 1
    # A retransmission from another address rebinds nothing and is not answered.
    stranger = control.ControlEnd(p1.control.key, "127.0.0.2")
    stranger.send(CONTROL, 4, 1)
    check(p1.acked(4) and stranger.recv(0) is None, "a retransmission from another address is refused")
    stranger.close()

    # A relaunch replaces the client's session: a key it held comes up, its old end hears nothing.
    mark = keys.mark()
    check(p1.acked(1, key_record(True, 0x2A)), "a held key")
    reply, _ = launch(port, https, pin, "player-1")
    check(reply.startswith("HTTP/1.1 200 OK\r\n"), "the relaunch answers 200")
    p1b = Player(reply)
    check(p1b.id != p1.id and p1b.acked(0, seq=1000), "the new session answers its hello")
    p1b.seq = 1000
    check(keys.since(mark, 2, timeout=5) == ["press Shift_L", "release Shift_L"], "the held key comes up with the relaunch")
    check(unanswered(p1, p1b), "the replaced session is gone")
    check(quiet_after([p1], p1b), "the replaced session's datagrams stop")
    p1b.punch()
    check(devstack.wait(lambda: min(p1b.counts()) > 0, 10), "the new session streams")

    # Four clients at most; a revoked one goes quiet.
    players = [p1b]
    for name in ("player-2", "player-3", "player-4"):
        p1b.acked(4)  # kept alive while the others launch
        reply, _ = launch(port, https, pin, name)
        check(reply.startswith("HTTP/1.1 200 OK\r\n"), "%s launches beside the others" % name)
        if reply.startswith("HTTP/1.1 200 OK\r\n"):
            players.append(Player(reply))
    fifth, _ = launch(port, https, pin, "player-5")
    check(fifth.startswith("HTTP/1.1 503 ") and "<error>Session limit reached</error>" in fifth,
          "a fifth client gets 503 Session limit reached: %s" % fifth.split("\r\n", 1)[0])
    if len(players) == 4:
        p2 = players[1]
        check(p2.acked(0, seq=1000), "player-2's hello")
        p2.seq = 1000
        p2.punch()
        check(devstack.wait(lambda: min(p2.counts()) > 0, 10), "player-2 streams")
        p1b.acked(4)
        check(port.ask({"RevokeGameStreamClient": {"client_id": "player-2"}}) == "Pong", "RevokeGameStreamClient → Pong")
        check(quiet_after([p2], p1b), "the revoked client's datagrams stop")

    # Terminate: acknowledged, the datagrams stop, the terminate's retransmission answered again.
    check(p1b.acked(5), "Terminate is acknowledged")
    terminate = p1b.seq
    # The finish that closes its output runs after the acknowledgement.
    closed = devstack.wait_for_log(log, "Closing GameStream output for session %d" % p1b.id, 10)
    check(closed is not None and quiet_after([p1b], players[-1]), "the terminated session's datagrams stop")
    check(p1b.acked(5, seq=terminate), "the terminate's retransmission is acknowledged again")
    check(unanswered(p1b, players[-1]), "a fresh datagram of the closed session is not")

    # A relayed /serverinfo is the body served over TLS.
    relayed = port.ask({"GameStreamControlRequest": {"viewer_id": "player-3", "path": "/serverinfo",
                                                     "query": {"uniqueid": "player-3", "hostid": "host-e2e"}}})
    served = pinned(https, pin, "/serverinfo?uniqueid=player-3&hostid=host-e2e").get("reply", "")
    check(relayed.get("GameStreamControlResult", {}).get("status_code") == 200 and
          relayed["GameStreamControlResult"].get("body") == body(served), "the relayed /serverinfo is the TLS body")

    # StopWebRtc ends the sessions; the host stays ready.
    check(port.ask("StopWebRtc") == "WebRtcStopped", "StopWebRtc answers")
    status = port.ask("GetGameStreamStatus").get("GameStreamStatus", {})
    check(status.get("running") is True and status.get("active_session") is None,
          "the host stays ready with no session: %s" % status)
    check(pinned(https, pin, "/serverinfo").get("reply", "").startswith("HTTP/1.1 200 OK\r\n"), "and it still serves")
    # What player-1 received: video rebuilt from its first key frame with up to p shards of each
    # block lost, then decoded; the tone. Last, as it takes a while and no session waits on it.
    rng = random.Random(45)
    video = p1.items(p1.video)
    keyed = [struct.unpack_from("<I", d, 4)[0] for d, _ in video if d[0] & 0x01 and d[1] == 1]
    video = [(d, src) for d, src in video if keyed and struct.unpack_from("<I", d, 4)[0] >= keyed[0]]
    try:
        frames, annexb, heads = wire.rebuild_video(video, p1.video_key, p1.iv, rng, frames_wanted=60)
        check(heads[0]["type"] == 1 and len(frames) == 60 and heads[0]["ts"] < heads[-1]["ts"],
              "60 consecutive frames rebuilt, a key frame first: %s" % frames[:3])
        check(all(d[0] & 0x04 for d, _ in video), "FEC on every datagram")
        path = os.path.join(tmp, "video.h264")
        with open(path, "wb") as f:
            f.write(annexb)
        shown = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_frames", "-of", "json", path],
                                          capture_output=True, text=True).stdout or "{}").get("frames", [])
        check(len(shown) == len(frames) and shown[0].get("key_frame") == 1 and
              (shown[0].get("width"), shown[0].get("height")) == (WIDTH, HEIGHT),
              "ffprobe decodes the screen: %d frames" % len(shown))
    except AssertionError as e:
        check(False, "the video rebuilds: %s" % e)
    packets = [wire.open_audio(d, p1.audio_key, p1.iv)[1] for d, _ in p1.items(p1.audio)[:150]]
    seconds, pitch, rms = session_probe.tone_of(packets, os.path.join(tmp, "audio.opus"))
    check(seconds > 2 and abs(pitch - 1000) < 10 and rms > 1000, "the tone is heard: %.1f s at %.0f Hz" % (seconds, pitch))

    for p in [p1] + players:
        p.close()


def relayed_launch_road(port, log):
    """A /launch relayed through the control port, as a viewer's request reaches the host over
    signaling: its reply carries the keys, and the session streams once hello and punches come."""
    granted = port.ask({"AuthorizeGameStreamClient": {"client_id": "relay-1", "host_id": "host-e2e"}})
    token = granted.get("GameStreamClientAuthorized", {}).get("launch_token", "")
    query = dict(urllib.parse.parse_qsl(LAUNCH_QUERY % ("relay-1", token, WIDTH, HEIGHT, FPS)))
    relayed = port.ask({"GameStreamControlRequest": {"viewer_id": "relay-1", "path": "/launch", "query": query}})
    result = relayed.get("GameStreamControlResult", {})
    check(result.get("status_code") == 200 and "<sessionkey>" in result.get("body", ""),
          "a relayed /launch answers 200 with the keys: %s" % result.get("status_code"))
    if result.get("status_code") != 200:
        return
    player = Player(result["body"])
    check(player.acked(0, seq=1000), "the relayed session's hello is acknowledged")
    player.seq = 1000
    player.punch()
    check(devstack.wait(lambda: min(player.counts()) > 0, 20), "after its punches the relayed session streams")
    check(player.acked(5), "the relayed session terminates")
    check(devstack.wait_for_log(log, "Closing GameStream output for session %d" % player.id, 10) is not None,
          "and its output closes")
    player.close()


def shared_capture_road(port, https, pin, keys, log, procs, relay_tls):
    """Hosting through the relay over TLS: a Chromium viewer's capture is registered as a shared
    generation, and a client launched beside it subscribes to that generation, with no capture
    of its own, and types through that capture's input while Chromium keeps decoding."""
    url, relay = devstack.start_relay(RELAY, extra=relay_tls)
    procs.append(relay)
    check(url.startswith("https://"), "the relay serves TLS: %s" % url)
    tokens = devstack.sign_in_device(url, "e2e-box")
    mark = os.path.getsize(log)
    reply = port.ask({"StartWebRtc": {"signaling_url": url, "access_token": tokens["access_token"],
                                      "device_name": "e2e-box"}})
    check(reply == "WebRtcStarted", "StartWebRtc hosts through the relay: %s" % reply)
    status = devstack.wait(lambda: (lambda st: st if st.get("connection_code") else None)(
        port.ask("GetWebRtcStatus").get("WebRtcStatus", {})), 20)
    if not check(bool(status), "the host is online at the relay: %s" % status):
        return
    code = devstack.host_device(url, tokens["access_token"], log, device_id=status["device_id"])["access_id"]
    viewer = devstack.Viewer(url, code, name="gs-shared")
    try:
        if not check(viewer.wait_until(lambda v: v.stat("video") > 0, 60), "a Chromium viewer decodes video"):
            return
        registered = None
        if devstack.wait_for_log(log, "capture generation ", 10, mark) is not None:
            registered = re.search(r"Registered shared \S+ capture generation (\d+) for WebRTC \+ GameStream",
                                   devstack.log_text(log, mark))
        if not check(registered is not None, "the viewer's capture is registered as a shared generation"):
            return
        generation = int(registered.group(1))
        launched, _ = launch(port, https, pin, "player-6")
        check(launched.startswith("HTTP/1.1 200 OK\r\n"), "a client launches beside the viewer")
        if not launched.startswith("HTTP/1.1 200 OK\r\n"):
            return
        player = Player(launched)
        check(player.acked(0, seq=1000), "its hello is acknowledged")
        player.seq = 1000
        player.punch()
        check(devstack.wait(lambda: min(player.counts()) > 0, 20), "it streams")
        subscribed = devstack.wait_for_log(
            log, "GameStream media subscribed to shared capture generation %d for session %d" % (generation, player.id),
            10, mark)
        check(subscribed is not None, "it subscribes to the viewer's generation %d" % generation)
        check("Starting standalone GameStream" not in devstack.log_text(log, mark), "no capture of its own starts")
        typed = keys.mark()
        check(player.acked(1, key_record(True, 0x1E)) and player.acked(1, key_record(False, 0x1E)) and
              keys.since(typed, 2) == ["press a", "release a"], "its keys reach the desktop through the viewer's capture")
        frames = viewer.stat("video")
        check(player.acked(4) and devstack.wait(lambda: viewer.stat("video") > frames + 30, 10),
              "Chromium keeps decoding beside it")
        check(player.acked(5), "the client terminates")
        player.close()
        viewer.leave()
        viewer = None
        # Hosting with no viewer: a launch still streams, its key frame first. While the capture
        # the last client had is still being taken down the host asks to retry, as a client does.
        launched, retries = "", 0
        while retries < 50:
            launched, _ = launch(port, https, pin, "player-7")
            if "retry shortly" not in launched:
                break
            retries += 1
            time.sleep(0.1)
        refusal = re.search(r"<error>([^<]*)</error>", launched)
        check(launched.startswith("HTTP/1.1 200 OK\r\n"), "a client launches while no viewer watches (%d retries): %s" % (
            retries, refusal.group(1) if refusal else launched.split("\r\n", 1)[0]))
        if launched.startswith("HTTP/1.1 200 OK\r\n"):
            alone = Player(launched)
            check(alone.acked(0, seq=1000), "its hello is acknowledged")
            alone.seq = 1000
            alone.punch()
            # Audio too: its first datagram may come after the key frame.
            check(devstack.wait(lambda: any(d[0] & 0x01 and d[1] == 1 for d, _ in alone.items(alone.video)) and
                                min(alone.counts()) > 0, 20), "it streams from a key frame on")
            check(alone.acked(5), "and terminates")
            alone.close()
    finally:
        if viewer is not None:
            viewer.leave()
        check(port.ask("StopWebRtc") == "WebRtcStopped", "StopWebRtc ends the hosting")


def start_coturn(tmp):
    """coturn as the STUN server on 127.0.0.1:19302, once it answers a binding request."""
    proc = devstack._spawn(["turnserver", "-n", "-S", "-L", "127.0.0.1", "-p", "19302", "--no-cli", "--no-tls",
                            "--no-dtls", "--userdb", os.path.join(tmp, "turndb"), "--pidfile",
                            os.path.join(tmp, "turn.pid")])
    answered = devstack.wait(lambda: "reflexive addr" in subprocess.run(
        ["timeout", "1", "turnutils_stunclient", "-p", "19302", "127.0.0.1"], capture_output=True, text=True).stdout, 15)
    return proc, bool(answered)


NO_OUTBOUND = "No outbound IPv4 address found: no route to 8.8.8.8 (setting VELMORA_OUTBOUND_PROBE_ADDRESS)"


def lan_only_road(env, tmp):
    """The namespace has no default route: without the probe setting the host finds no outbound
    address, so StartGameStream fails and the log says once which setting decides it."""
    log = os.path.join(tmp, "host-lan-only.log")
    bare = dict(env)
    bare.pop("VELMORA_OUTBOUND_PROBE_ADDRESS", None)
    host = devstack.start_host(HOST, bare, log)
    port = None
    try:
        port = devstack.ControlPort.wait(host)
        for _ in range(2):
            refused = port.ask({"StartGameStream": {"server_name": "e2e-box"}})
            check(refused.get("Error", {}).get("message") == "GameStream endpoint registration is unavailable",
                  "without a route StartGameStream fails: %s" % refused)
        check(port.ask("StopGameStream") == "GameStreamStopped", "and stops")
        with open(log, errors="replace") as f:
            said = [line for line in f if NO_OUTBOUND in line]
        check(len(said) == 1 and "WARN" in said[0] and "sets VELMORA_OUTBOUND_PROBE_ADDRESS to an address of its LAN"
              in said[0], "one WARN names the setting: %r" % said)
    finally:
        if port is not None:
            port.close()
        host.terminate()
        host.wait(30)


def main():
    rc = devstack.rerun_in_own_netns([sys.executable, os.path.abspath(__file__), HOST, RELAY], "VELMORA_ROAD_NETNS")
    if rc is not None:
        sys.exit(rc)
    tmp = tempfile.mkdtemp(prefix="velmora-gshe-")
    procs = []
    port = None
    log = os.path.join(tmp, "host.log")
    try:
        # The relay serves TLS under a CA of the test's own, which the host, the viewer's helper
        # and this script trust through OpenSSL's default paths.
        ca, relay_cert, relay_key = devstack.test_ca(tmp)
        os.environ["SSL_CERT_FILE"] = ca
        display, xvfb = devstack.start_xvfb(WIDTH, HEIGHT)
        procs.append(xvfb)
        pulse_env, pulse = devstack.start_pulse(tmp)
        procs.append(pulse)
        procs.append(devstack.play_tone(pulse_env, os.path.join(tmp, "tone.wav"), 1000, 120))
        keys = KeyReader(display)
        procs.append(keys.proc)
        turn, answered = start_coturn(tmp)
        procs.append(turn)
        check(answered, "coturn answers STUN")
        env = devstack.host_env(os.path.join(tmp, "programdata"), tmp, display, pulse_env)
        # coturn is the first STUN server; the second a name that fails at once.
        env.update({"VELMORA_STUN_HOST_1": "127.0.0.1", "VELMORA_STUN_HOST_2": "stun-two.invalid",
                    # The outbound address is the veth end the namespace has.
                    "VELMORA_OUTBOUND_PROBE_ADDRESS": "10.77.0.2"})
        # A LAN-only host: no default route, the outbound address is given by the setting.
        check(subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True).stdout.strip() == "",
              "the namespace has no default route")
        lan_only_road(env, tmp)
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        port = devstack.ControlPort.wait(host)

        started = port.ask({"StartGameStream": {"server_name": "e2e-box"}})
        check("GameStreamStarted" in started, "StartGameStream starts the host: %s" % started)
        if "GameStreamStarted" not in started:
            return
        info = started["GameStreamStarted"]
        pin, https = info["certificate_sha256"], info["port"]
        check(re.fullmatch(r"[0-9a-f]{64}", pin) is not None, "the fingerprint is 64 lower-case hex digits")
        check(https == 47989, "the host serves on 47989")
        for version in ("-tls1_2", "-tls1_3"):
            print_, text = devstack.s_client(https, version)
            check(print_ == pin, "openssl %s is shown the published certificate" % version)
            check("NIST CURVE: P-256" in text and "DNS:velmora-gamestream.local" in text, "P-256 and the one name")
            check("Not Before: Jan  1 00:00:00 1975 GMT" in text and "Not After : Jan  1 00:00:00 4096 GMT" in text,
                  "the validity dates")
        other = "0" * 64
        check(pinned(https, other, "/serverinfo").get("error") == "certificate pin mismatch",
              "the probe refuses another print")

        again = port.ask({"StartGameStream": {"server_name": "e2e-box"}})
        check(again.get("GameStreamStarted", {}).get("certificate_sha256") == pin, "a second start keeps the host")

        granted = port.ask({"AuthorizeGameStreamClient": {"client_id": "probe-1", "host_id": "host-e2e"}})
        check("GameStreamClientAuthorized" in granted, "a launch right is issued: %s" % list(granted))
        token = granted.get("GameStreamClientAuthorized", {}).get("launch_token", "")
        query = "uniqueid=probe-1&hostid=host-e2e&launch_token=" + token
        served = pinned(https, pin, "/serverinfo?" + query)
        reply = served.get("reply", "")
        check(reply.startswith("HTTP/1.1 200 OK\r\n"), "/serverinfo answers 200")
        check(well_formed(body(reply)), "/serverinfo is well-formed XML")
        check("<hostname>e2e-box</hostname>" in reply and "<PairStatus>1</PairStatus>" in reply,
              "/serverinfo names the host and the live right")
        apps = pinned(https, pin, "/applist?" + query).get("reply", "")
        check(apps.startswith("HTTP/1.1 200 OK\r\n") and "Content-Length: 191\r\n" in apps and well_formed(body(apps)),
              "/applist answers the one application")
        status = port.ask("GetGameStreamStatus").get("GameStreamStatus", {})
        check(status.get("running") is True and status.get("paired_clients") == ["probe-1"] and
              status.get("certificate_sha256") == pin, "the status lists the authorised client: %s" % status)
        check(port.ask({"RevokeGameStreamClient": {"client_id": "probe-1"}}) == "Pong", "RevokeGameStreamClient → Pong")
        refused = pinned(https, pin, "/applist?" + query).get("reply", "")
        check(refused.startswith("HTTP/1.1 401 Unauthorized\r\n") and "Content-Length: 106\r\n" in refused,
              "a revoked right no longer lists applications")
        pair = pinned(https, pin, "/pair").get("reply", "")
        check(pair.startswith("HTTP/1.1 410 Unknown\r\n") and "Content-Length: 129\r\n" in pair, "/pair is 410")
        missing = pinned(https, pin, "/nothing").get("reply", "")
        check(missing.startswith("HTTP/1.1 404 Not Found\r\n") and "Content-Type" not in missing, "404 without a type")

        stream_road(port, https, pin, keys, log, tmp)
        relayed_launch_road(port, log)
        shared_capture_road(port, https, pin, keys, log, procs, ("--cert", relay_cert, "--key", relay_key))

        check(port.ask("StopGameStream") == "GameStreamStopped", "StopGameStream answers")
        check(ports_free(), "the four ports are free after the stop")
        stopped = port.ask("GetGameStreamStatus").get("GameStreamStatus", {})
        check(stopped.get("running") is False and stopped.get("certificate_sha256") is None, "no host after the stop")
        with open(log, errors="replace") as f:
            text = f.read()
        check(token and token not in text, "the launch token never reaches the log")
        check("No outbound IPv4 address found" not in text, "with the setting an outbound address is found")
    finally:
        if port is not None:
            port.close()
        sys.exit(devstack.finish(procs, [], log, tmp))


if __name__ == "__main__":
    main()
    # A return out of the checks comes here, past the exit main ends with.
    sys.exit(1 if devstack.failures else 0)
