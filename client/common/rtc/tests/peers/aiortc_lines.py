"""The offer and candidate lines as every aiortc peer of the tests takes them."""
from aiortc import RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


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
