#include "ice_candidate_safety.h"

#include <QStringView>

#include "async_task.h"

namespace app {

namespace {
constexpr int kMaxCandidate = 4096;
constexpr int kMaxSdp = 262144;
constexpr int kMaxLines = 4096;
constexpr int kMaxLine = 16384;
constexpr int kMaxMediaSections = 32;

QStringView withoutTrailingCr(QStringView line) { return line.endsWith(u'\r') ? line.chopped(1) : line; }
}  // namespace

std::optional<NormalizedIceCandidate> normalizeRemoteIceCandidate(const QString& candidate, const IceMediaIds& mediaIds,
                                                                  std::optional<int> sdpMLineIndex,
                                                                  const std::optional<QString>& sdpMid) {
  QString text = candidate.trimmed();
  if (text.isEmpty() || text.size() > kMaxCandidate) return std::nullopt;
  std::optional<int> index = sdpMLineIndex;
  if (index && *index < 0) index.reset();
  std::optional<QString> mid;
  if (sdpMid) {
    QString m = sdpMid->trimmed();
    if (!m.isEmpty()) mid = m;
  }
  if (!mid && index && static_cast<std::size_t>(*index) < mediaIds.size()) {
    const auto& entry = mediaIds[static_cast<std::size_t>(*index)];
    if (entry) mid = entry->trimmed();
  }
  if (!mid || mid->isEmpty()) return std::nullopt;
  if (!index) {
    for (std::size_t i = 0; i < mediaIds.size(); ++i) {
      if (mediaIds[i] && *mediaIds[i] == *mid) {
        index = static_cast<int>(i);
        break;
      }
    }
  }
  return NormalizedIceCandidate{text, *mid, index};
}

IceMediaIds parseIceMediaMids(const QString& sdp) {
  IceMediaIds mids;
  bool inSection = false;
  for (QStringView raw : QStringView(sdp).split(u'\n')) {
    QStringView line = withoutTrailingCr(raw).trimmed();
    if (line.startsWith(u"m=")) {
      mids.emplace_back();
      inSection = true;
    } else if (inSection && line.startsWith(u"a=mid:")) {
      QStringView rest = line.mid(6).trimmed();
      if (!rest.isEmpty()) mids.back() = rest.toString();
    }
  }
  return mids;
}

int countRemoteSdpMediaSections(const QString& sdp) {
  int n = 0;
  for (QStringView part : QStringView(sdp).split(u'\n')) {
    if (part.startsWith(u"m=")) ++n;
  }
  return n;
}

base::Status checkRemoteSdpForNative(const QString& sdp) {
  auto bad = [](const char* why) { return base::Err(base::ErrorKind::invalid_data, why); };
  if (sdp.isEmpty() || sdp.size() > kMaxSdp) return bad("Remote SDP size is outside the safe limit");
  if (sdp.contains(QChar(u'\0'))) return bad("Remote SDP contains a NUL byte");
  auto parts = QStringView(sdp).split(u'\n');
  if (parts.size() > kMaxLines) return bad("Remote SDP has too many lines");
  bool version = false;
  int media = 0;
  for (QStringView raw : parts) {
    QStringView part = withoutTrailingCr(raw);
    if (part.size() > kMaxLine) return bad("Remote SDP line is too long");
    if (part == u"v=0") version = true;
    if (part.startsWith(u"m=")) ++media;
  }
  if (!version || media == 0) return bad("Remote SDP is missing required sections");
  if (media > kMaxMediaSections) return bad("Remote SDP has too many media sections");
  return base::ok();
}

}  // namespace app
