// The session's statistics sample (once a second while connected), its display texts and the
// automatic quality steps; quality requests go to the host on the reliable input channel.
#include <algorithm>
#include <array>

#include "messages/streaming.h"
#include "async_task.h"
#include "remote_session_service.h"
#include "viewer_context.h"
#include "viewer_log.h"

namespace app {

namespace {
constexpr const char* kRemoteSessionStatsTag = "RemoteSession";

struct QualityPreset {
  int bitrate, fps, height;
};
constexpr std::array<QualityPreset, 6> kPresets = {
    {{2000, 30, 720}, {5000, 60, 900}, {10000, 60, 0}, {15000, 60, 0}, {20000, 60, 0}, {30000, 60, 0}}};
constexpr int kDefaultPreset = 4;
constexpr int kDegradedSamplesToStep = 5;
constexpr int kGoodSamplesToStep = 10;

struct SavedResolution {
  const char* name;
  int width, height;
};
constexpr std::array<SavedResolution, 5> kSavedResolutions = {
    {{"4K", 3840, 2160}, {"1440p", 2560, 1440}, {"1080p", 1920, 1080}, {"720p", 1280, 720}, {"480p", 854, 480}}};

bool containsAny(const QString& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.contains(QLatin1String(w)); });
}
}  // namespace

QString RemoteSessionNotifier::composeCodecLabel(const QString& codec, const QString& decoder) {
  QString label = codec.toUpper();
  if (decoder.isEmpty()) return label;
  QString lower = decoder.toLower();
  const char* kind = nullptr;
  if (containsAny(lower, {"ffmpeg", "libvpx", "dav1d", "openh264", "software", "unknown"})) {
    kind = " (SW)";
  } else if (containsAny(lower, {"nvdec", "d3d11", "dxva", "videotoolbox", "mediacodec", "vaapi", "vda", "omx", "c2.",
                                 "qsv", "hardware", "external"})) {
    kind = " (HW)";
  }
  label += QString::fromUtf8(" \u00B7 ") + decoder.left(20);
  if (kind != nullptr) label += QLatin1String(kind);
  return label;
}

Future<void> RemoteSessionNotifier::sampleStats() {
  auto self = shared_from_this();
  std::int64_t g = gate_.generation();
  std::shared_ptr<SessionPeer> peer = mainPeer_;
  if (!peer) co_return;
  try {
    auto asked = peer->getStats();
    rtc::StatsReport report = co_await asked;
    if (disposed_ || !gate_.isCurrent(g) || mainPeer_ != peer) co_return;
    int width = 0, height = 0;
    double jitterMs = 0, rttMs = 0;
    std::int64_t lost = 0, received = 0;
    QString decoder, codec;
    for (const rtc::Stats& s : report.stats) {
      if (s.type == "inbound-rtp" && s.get_string("kind") == "video") {
        width = static_cast<int>(s.get_int("frameWidth").value_or(0));
        height = static_cast<int>(s.get_int("frameHeight").value_or(0));
        jitterMs = s.get_double("jitter").value_or(0) * 1000.0;
        lost = s.get_int("packetsLost").value_or(0);
        received = s.get_int("packetsReceived").value_or(0);
        auto impl = s.get_string("decoderImplementation");
        if (impl && !impl->empty()) decoder = QString::fromStdString(*impl);
      } else if (s.type == "candidate-pair" && s.get_string("state") == "succeeded") {
        rttMs = static_cast<double>(static_cast<std::int64_t>(s.get_double("currentRoundTripTime").value_or(0) * 1000.0));
      } else if (s.type == "codec" && codec.isEmpty()) {
        auto mime = s.get_string("mimeType");
        if (mime && mime->rfind("video/", 0) == 0) codec = QString::fromStdString(mime->substr(6));
      }
    }
    QString resolution;
    if (width >= 1 && height >= 1) {
      resolution = QString("%1x%2").arg(width).arg(height);
      setRemoteVideoSize(width, height);
    }
    std::int64_t lostUp = std::max<std::int64_t>(0, lost - prevPacketsLost_);
    std::int64_t receivedUp = std::max<std::int64_t>(0, received - prevPacketsReceived_);
    prevPacketsLost_ = lost;
    prevPacketsReceived_ = received;
    double sum = static_cast<double>(lostUp + receivedUp);
    double lossPercent = sum < 1 ? 0.0 : static_cast<double>(lostUp) / sum * 100.0;
    if (autoQuality_) adjustQualityBasedOnStats(rttMs, jitterMs, lossPercent);
    state_.stats = SessionStats{resolution, composeCodecLabel(codec, decoder), hostStats_.encoderName};
    emit stateChanged();
  } catch (...) {
    vlog::warning(kRemoteSessionStatsTag, "Failed to collect stats: " + errText(std::current_exception()));
  }
}

void RemoteSessionNotifier::adjustQualityBasedOnStats(double rttMs, double jitterMs, double lossPercent) {
  bool degraded = lossPercent > 2.0 || jitterMs > 50.0 || rttMs > 100.0;
  bool good = lossPercent < 0.5 && jitterMs < 20.0 && rttMs < 50.0;
  if (degraded) {
    ++degradedSamples_;
    goodSamples_ = 0;
    if (degradedSamples_ >= kDegradedSamplesToStep && presetIndex_ > 0) {
      --presetIndex_;
      applyQualityPreset(presetIndex_);
      degradedSamples_ = 0;
      vlog::info(kRemoteSessionStatsTag, QString("Network degraded, reducing quality to preset %1").arg(presetIndex_));
    }
  } else if (good) {
    ++goodSamples_;
    degradedSamples_ = 0;
    if (goodSamples_ >= kGoodSamplesToStep && presetIndex_ < kDefaultPreset) {
      ++presetIndex_;
      applyQualityPreset(presetIndex_);
      goodSamples_ = 0;
      vlog::info(kRemoteSessionStatsTag,
                 QString("Network improved, increasing quality to preset %1").arg(presetIndex_));
    }
  } else {
    degradedSamples_ = 0;
    goodSamples_ = 0;
  }
}

void RemoteSessionNotifier::applyQualityPreset(int index) {
  if (index < 0 || index >= static_cast<int>(kPresets.size())) return;
  const QualityPreset& p = kPresets[static_cast<std::size_t>(index)];
  currentBitrate_ = p.bitrate;
  currentFps_ = p.fps;
  sendQualitySettings(p.bitrate, p.fps, p.height);
}

void RemoteSessionNotifier::sendQualitySettings(int bitrateKbps, int fps, int height, std::optional<int> width) {
  vlog::info(kRemoteSessionStatsTag, QString("Sending quality settings: %1x%2, %3kbps, %4fps")
                                         .arg(width ? QString::number(*width) : QString("native"))
                                         .arg(height)
                                         .arg(bitrateKbps)
                                         .arg(fps));
  if (!reliable_) {
    vlog::warning(kRemoteSessionStatsTag, "Input channel is null - cannot send quality settings");
    return;
  }
  if (!reliable_->isOpen()) {
    auto st = rtc::to_string(reliable_->state());
    vlog::warning(kRemoteSessionStatsTag,
                  "Input channel not open: " + QString::fromUtf8(st.data(), static_cast<qsizetype>(st.size())));
    return;
  }
  streaming::input::Quality q{width, height, bitrateKbps, fps};
  try {
    reliable_->sendText(QString::fromStdString(streaming::encode_input_event(q)));
    vlog::info(kRemoteSessionStatsTag, "Quality settings sent successfully");
  } catch (...) {
    vlog::warning(kRemoteSessionStatsTag, "Failed to send quality settings: " + errText(std::current_exception()));
  }
}

void RemoteSessionNotifier::setAdaptiveQuality() {
  autoQuality_ = false;
  vlog::info(kRemoteSessionStatsTag, "Adaptive quality disabled");
}

void RemoteSessionNotifier::resetAdaptiveQualityIfAuto() {
  if (!autoQuality_) return;
  presetIndex_ = kDefaultPreset;
  degradedSamples_ = 0;
  goodSamples_ = 0;
  applyQualityPreset(kDefaultPreset);
  vlog::info(kRemoteSessionStatsTag, "Adaptive quality reset to preset 4 (fresh connection)");
}

void RemoteSessionNotifier::applySavedQuality() {
  ViewerSettings s = context_.currentSettings();
  if (s.streamResolution == "Native" && s.bitrate == 10000 && s.streamFps == 60) return;
  setAdaptiveQuality();
  std::optional<int> width;
  int height = 0;
  for (const auto& r : kSavedResolutions) {
    if (s.streamResolution == QLatin1String(r.name)) {
      width = r.width;
      height = r.height;
    }
  }
  sendQualitySettings(s.bitrate, s.streamFps, height, width);
  vlog::info(
      kRemoteSessionStatsTag,
      QString("Applied saved quality: %1, %2kbps, %3fps").arg(s.streamResolution).arg(s.bitrate).arg(s.streamFps));
}

}  // namespace app
