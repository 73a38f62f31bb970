#!/usr/bin/python3
"""The GameStream road in the app: velmora_remote signed in at tools/relay on TLS shows
velmora-host's desktop over GameStream, decoded in the runner.

  gamestream_app_road_test.py <velmora_remote> <velmora-relay> <velmora-host>

velmora-host run (Xvfb 1280x720) starts GameStream on its control port, then hosts through the
relay, whose certificate comes from a CA of the test's own that the host and the app trust
through SSL_CERT_FILE. The app connects with GameStream first (its default) at the host's own
size ("Native", its default). Checks: the
route is GameStream; the remote view matches the host's display (thumbnails of an x11grab of
each) and a mid-grey patch keeps its level; the toolbar's media label names the decoder; a window
moved on the host moves there too; the pointer lands on the mapped pixel, and a click, a wheel
notch and keys typed on the viewer reach an xev window on the host, each once, through the
GameStream input route; "Exit session" ends the host's GameStream session, and connecting again
in the same runner takes GameStream again. Then the same runner connects to a second device, the
fake host of gamestream_fake_host.py at the relay (a stand-in here registers with its GameStream
advertisement and accepts with its launch token): its probe stream, testsrc2 at the session size
tagged BT.601 studio range, sealed with FEC and odd datagrams and sent again for each key-frame
request, shows as ffmpeg decodes its last frame, within limits that the test first shows a wrong
matrix, range, crop or frame would exceed; leaving sends the fake host /cancel. It runs twice:
on the CPU fallback and on the software backend standing in for VAAPI. As root it runs in a
network namespace of its own (the GameStream ports are fixed). ROAD_KEEP=1 keeps the folder with
the screenshots.
"""
import asyncio
import json
import os
import re
import ssl
import subprocess
import sys
import threading
import time
import traceback
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devstack"))
sys.path.insert(0, HERE)
import devstack  # noqa: E402
from devstack import check, wait  # noqa: E402
import client_support  # noqa: E402
from client_support import grab_grey, mean, screenshot, x  # noqa: E402
import client_road_test as road  # noqa: E402  (its xev window; it reads the same argv)
import gamestream_fake_host as fake  # noqa: E402
import numpy as np  # noqa: E402
import websockets  # noqa: E402

CLIENT, RELAY, HOST = sys.argv[1], sys.argv[2], sys.argv[3]
HOST_W, HOST_H = 1280, 720
VIEW_W, VIEW_H = 1280, 720  # the runner's window: the 720p picture fills it
THUMB_W, THUMB_H = 64, 36
# The runner's decoders: the CPU fallback (no render node here), then the test's software backend
# standing in for VAAPI, which runs the GPU decoder and presenter; the label's HW or SW.
COMMITTED = "GameStream connection established after native first-frame decode"
PASSES = (("cpu", {}, "SW"), ("gpu-software", {"VELMORA_GS_SOFTWARE_DECODER": "1"}, "HW"))


def thumbnail(display, w, h, left=0, top=0):
    """That screen rectangle shrunk to THUMB_W x THUMB_H grey (area average), or None."""
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % (w, h),
                        "-i", "%s+%d,%d" % (display, left, top), "-frames:v", "1", "-vf",
                        "scale=%d:%d:flags=area" % (THUMB_W, THUMB_H), "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout if len(r.stdout) == THUMB_W * THUMB_H else None


def handoff_maxima(text):
    """The longest hand-off (ms) of each statistics second after the last commit."""
    after = text[text.rindex(COMMITTED):] if COMMITTED in text else ""
    return [float(m) for m in re.findall(r"GS video: .*? handoff=[0-9.]+ms/([0-9.]+)ms", after)]


def thumb_difference(a, b):
    """Mean absolute grey difference of two thumbnails, 0..255."""
    return sum(abs(p - q) for p, q in zip(a, b)) / len(a)


# The fake host's picture: BT.601 studio range, said in the stream's VUI (the GPU path follows it,
# the CPU fallback's formula is BT.601), at the session size; 720 rows are coded as 736 and cropped.
PROBE_SOURCE = "testsrc2=size=%dx%d:rate=30" % (VIEW_W, VIEW_H)
PROBE_TAGS = ("-pix_fmt", "yuv420p", "-colorspace", "smpte170m", "-color_primaries", "smpte170m",
              "-color_trc", "smpte170m", "-color_range", "tv")
CELL = 16  # thumbnail cells of 16x16 pixels, one macroblock each
# Mean and largest cell difference (0..255, per channel) the view may have from ffmpeg's decode:
# the decoders upsample chroma their own ways (nearest on the CPU, bilinear on the GPU path),
# which moves cells on sharp colour edges by up to 12.
PROBE_MEAN, PROBE_MAX = 1.5, 16
# The cells under the app's corner button (40x40 at 4,4) are the app's own.
OWN_CELLS = (slice(0, 3), slice(0, 3))


def rgb_thumbnail(rgb):
    """A W x H x 3 picture as the float means of its CELL x CELL cells."""
    h, w, _ = rgb.shape
    return rgb.reshape(h // CELL, CELL, w // CELL, CELL, 3).astype(np.float64).mean(axis=(1, 3))


def probe_distance(a, b):
    """(mean, largest) absolute difference of two pictures' thumbnails, rounded."""
    d = np.abs(rgb_thumbnail(a) - rgb_thumbnail(b))
    keep = np.ones(d.shape[:2], dtype=bool)
    keep[OWN_CELLS] = False
    return round(float(d[keep].mean()), 2), round(float(d[keep].max()), 1)


def ffmpeg_frame(path, index, vf):
    """Frame `index` of the H.264 file through the filter `vf`, as rgb24 VIEW_W x VIEW_H."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "select=eq(n\\,%d),%s,format=rgb24" % (index, vf),
                        "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True)
    return np.frombuffer(r.stdout, np.uint8).reshape(VIEW_H, VIEW_W, 3)


def window_rgb(display, ox, oy):
    """The runner's window, VIEW_W x VIEW_H from (ox, oy), as rgb24 without the pointer, or None."""
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                        "%dx%d" % (VIEW_W, VIEW_H), "-i", "%s+%d,%d" % (display, ox, oy), "-frames:v", "1",
                        "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    n = VIEW_W * VIEW_H * 3
    return np.frombuffer(r.stdout, np.uint8).reshape(VIEW_H, VIEW_W, 3) if len(r.stdout) == n else None


def probe_stream(tmp):
    """The probe stream's access units and ffmpeg's decode of its last frame; first shows that the
    limits tell apart what a wrong colour matrix or range, a crop or another frame would show."""
    units = fake.h264_units(tmp, PROBE_SOURCE, PROBE_TAGS)
    path = os.path.join(tmp, "src.h264")
    last = len(units) - 1
    want = ffmpeg_frame(path, last, "scale=in_color_matrix=bt601:in_range=tv")
    wrong = {"BT.709": ffmpeg_frame(path, last, "scale=in_color_matrix=bt709:in_range=tv"),
             "full range": ffmpeg_frame(path, last, "scale=in_color_matrix=bt601:in_range=full"),
             "8 rows lost": ffmpeg_frame(path, last, "crop=%d:%d:0:8,pad=%d:%d" % (VIEW_W, VIEW_H - 8, VIEW_W, VIEW_H)),
             "the frame before": ffmpeg_frame(path, last - 1, "scale=in_color_matrix=bt601:in_range=tv")}
    far = {k: probe_distance(v, want) for k, v in wrong.items()}
    check(all(m > 2 * PROBE_MEAN or largest > 2 * PROBE_MAX for m, largest in far.values()),
          "the limits (%s, %s) tell apart: %s" % (PROBE_MEAN, PROBE_MAX, far))
    return units, want


class FakeHostDevice:
    """The fake host at the relay: a device signed in there whose RegisterHost advertises the fake
    host's GameStream endpoint (127.0.0.1:P, its certificate's print) and which accepts each
    connection request with the fake host's launch token. What it was sent is in `seen`."""

    def __init__(self, url, host, name):
        self.host = host
        self.name = name
        token = devstack.sign_in_device(url, name)["access_token"]
        self.ws_url = "wss" + url[5:] + "/ws?token=" + token
        self.seen = []
        self.registered = None
        self.ws = None
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self.serve(),), daemon=True)
        self.thread.start()

    async def serve(self):
        try:
            async with websockets.connect(self.ws_url, ssl=ssl.create_default_context()) as ws:
                self.ws = ws
                await ws.send(json.dumps({"type": "RegisterHost", "payload": {
                    "device_name": self.name, "device_id": "fake-" + uuid.uuid4().hex,
                    "gamestream_addresses": ["127.0.0.1:%d" % self.host.port], "gamestream_port": 47989,
                    "gamestream_cert_sha256": self.host.pin}}))
                async for raw in ws:
                    m = json.loads(raw)
                    kind, p = m.get("type"), m.get("payload") or {}
                    self.seen.append((kind, p))
                    if kind == "Registered":
                        self.registered = p
                    elif kind == "ConnectionRequest":
                        await ws.send(json.dumps({"type": "ConnectionResponse", "payload": {
                            "viewer_id": p.get("viewer_id"), "accepted": True,
                            "gamestream_launch_token": self.host.token,
                            "gamestream_expires_at_ms": int(time.time() * 1000) + 60000}}))
        except (OSError, websockets.WebSocketException) as e:
            self.seen.append(("closed", repr(e)))

    def stop(self):
        if self.ws is not None:
            asyncio.run_coroutine_threadsafe(self.ws.close(), self.loop).result(10)
        self.thread.join(10)
        if not self.thread.is_alive():
            self.loop.close()


def fake_host_pass(client, url, work, units, want, ox, oy):
    """The runner, at home, connects to the fake host and shows its probe stream; then leaves."""
    os.makedirs(work, exist_ok=True)
    host = fake.Host(work, size=(VIEW_W, VIEW_H), answer_key_frames=True)
    device = FakeHostDevice(url, host, "gs-fake-box")
    stop = threading.Event()
    threading.Thread(target=fake.serve_probe, args=(host, units, 1 / 30, stop), daemon=True).start()
    try:
        if not check(wait(lambda: device.registered, 20), "the fake host is at the relay: %s" % device.seen[-1:]):
            return
        commits = client.text().count("GameStream connection established after native first-frame decode")
        client.connect(device.registered["connection_code"])
        if not check(host.wait(lambda: host.client_video is not None, 30), "the runner's video punch reaches the fake host"):
            return
        check(wait(lambda: client.text().count("GameStream connection established after native first-frame decode")
                   > commits, 30), "the app commits GameStream with the fake host")
        asked = dict(next((p for k, p in device.seen if k == "ConnectionRequest"), {}))
        launch = dict(next((q for path, q, _ in host.requests if path == "/launch"), []))
        check(asked.get("gamestream_first") is True and asked.get("gamestream_authorized") is True and
              launch.get("launch_token") == host.token and launch.get("uniqueid") == asked.get("viewer_id") and
              launch.get("hostid") == device.registered.get("client_id") and
              launch.get("mode") == "%dx%dx30" % (VIEW_W, VIEW_H),
              "the launch carries the relay's viewer and host ids, the fake host's token and the mode: %s" %
              {k: v for k, v in launch.items() if k != "launch_token"})

        seen = {"d": None}

        def shows():
            view = window_rgb(client.env["DISPLAY"], ox, oy)
            seen["d"] = None if view is None else probe_distance(view, want)
            return seen["d"] is not None and seen["d"][0] < PROBE_MEAN and seen["d"][1] < PROBE_MAX
        check(wait(shows, 15), "the view shows the last frame as ffmpeg decodes it: (mean, largest) %s" % (seen["d"],))
        view = window_rgb(client.env["DISPLAY"], ox, oy)
        if view is not None:
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size",
                            "%dx%d" % (VIEW_W, VIEW_H), "-i", "-", os.path.join(work, "view.png")],
                           input=view.tobytes(), check=False)
            print("the fake host's picture in the view:", os.path.join(work, "view.png"), flush=True)

        subprocess.run(["xdotool", "mousemove", str(ox + 24), str(oy + 24), "click", "1"], env=client.env, check=True)
        wait(lambda: False, 0.6)
        subprocess.run(["xdotool", "mousemove", str(ox + 314), str(oy + 24), "click", "1"], env=client.env, check=True)
        check(host.wait(lambda: host.requests[-1][0] == "/cancel" and any(e[1] == 5 for e in host.control_log), 15),
              "leaving sends the fake host the terminate and /cancel")
        check(wait(lambda: client_support.home_shown(client.env["DISPLAY"], 1600, 900, ox, oy), 15),
              "the window shows the home page again")
    finally:
        stop.set()
        device.stop()


def main():
    tmp, procs, log = devstack.road_work("velmora-gs-app-", "VELMORA_GSAPP_NETNS")
    client = None
    port = None
    try:
        url, _ = devstack.start_tls_relay(RELAY, tmp, procs)
        host_display, host_xvfb = devstack.start_xvfb(HOST_W, HOST_H)
        procs.append(host_xvfb)
        view_display, pulse_env = devstack.start_screen_and_sound(tmp, procs, 1600, 900)

        henv = dict(os.environ, DISPLAY=host_display)
        win_w, win_h = 360, 240
        proc, window = devstack.white_window(host_display, win_w, win_h, 60, 60, "road")
        procs.append(proc)
        if not check(bool(window), "the host's test window is on its screen"):
            return
        # Mid-grey shows a colour range or matrix fault that black and white hide.
        procs.append(subprocess.Popen(["xmessage", "-bg", "#808080", "-fg", "#808080", "-geometry", "300x200+60+420",
                                       "grey"], env=henv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True))
        xev = road.Xev(host_display, tmp, 820, 420, 400, 260)
        procs.append(xev.proc)
        check(wait(lambda: x(henv, "xdotool", "search", "--name", "Event Tester") is not None, 10),
              "xev is on the host's screen")

        env = devstack.host_env(os.path.join(tmp, "programdata"), tmp, host_display, pulse_env)
        # The GameStream endpoint's address is the veth end the namespace has.
        env["VELMORA_OUTBOUND_PROBE_ADDRESS"] = "10.77.0.2"
        host = devstack.start_host(HOST, env, log)
        procs.append(host)
        port = devstack.ControlPort.wait(host)
        device = client_support.gamestream_host_at_relay(port, url, "gs-app-box", log)
        if device is None:
            return

        units, want = probe_stream(tmp)
        os.environ.pop("VELMORA_GS_SOFTWARE_DECODER", None)
        for name, decoder_env, kind in PASSES:
            print("-- the %s decoder" % name, flush=True)
            subprocess.run(["xdotool", "windowmove", window, "60", "60"], env=henv, check=True)
            if client is not None:
                devstack.stop(client.proc)
            client = devstack.Runner(CLIENT, os.path.join(tmp, name), view_display, url, pulse_env, env=decoder_env,
                                     settings={"gameStreamEnabled": "true", "streamFps": "30"})
            cenv = client.env
            check(client.wait_for("[ROUTER] -> / (from splash)", 30), "the runner signs in over TLS and shows its home")
            client.connect(device["access_id"])
            if not check(client.wait_for(COMMITTED, 90),
                         "the app commits GameStream after its first decoded frame"):
                return
            check(client.wait_for("[RemoteScreen] GameStream video size: %dx%d" % (HOST_W, HOST_H), 10),
                  "the GameStream picture has the host's size")
            # The first seconds stream as launched: the companion's first WebRTC peer, made right
            # after the first frame, once paid the stack's start-up on the event loop that takes
            # each frame (a quarter to half a second; at 60 fps the backlog ended in a key-frame
            # wait of a second). The app pays it at start, off the loop, and a companion whose offer
            # comes before that is done waits for it: its peer is made only after.
            def companion_made(text):
                found = [i for i in (text.find("Clipboard companion ICE state"),
                                     text.find("Clipboard companion peer state")) if i >= 0]
                return (text, min(found)) if found else None
            seen = wait(lambda: companion_made(client.text()), 20)
            text, made = seen if seen else ("", -1)
            prepared = text.find("WebRTC peer start-up prepared off the event loop")
            check(0 <= prepared < made, "the WebRTC start-up is paid before the companion's first peer")
            first = wait(lambda: (lambda w: w[:2] if len(w) >= 2 else None)(handoff_maxima(client.text())), 10)
            check(first is not None, "the first two seconds' statistics come (longest hand-offs, ms: %s)" % (first,))
            # Back-pressure is the decoder 8 frames (133 ms at 60 fps) behind: a machine that starves
            # the app that long shows it whatever the app does, so it is reported; the check above
            # holds what the mend guarantees.
            calm = "decoder backpressure detected" not in client.text()
            print(("goal: " if calm else "goal missed: ") + "the first two seconds stream without decoder "
                  "back-pressure", flush=True)
            active = port.ask("GetGameStreamStatus").get("GameStreamStatus", {})
            check(active.get("active_session") is not None, "the host has a GameStream session: %s" % active)

            found = client.window()
            if not check(found is not None, "the runner's window is shown"):
                return
            wid, ox, oy = found
            check(client_support.window_size(cenv, wid) == (VIEW_W, VIEW_H), "the window is %dx%d" % (VIEW_W, VIEW_H))

            def matches(limit=12):
                def seen():
                    view = thumbnail(view_display, VIEW_W, VIEW_H, ox, oy)
                    want = thumbnail(host_display, HOST_W, HOST_H)
                    return view is not None and want is not None and thumb_difference(view, want) < limit
                return seen

            def last_difference():
                view = thumbnail(view_display, VIEW_W, VIEW_H, ox, oy)
                want = thumbnail(host_display, HOST_W, HOST_H)
                return None if view is None or want is None else round(thumb_difference(view, want), 1)

            check(wait(matches(), 30), "the remote view matches the host's display: difference %s" % last_difference())
            shot = screenshot(view_display, 1600, 900, os.path.join(tmp, name + "-1.png"))
            g = grab_grey(view_display, 1600, 900)
            check(g is not None and mean(g, 1600, ox + 80, oy + 80, ox + 400, oy + 280) > 200,
                  "the host's white window is where the host has it")
            grey = None if g is None else mean(g, 1600, ox + 80, oy + 440, ox + 340, oy + 600)
            host_grey = (lambda hg: None if hg is None else mean(hg, HOST_W, 80, 440, 340, 600))(
                grab_grey(host_display, HOST_W, HOST_H))
            check(grey is not None and host_grey is not None and abs(grey - host_grey) <= 8,
                  "mid-grey keeps its level: %s in the view, %s on the host" % (grey, host_grey))

            # The media label: the toolbar's line names the route and the decoder.
            check(client.wait_for("[RemoteScreen] Media: GameStream", 10) and
                  re.search(r"\[RemoteScreen\] Media: GameStream[^\n]*H264 / FFmpeg \(%s\)" % kind, client.text()) is not None,
                  "the media label names the route and the decoder: %s" %
                  re.findall(r"\[RemoteScreen\] Media: [^\n]*", client.text())[-1:])
            subprocess.run(["xdotool", "mousemove", str(ox + 24), str(oy + 24), "click", "1"], env=cenv, check=True)
            wait(lambda: False, 0.6)  # the toolbar slides in over 200 ms
            screenshot(view_display, 1600, 900, os.path.join(tmp, name + "-toolbar.png"))
            subprocess.run(["xdotool", "mousemove", str(ox + 24), str(oy + 24), "click", "1"], env=cenv, check=True)

            # A window moved on the host moves in the view.
            subprocess.run(["xdotool", "windowmove", window, "420", "60"], env=henv, check=True)
            check(wait(lambda: (lambda g2: g2 is not None and
                                mean(g2, 1600, ox + 440, oy + 80, ox + 760, oy + 280) > 200 and
                                mean(g2, 1600, ox + 80, oy + 80, ox + 400, oy + 280) < 40)(
                                    grab_grey(view_display, 1600, 900)), 30),
                  "a window moved on the host moves in the view")
            check(wait(matches(), 20), "and the view matches the host's display again: %s" % last_difference())
            screenshot(view_display, 1600, 900, os.path.join(tmp, name + "-2.png"))
            print("screenshots:", shot, flush=True)

            # Keys typed on the viewer reach the xev window through the GameStream input route.
            # The pointer over the xev window in the view puts the host's there (scale 1), so it has the keys.
            subprocess.run(["xdotool", "mousemove", str(ox + 920), str(oy + 520)], env=cenv, check=True)
            def host_pointer():
                mm = re.search(r"x:(\d+) y:(\d+)", x(henv, "xdotool", "getmouselocation") or "")
                return (int(mm.group(1)), int(mm.group(2))) if mm else None
            check(wait(lambda: (lambda p: p is not None and abs(p[0] - 920) <= 1 and abs(p[1] - 520) <= 1)(host_pointer()),
                       10), "the pointer reaches the host's mapped pixel: %s" % (host_pointer(),))
            clicks = [xev.count("ButtonRelease", b) for b in (1, 5)]
            presses = [xev.count("ButtonPress", b) for b in (1, 4, 5)]
            subprocess.run(["xdotool", "click", "1"], env=cenv, check=True)
            check(wait(lambda: xev.count("ButtonRelease", 1) > clicks[0], 10), "a click reaches the host")
            subprocess.run(["xdotool", "click", "5"], env=cenv, check=True)
            check(wait(lambda: xev.count("ButtonRelease", 5) > clicks[1], 10), "a wheel notch reaches the host")
            subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=cenv)
            before = len(xev.keys_pressed())
            subprocess.run(["xdotool", "type", "--delay", "80", "velmora"], env=cenv, check=True)
            check(wait(lambda: "".join(xev.keys_pressed()[before:]) == "velmora", 15),
                  "typed keys reach the host's X client once each: %r" % ("".join(xev.keys_pressed()[before:]),))
            # The typing took long enough for a doubled button to show.
            added = [xev.count("ButtonPress", b) - n for b, n in zip((1, 4, 5), presses)]
            check(added == [1, 0, 1], "one button 1 and one button 5 (presses of 1, 4, 5: %s)" % added)

            # Exit session: home, and the host's GameStream session ends.
            left = os.path.getsize(log)
            subprocess.run(["xdotool", "mousemove", str(ox + 24), str(oy + 24), "click", "1"], env=cenv, check=True)
            wait(lambda: False, 0.6)
            subprocess.run(["xdotool", "mousemove", str(ox + 314), str(oy + 24), "click", "1"], env=cenv, check=True)
            check(wait(lambda: port.ask("GetGameStreamStatus").get("GameStreamStatus", {}).get("active_session") is None,
                       15), "leaving ends the host's GameStream session")
            check(wait(lambda: client_support.home_shown(view_display, 1600, 900, ox, oy), 15),
                  "the window shows the home page again")
            check(client.proc.poll() is None, "the runner keeps running")
            # A launch while the host still takes its capture down is refused, and the app then
            # takes WebRTC: the next connection waits for that stop.
            check(devstack.wait_capture_stopped(log, 30, left), "the host stops its capture")
            # Connecting again in the same runner takes the GameStream route again, on a new decoder.
            text = client.text()
            commits = text.count("GameStream connection established after native first-frame decode")
            client.connect(device["access_id"])
            check(wait(lambda: client.text().count("GameStream connection established after native first-frame decode")
                       > commits, 60), "connecting again commits GameStream again")
            check(wait(matches(), 30), "and the view matches the host's display: %s" % last_difference())
            subprocess.run(["xdotool", "mousemove", str(ox + 24), str(oy + 24), "click", "1"], env=cenv, check=True)
            wait(lambda: False, 0.6)
            subprocess.run(["xdotool", "mousemove", str(ox + 314), str(oy + 24), "click", "1"], env=cenv, check=True)
            check(wait(lambda: port.ask("GetGameStreamStatus").get("GameStreamStatus", {}).get("active_session") is None,
                       15), "and leaving ends it")
            check(wait(lambda: client_support.home_shown(view_display, 1600, 900, ox, oy), 15), "home again")

            print("-- the fake host on the %s decoder" % name, flush=True)
            fake_host_pass(client, url, os.path.join(tmp, name + "-fake"), units, want, ox, oy)
    except Exception:
        traceback.print_exc()
        raise
    finally:
        if port is not None:
            port.close()
        # An exception on its way out is a failure there, which this exit keeps.
        sys.exit(client_support.finish(client, procs, log, tmp))


if __name__ == "__main__":
    main()
