#include "session_quality.h"

#include <algorithm>
#include <array>

namespace app {

namespace {

constexpr std::array<QualityRequest, 6> kPresets = {{{2000, 30, 720, std::nullopt},
                                                     {5000, 60, 900, std::nullopt},
                                                     {10000, 60, 0, std::nullopt},
                                                     {15000, 60, 0, std::nullopt},
                                                     {20000, 60, 0, std::nullopt},
                                                     {30000, 60, 0, std::nullopt}}};
constexpr int kDegradedSamplesToStep = 5;
constexpr int kGoodSamplesToStep = 10;

struct SavedResolution {
  const char* name;
  int width, height;
};
constexpr std::array<SavedResolution, 5> kSavedResolutions = {
    {{"4K", 3840, 2160}, {"1440p", 2560, 1440}, {"1080p", 1920, 1080}, {"720p", 1280, 720}, {"480p", 854, 480}}};

}  // namespace

StatsSample readStatsReport(const rtc::StatsReport& report) {
  StatsSample out;
  for (const rtc::Stats& s : report.stats) {
    if (s.type == "inbound-rtp" && s.get_string("kind") == "video") {
      out.width = static_cast<int>(s.get_int("frameWidth").value_or(0));
      out.height = static_cast<int>(s.get_int("frameHeight").value_or(0));
      out.jitterMs = s.get_double("jitter").value_or(0) * 1000.0;
      out.packetsLost = s.get_int("packetsLost").value_or(0);
      out.packetsReceived = s.get_int("packetsReceived").value_or(0);
      auto impl = s.get_string("decoderImplementation");
      if (impl && !impl->empty()) out.decoder = QString::fromStdString(*impl);
    } else if (s.type == "candidate-pair" && s.get_string("state") == "succeeded") {
      // Whole milliseconds.
      out.rttMs =
          static_cast<double>(static_cast<std::int64_t>(s.get_double("currentRoundTripTime").value_or(0) * 1000.0));
    } else if (s.type == "codec" && out.codec.isEmpty()) {
      auto mime = s.get_string("mimeType");
      if (mime && mime->rfind("video/", 0) == 0) out.codec = QString::fromStdString(mime->substr(6));
    }
  }
  return out;
}

std::optional<SessionQuality::Step> SessionQuality::sample(double rttMs, double jitterMs, double lossPercent) {
  const bool degraded = lossPercent > 2.0 || jitterMs > 50.0 || rttMs > 100.0;
  const bool good = lossPercent < 0.5 && jitterMs < 20.0 && rttMs < 50.0;
  if (degraded) {
    ++degraded_;
    good_ = 0;
    if (degraded_ < kDegradedSamplesToStep || preset_ == 0) return std::nullopt;
    degraded_ = 0;
    return Step{kPresets[static_cast<std::size_t>(--preset_)], true};
  }
  if (good) {
    ++good_;
    degraded_ = 0;
    if (good_ < kGoodSamplesToStep || preset_ >= kDefaultPreset) return std::nullopt;
    good_ = 0;
    return Step{kPresets[static_cast<std::size_t>(++preset_)], false};
  }
  degraded_ = 0;
  good_ = 0;
  return std::nullopt;
}

std::optional<QualityRequest> SessionQuality::reset() {
  if (!automatic_) return std::nullopt;
  preset_ = kDefaultPreset;
  degraded_ = 0;
  good_ = 0;
  return kPresets[kDefaultPreset];
}

double SessionQuality::lossPercent(std::int64_t lost, std::int64_t received) {
  const std::int64_t lostUp = std::max<std::int64_t>(0, lost - lost_);
  const std::int64_t receivedUp = std::max<std::int64_t>(0, received - received_);
  lost_ = lost;
  received_ = received;
  const double sum = static_cast<double>(lostUp + receivedUp);
  return sum < 1 ? 0.0 : static_cast<double>(lostUp) / sum * 100.0;
}

std::optional<QualityRequest> SessionQuality::saved(const QString& resolution, int bitrateKbps, int fps) {
  if (resolution == "Native" && bitrateKbps == 10000 && fps == 60) return std::nullopt;
  QualityRequest r{bitrateKbps, fps, 0, std::nullopt};
  for (const auto& s : kSavedResolutions) {
    if (resolution == QLatin1String(s.name)) {
      r.width = s.width;
      r.height = s.height;
    }
  }
  return r;
}

}  // namespace app
