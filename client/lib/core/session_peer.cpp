#include "session_peer.h"

namespace app {

bool RemoteMediaStream::hasVideo() const {
  for (const auto& t : tracks) {
    if (t->kind() == rtc::MediaKind::Video) return true;
  }
  return false;
}
std::vector<std::shared_ptr<SessionTrack>> RemoteMediaStream::audioTracks() const {
  std::vector<std::shared_ptr<SessionTrack>> out;
  for (const auto& t : tracks) {
    if (t->kind() == rtc::MediaKind::Audio) out.push_back(t);
  }
  return out;
}
bool RemoteMediaStream::hasTrack(const QString& trackId) const {
  for (const auto& t : tracks) {
    if (t->id() == trackId) return true;
  }
  return false;
}

}  // namespace app
