#include "gamestream_session.h"

namespace app {

QString gsVideoCodecName(GsVideoCodec codec) {
  switch (codec) {
    case GsVideoCodec::h264: return "H264";
    case GsVideoCodec::h265: return "H265";
    case GsVideoCodec::av1: return "AV1";
  }
  return "H264";
}

GameStreamVideoLivenessTracker::Action GameStreamVideoLivenessTracker::poll(std::int64_t now) {
  std::int64_t silence = now - lastDecoded_;
  if (silence > fallbackMs_) {
    // A mark after now does not lie within the last 2.5 s.
    bool controlRecent = controlMark_ && now >= *controlMark_ && now - *controlMark_ <= recoveryMs_;
    bool encodedSince = encodedMark_ && *encodedMark_ > lastDecoded_;
    if (!controlRecent || encodedSince) return Action::fallback;
    if (!holdSent_) {
      holdSent_ = true;
      return Action::holdStaticFrame;
    }
    return Action::none;
  }
  if (silence > requestIdrMs_) {
    if (!idrSent_) {
      idrSent_ = true;
      return Action::requestIdr;
    }
  }
  return Action::none;
}

void GameStreamVideoLivenessTracker::recordDecodedFrame(std::int64_t now) {
  lastDecoded_ = now;
  idrSent_ = false;
  holdSent_ = false;
}

}  // namespace app
