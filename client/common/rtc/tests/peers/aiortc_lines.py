"""The offer and candidate lines as every aiortc peer of the tests takes them, and the parts of
a peer they all share: its state lines, a track's frames and the serving loop."""
import netifaces
from aiortc import RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

from peer_lines import messages, out

_ifaddresses = netifaces.ifaddresses


def _ifaddresses_if_still_there(name):
    """aioice lists the interfaces, then asks each for its addresses: one that went away in
    between (another container's veth on a shared host) would end the gathering."""
    try:
        return _ifaddresses(name)
    except ValueError:
        return {}


netifaces.ifaddresses = _ifaddresses_if_still_there


async def answer_offer(pc, sdp):
    """Takes the remote offer; gives the SDP of our answer."""
    await pc.setRemoteDescription(RTCSessionDescription(sdp, "offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    return pc.localDescription.sdp


async def add_candidate(pc, text):
    """Adds a "<mid>:<candidate line>" candidate; the line may start with "candidate:"."""
    mid, _, cand = text.partition(":")
    if cand.startswith("candidate:"):
        cand = cand[len("candidate:"):]
    c = candidate_from_sdp(cand)
    c.sdpMid = mid
    await pc.addIceCandidate(c)


def report_state(pc):
    """Reports each connection state change as a "log state <state>" line."""
    @pc.on("connectionstatechange")
    def on_state():
        out("log", "state " + pc.connectionState)


async def frames(track):
    """The track's frames as they are decoded, until it ends."""
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        yield frame


async def serve(pc, other=None):
    """Answers the test's offer and adds its candidates until it says quit, then closes `pc`.
    Any other line goes to the coroutine function `other(kind, text)` when there is one."""
    async for kind, text in messages():
        if kind == "offer":
            out("answer", await answer_offer(pc, text))
        elif kind == "candidate":
            await add_candidate(pc, text)
        elif other:
            await other(kind, text)
    await pc.close()
