#!/usr/bin/python3
"""The reference sender of the glass-to-glass benchmark: a plain GStreamer pipeline
(ximagesrc, x264enc with zero-latency tuning, rtph264pay, webrtcbin) that registers at the
development relay as a host, so that the same viewer page connects to it the same way.

  reference_host.py RELAY_URL DISPLAY [--fps 60] [--bitrate-kbps 20000] [--threads 1] [--nack]

--nack turns on webrtcbin's own loss recovery (do-nack: retransmissions on an RTX stream).

Prints "registered DEVICE_ID CONNECTION_CODE" once the relay knows it, then "msg TYPE" for each
relay message, "state TEXT" for the connection and "log TEXT" for errors. One viewer at a time:
a new connection request replaces the running pipeline.
"""
import argparse
import asyncio
import json
import re
import sys
import threading
import urllib.request

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

import websockets  # noqa: E402


def out(kind, text=""):
    sys.stdout.write(kind + " " + text.replace("\n", "\\n") + "\n")
    sys.stdout.flush()


def pipeline_text(display, fps, kbps, threads):
    # The encoder as the host configures libx264 for WebRTC: ultrafast, zero latency, its thread
    # rule, the mean rate with a peak of 1.5 times it and half a second of the peak as VBV buffer,
    # key frames every 20 s, no scene cuts, the 8x8 transform, High profile.
    peak = kbps * 3 // 2
    return (
        f"ximagesrc display-name={display} show-pointer=false ! video/x-raw,framerate={fps}/1 ! "
        "videoconvert ! video/x-raw,format=I420 ! "
        f"x264enc tune=zerolatency speed-preset=ultrafast bitrate={kbps} threads={threads} "
        f"key-int-max={fps * 20} "
        f'option-string="scenecut=0:8x8dct=1:vbv-maxrate={peak}:vbv-bufsize={peak // 2}" ! '
        "video/x-h264,profile=high ! "
        "rtph264pay config-interval=-1 aggregate-mode=zero-latency ! "
        "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 ! "
        "webrtcbin name=send bundle-policy=max-bundle"
    )


class Session:
    def __init__(self, loop, ws, viewer, args):
        self.loop, self.ws, self.viewer = loop, ws, viewer
        self.offered = False
        self.nack = args.nack
        self.pipe = Gst.parse_launch(pipeline_text(args.display, args.fps, args.bitrate_kbps, args.threads))
        self.webrtc = self.pipe.get_by_name("send")
        self.webrtc.connect("on-negotiation-needed", self.on_negotiation_needed)
        self.webrtc.connect("on-ice-candidate", self.on_ice_candidate)
        self.webrtc.connect("notify::connection-state", self.on_state)
        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", lambda _b, m: out("log", "error %s" % (m.parse_error()[0].message,)))

    def start(self):
        # Send only, set before the first offer: a change after it would ask for another one.
        t = self.webrtc.emit("get-transceiver", 0)
        if t is not None:
            t.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
            if self.nack:
                t.set_property("do-nack", True)
        self.pipe.set_state(Gst.State.PLAYING)

    def stop(self):
        self.pipe.set_state(Gst.State.NULL)

    def send(self, kind, payload):
        # Called from GStreamer's threads: the socket belongs to the event loop.
        msg = json.dumps({"type": kind, "payload": payload})
        self.loop.call_soon_threadsafe(lambda: asyncio.ensure_future(self.ws.send(msg)))

    def on_state(self, element, _spec):
        out("state", str(element.get_property("connection-state").value_nick))

    def on_negotiation_needed(self, element):
        # One offer per viewer: the stream's set-up never changes, and a second offer crossing
        # the first answer would leave the two sides on different descriptions.
        if self.offered:
            return
        self.offered = True
        promise = Gst.Promise.new_with_change_func(self.on_offer, element, None)
        element.emit("create-offer", None, promise)

    def on_offer(self, promise, element, _data):
        try:
            self.send_offer(promise, element)
        except Exception as e:  # a GStreamer thread: report, do not raise into it
            out("log", "offer failed: %r" % (e,))

    def send_offer(self, promise, element):
        promise.wait()
        reply = promise.get_reply()
        offer = reply.get_value("offer") if reply is not None else None
        if offer is None:
            out("log", "webrtcbin made no offer")
            return
        element.emit("set-local-description", offer, Gst.Promise.new())
        # The profile offered as the host offers it: Constrained Baseline with level asymmetry, which
        # every browser takes, while the stream itself stays High (the browser decodes it all the same).
        text = re.sub(r"profile-level-id=[0-9a-fA-F]{6}", "profile-level-id=42e01f", offer.sdp.as_text())
        self.send("SdpOffer", {"target_id": self.viewer, "sdp": text})

    def on_ice_candidate(self, _element, index, candidate):
        self.send("IceCandidate", {"target_id": self.viewer, "candidate": candidate, "sdp_mid": None,
                                   "sdp_m_line_index": index})

    def answer(self, sdp_text):
        res, sdp = GstSdp.SDPMessage.new_from_text(sdp_text)
        if res != GstSdp.SDPResult.OK:
            out("log", "unreadable answer")
            return
        answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
        promise = Gst.Promise.new()
        self.webrtc.emit("set-remote-description", answer, promise)
        promise.wait()
        reply = promise.get_reply()
        if reply is not None and reply.has_field("error"):
            out("log", "answer refused: %s" % reply.get_value("error").message)

    def candidate(self, index, text):
        if text:
            self.webrtc.emit("add-ice-candidate", index, text)


def token_for(relay, installation):
    body = json.dumps({"installation_id": installation, "device_name": installation}).encode()
    req = urllib.request.Request(relay + "/api/auth/device", data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())["access_token"]


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("relay")
    ap.add_argument("display")
    ap.add_argument("--fps", type=int, default=60)
    ap.add_argument("--bitrate-kbps", type=int, default=20000)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--nack", action="store_true")
    args = ap.parse_args()
    Gst.init(None)
    # Bus messages are dispatched by a GLib loop of their own; webrtcbin calls back on its threads.
    threading.Thread(target=GLib.MainLoop().run, daemon=True).start()
    token = token_for(args.relay, "glass-reference")
    url = args.relay.replace("http://", "ws://", 1) + "/ws?token=" + token
    loop = asyncio.get_running_loop()
    session = None
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send(json.dumps({"type": "RegisterHost",
                                  "payload": {"device_name": "glass-reference", "device_id": "glass-reference"}}))
        async for raw in ws:
            m = json.loads(raw)
            kind, p = m.get("type"), m.get("payload") or {}
            out("msg", kind)
            if kind == "Registered":
                out("registered", "%s %s" % (p.get("device_id", ""), p.get("connection_code", "")))
            elif kind == "ConnectionRequest":
                if session:
                    session.stop()
                viewer = p.get("viewer_id")
                await ws.send(json.dumps({"type": "ConnectionResponse",
                                          "payload": {"viewer_id": viewer, "accepted": True}}))
                session = Session(loop, ws, viewer, args)
                session.start()
            elif kind == "SdpAnswer" and session and not p.get("connection_id"):
                session.answer(p.get("sdp", ""))
            elif kind == "IceCandidate" and session and not p.get("connection_id"):
                session.candidate(p.get("sdp_m_line_index") or 0, p.get("candidate", ""))
            elif kind == "PeerDisconnected" and session:
                session.stop()
                session = None
    if session:
        session.stop()


try:
    asyncio.run(main())
except (KeyboardInterrupt, websockets.ConnectionClosed):
    pass  # stopped by the bench, or the relay went away at its end
