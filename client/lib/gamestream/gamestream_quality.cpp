#include "gamestream_quality.h"

#include <algorithm>
#include <cmath>

#include "gamestream_control.h"

namespace app {

void GameStreamVideoLatencyWindow::record(const GameStreamVideoTelemetry& t) {
  ++records_;
  queueUs_ += t.queueUs;
  decodeUs_ += t.decodeUs;
  nativeTotalUs_ += t.nativeTotalUs;
  dispatchUs_ += t.completionDispatchUs;
  roundTripUs_ += t.roundTripUs;
  if (t.publishToTexturePullUs) {
    texturePullUs_ += *t.publishToTexturePullUs;
    ++texturePulls_;
  }
  lateDropsLatest_ = t.lateOutputDrops;
  recordedThisSession_ = true;
}

GameStreamVideoLatencySnapshot GameStreamVideoLatencyWindow::snapshotAndReset() {
  GameStreamVideoLatencySnapshot s;
  s.records = records_;
  auto avg = [](std::int64_t sumUs, std::int64_t n) {
    return n > 0 ? static_cast<double>(sumUs) / static_cast<double>(n) / 1000.0 : 0.0;
  };
  s.queueMs = avg(queueUs_, records_);
  s.decodeMs = avg(decodeUs_, records_);
  s.nativeTotalMs = avg(nativeTotalUs_, records_);
  s.completionDispatchMs = avg(dispatchUs_, records_);
  s.roundTripMs = avg(roundTripUs_, records_);
  s.texturePullMs = avg(texturePullUs_, texturePulls_);
  if (recordedThisSession_) {
    // A counter that went down belongs to a new decoder: all of it is new.
    s.lateOutputDrops =
        lateDropsLatest_ >= lateDropsBaseline_ ? lateDropsLatest_ - lateDropsBaseline_ : lateDropsLatest_;
    lateDropsBaseline_ = lateDropsLatest_;
  }
  records_ = queueUs_ = decodeUs_ = nativeTotalUs_ = dispatchUs_ = roundTripUs_ = texturePullUs_ = texturePulls_ = 0;
  return s;
}

namespace {
constexpr int kCongestedWindows = 3;
constexpr std::int64_t kCooldownMs = 8000, kCleanMs = 45000, kPendingMs = 5000;

void putLe(QByteArray& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}
QString percent(double v) { return QString::number(v * 100.0, 'f', 2); }
}  // namespace

GameStreamAdaptiveResolutionController::GameStreamAdaptiveResolutionController(bool enabled, int sessionWidth,
                                                                               int sessionHeight)
    : enabled_(enabled),
      sessionWidth_(std::clamp(sessionWidth, 1, 65535)),
      sessionHeight_(std::clamp(sessionHeight, 1, 65535)),
      target_(sessionHeight_),
      current_(sessionHeight_) {}

std::vector<int> GameStreamAdaptiveResolutionController::levels() const {
  std::vector<int> out{target_};
  for (int h : {2160, 1440, 1080, 900, 720, 540})
    if (h < target_ && h <= sessionHeight_) out.push_back(h);
  return out;
}

GsAdaptiveResolutionDecision GameStreamAdaptiveResolutionController::dimensionsForHeight(int height,
                                                                                         bool congestion) const {
  const int h = std::clamp(height, 1, sessionHeight_);
  int w = static_cast<int>(std::lround(static_cast<double>(sessionWidth_) * h / sessionHeight_));
  if (w % 2) ++w;
  w = std::clamp(w, 2, sessionWidth_);
  return {w, h, congestion};
}

GsAdaptiveResolutionDecision GameStreamAdaptiveResolutionController::begin(int height, bool congestion,
                                                                           std::int64_t now) {
  pending_ = height;
  pendingSince_ = now;
  return dimensionsForHeight(height, congestion);
}

void GameStreamAdaptiveResolutionController::expirePending(std::int64_t now) {
  if (pending_ && pendingSince_ && now - *pendingSince_ >= kPendingMs) {
    pending_.reset();
    pendingSince_.reset();
    lastChange_ = now;
  }
}

std::optional<GsAdaptiveResolutionDecision> GameStreamAdaptiveResolutionController::observe(bool congested,
                                                                                            std::int64_t now) {
  if (!enabled_) return std::nullopt;
  expirePending(now);
  const bool cooled = !lastChange_ || now - *lastChange_ >= kCooldownMs;
  const auto lv = levels();
  if (congested) {
    cleanStart_.reset();
    ++congestedWindows_;
    if (!pending_ && congestedWindows_ >= kCongestedWindows && cooled) {
      for (int h : lv)
        if (h < current_) {
          congestedWindows_ = 0;
          return begin(h, true, now);
        }
    }
    return std::nullopt;
  }
  congestedWindows_ = 0;
  if (!cleanStart_) cleanStart_ = now;
  if (!pending_ && current_ < target_ && now - *cleanStart_ >= kCleanMs && cooled) {
    std::optional<int> up;
    for (int h : lv)
      if (h > current_ && (!up || h < *up)) up = h;
    if (up) {
      cleanStart_ = now;
      return begin(*up, false, now);
    }
  }
  return std::nullopt;
}

void GameStreamAdaptiveResolutionController::commitHeight(int height, std::int64_t now) {
  if (!enabled_ || height < 1) return;
  const int h = std::clamp(height, 1, sessionHeight_);
  const bool changed = !(h == current_ && !pending_);
  current_ = h;
  pending_.reset();
  pendingSince_.reset();
  if (changed) {
    lastChange_ = now;
    cleanStart_.reset();
    congestedWindows_ = 0;
  }
}

void GameStreamAdaptiveResolutionController::rejectPending(int height, std::int64_t now) {
  if (!pending_ || *pending_ != height) return;
  pending_.reset();
  pendingSince_.reset();
  lastChange_ = now;
  cleanStart_.reset();
  congestedWindows_ = 0;
}

std::optional<GsAdaptiveResolutionDecision> GameStreamAdaptiveResolutionController::requestUserHeight(
    int height, std::int64_t now) {
  if (!enabled_) return std::nullopt;
  const int h = height == 0 ? sessionHeight_ : std::clamp(height, 1, sessionHeight_);
  target_ = h;
  cleanStart_.reset();
  congestedWindows_ = 0;
  if ((pending_ && *pending_ == h) || (!pending_ && h == current_)) return std::nullopt;
  return begin(h, h < current_, now);
}

base::Result<QByteArray> encodeGameStreamQualityV2Request(std::int64_t bitrate, std::int64_t fps, std::int64_t width,
                                                          std::int64_t height, std::int64_t sequence) {
  if (sequence < 0 || sequence > 0xFFFFFFFFLL) return base::Err("sequence must fit in 32 bits");
  if (bitrate < 1 || bitrate > 200000) return base::Err("bitrateKbps must be within 1..200000");
  if (fps < 1 || fps > 240) return base::Err("fps must be within 1..240");
  if (width < 1 || width > 65535 || height < 1 || height > 65535)
    return base::Err("Output dimensions must fit positive u16 values");
  QByteArray m;
  m.append(static_cast<char>(8));
  putLe(m, static_cast<std::uint64_t>(sequence), 4);
  m.append(static_cast<char>(2));
  m.append(static_cast<char>(1));
  putLe(m, static_cast<std::uint64_t>(bitrate), 4);
  putLe(m, static_cast<std::uint64_t>(fps), 4);
  putLe(m, static_cast<std::uint64_t>(width), 2);
  putLe(m, static_cast<std::uint64_t>(height), 2);
  return m;
}

void GameStreamQualityAdaptation::start(int bitrate, int ceiling, int fps) {
  *this = GameStreamQualityAdaptation{};
  bitrate_ = bitrate;
  ceiling_ = ceiling;
  fps_ = targetFps_ = fps;
}

void GameStreamQualityAdaptation::userChange(int bitrate, int fps, std::int64_t now) {
  ceiling_ = bitrate_ = bitrate;
  fps_ = targetFps_ = fps;
  lastBitrateChange_ = now;
  bitrateCleanStart_.reset();
  lastFpsChange_ = now;
  fpsCleanStart_.reset();
  fpsCeiling_.reset();
}

bool GameStreamQualityAdaptation::congested(const GsQualityWindow& w) const {
  const auto total = w.packetsReceived + w.packetsLost;
  const double loss = total > 0 ? static_cast<double>(w.packetsLost) / static_cast<double>(total) : 0.0;
  return loss > 0.005 || w.incompleteFrames > 0 || backpressureWindows_ >= 2;
}

std::vector<GsQualityRequest> GameStreamQualityAdaptation::tick(const GsQualityWindow& w, std::int64_t now,
                                                                std::vector<QString>* log) {
  std::vector<GsQualityRequest> out;
  const auto total = w.packetsReceived + w.packetsLost;
  const double loss = total > 0 ? static_cast<double>(w.packetsLost) / static_cast<double>(total) : 0.0;
  backpressureWindows_ = w.backpressureEvents > 0 ? backpressureWindows_ + 1 : 0;
  const bool arriving = w.framesReceived > 0;
  const bool isCongested = congested(w);
  auto say = [&](const QString& s) {
    if (log) log->push_back(s);
  };

  if (ceiling_ > 0) {
    if (isCongested) {
      bitrateCleanStart_.reset();
      if ((!lastBitrateChange_ || now - *lastBitrateChange_ >= 3000) && bitrate_ > 5000) {
        const int next = std::max(static_cast<int>(std::lround(bitrate_ * 0.7)), 5000);
        if (next < bitrate_) {
          bitrate_ = next;
          lastBitrateChange_ = now;
          out.push_back({bitrate_, fps_, std::nullopt});
          say("Adaptive bitrate: derated to " + QString::number(next) + "kbps (loss=" + percent(loss) +
              "%, incompleteFrames=" + QString::number(w.incompleteFrames) + ")");
        }
      }
    } else if (arriving) {
      if (!bitrateCleanStart_) bitrateCleanStart_ = now;
      if (bitrate_ < ceiling_ && now - *bitrateCleanStart_ >= 12000) {
        const int next = std::min(ceiling_, std::max(static_cast<int>(std::lround(bitrate_ * 1.15)), bitrate_ + 1000));
        bitrate_ = next;
        lastBitrateChange_ = now;
        bitrateCleanStart_ = now;
        out.push_back({bitrate_, fps_, std::nullopt});
        say("Adaptive bitrate: raised to " + QString::number(next) + "kbps (target " + QString::number(ceiling_) +
            "kbps)");
      }
    } else {
      bitrateCleanStart_.reset();
    }
  }

  if (targetFps_ > 0) {
    const bool overloaded = backpressureWindows_ >= 2 || w.presentationSkips >= 3;
    if (!arriving && !overloaded) {
      fpsCleanStart_.reset();
    } else if (overloaded) {
      fpsCleanStart_.reset();
      fpsCeiling_ = fpsCeiling_ ? std::min(*fpsCeiling_, fps_) : fps_;
      if ((!lastFpsChange_ || now - *lastFpsChange_ >= 3000) && fps_ > 24) {
        const int next = std::max(static_cast<int>(std::lround(fps_ * 0.85)), 24);
        if (next < fps_) {
          fps_ = next;
          lastFpsChange_ = now;
          out.push_back({bitrate_, fps_, std::nullopt});
          say("Adaptive fps: decoder cannot sustain the stream, requesting " + QString::number(next) + "fps (target " +
              QString::number(targetFps_) + "fps, ceiling " + QString::number(*fpsCeiling_) +
              "fps, backpressure=" + QString::number(w.backpressureEvents) +
              ", presentationSkips=" + QString::number(w.presentationSkips) + ")");
        }
      }
    } else {
      if (!fpsCleanStart_) fpsCleanStart_ = now;
      if (fps_ < targetFps_) {
        const int candidate = std::min(targetFps_, fps_ + 3);
        const bool probing = fpsCeiling_ && candidate >= *fpsCeiling_;
        if (now - *fpsCleanStart_ >= (probing ? 60000 : 20000)) {
          fps_ = candidate;
          lastFpsChange_ = now;
          fpsCleanStart_ = now;
          if (probing) fpsCeiling_.reset();
          out.push_back({bitrate_, fps_, std::nullopt});
          say("Adaptive fps: decoding is comfortable again, raised to " + QString::number(candidate) + "fps (target " +
              QString::number(targetFps_) + "fps" + (probing ? ", probing past the ceiling" : "") + ")");
        }
      }
    }
  }
  return out;
}

}  // namespace app
