// The viewer session's statistics and automatic quality, without the session: what one WebRTC
// statistics report says of the received video, the loss between two samples, and the steps of
// the quality presets that runs of degraded or good samples take. The session sends what it is
// told to send.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "rtc/stats.h"

namespace app {

// What a report says of the received video (zeros and empty texts for what it lacks).
struct StatsSample {
  int width = 0, height = 0;
  double jitterMs = 0, rttMs = 0;
  std::int64_t packetsLost = 0, packetsReceived = 0;
  QString decoder, codec;
};
StatsSample readStatsReport(const rtc::StatsReport& report);

// A quality for the host (height 0: the host's own; no width: from the height).
struct QualityRequest {
  int bitrateKbps = 0, fps = 0, height = 0;
  std::optional<int> width;
};

class SessionQuality {
 public:
  static constexpr int kDefaultPreset = 4;

  // A preset step: the request to send and whether it went down.
  struct Step {
    QualityRequest request;
    bool down = false;
  };

  bool automatic() const { return automatic_; }
  int preset() const { return preset_; }

  // The step this sample completes, if any: five degraded samples in a row step down, ten good
  // ones step up, never above the default preset; a sample neither good nor degraded breaks a run.
  std::optional<Step> sample(double rttMs, double jitterMs, double lossPercent);
  // A fresh connection starts at the default preset again, while quality is automatic.
  std::optional<QualityRequest> reset();
  // For the session's life.
  void stopAutomatic() { automatic_ = false; }

  // Packets lost of those lost and received since the last sample, in percent.
  double lossPercent(std::int64_t lost, std::int64_t received);
  // A new transport counts its packets from zero.
  void restartLossCount() { lost_ = received_ = 0; }

  // The user's saved quality, none when the settings are the defaults (Native, 10,000 kbps, 60 fps).
  static std::optional<QualityRequest> saved(const QString& resolution, int bitrateKbps, int fps);

 private:
  bool automatic_ = true;
  int preset_ = kDefaultPreset;
  int degraded_ = 0, good_ = 0;
  std::int64_t lost_ = 0, received_ = 0;
};

}  // namespace app
