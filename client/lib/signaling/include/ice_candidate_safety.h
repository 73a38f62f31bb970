// Checks between the network and the WebRTC stack: a remote SDP is bounded before it is
// applied and a remote ICE candidate reaches the stack only trimmed, bounded and with a usable
// media id. Lengths count UTF-16 code units (QString's), as the host's texts are measured.
#pragma once

#include <QString>

#include "base/result.h"

#include <optional>
#include <vector>

namespace app {

struct NormalizedIceCandidate {
  QString candidate;  // 1..4096 code units, no surrounding white space
  QString sdpMid;     // not empty
  std::optional<int> sdpMLineIndex;
};

// One entry per m-section, in order: its mid, or none.
using IceMediaIds = std::vector<std::optional<QString>>;

std::optional<NormalizedIceCandidate> normalizeRemoteIceCandidate(const QString& candidate, const IceMediaIds& mediaIds,
                                                                  std::optional<int> sdpMLineIndex,
                                                                  const std::optional<QString>& sdpMid);

IceMediaIds parseIceMediaMids(const QString& sdp);

int countRemoteSdpMediaSections(const QString& sdp);

// The failed check's message, as invalid data.
base::Status checkRemoteSdpForNative(const QString& sdp);

}  // namespace app
