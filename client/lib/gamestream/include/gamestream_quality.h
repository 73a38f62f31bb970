// Quality adaptation of a GameStream session: a window of reception and decoding figures each
// second derates or raises the bitrate and frame rate and, with quality protocol 2, the output
// resolution. Pure state over instants (monotonic ms) the caller passes; the session sends.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "gamestream_session.h"

namespace app {

// Averages in milliseconds over one window's decoder telemetry.
struct GameStreamVideoLatencySnapshot {
  std::int64_t records = 0;
  double queueMs = 0, decodeMs = 0, nativeTotalMs = 0, completionDispatchMs = 0, roundTripMs = 0, texturePullMs = 0;
  std::int64_t lateOutputDrops = 0;  // since the last snapshot
  bool operator==(const GameStreamVideoLatencySnapshot&) const = default;
};

// Running sums, not per-frame lists: one record per decoder submit.
class GameStreamVideoLatencyWindow {
 public:
  void record(const GameStreamVideoTelemetry& t);
  GameStreamVideoLatencySnapshot snapshotAndReset();
  void reset() { *this = {}; }

 private:
  std::int64_t records_ = 0, queueUs_ = 0, decodeUs_ = 0, nativeTotalUs_ = 0, dispatchUs_ = 0, roundTripUs_ = 0;
  std::int64_t texturePullUs_ = 0, texturePulls_ = 0;
  std::int64_t lateDropsBaseline_ = 0, lateDropsLatest_ = 0;
  bool recordedThisSession_ = false;
};

struct GsAdaptiveResolutionDecision {
  int width = 0;
  int height = 0;
  bool congestion = false;
  bool operator==(const GsAdaptiveResolutionDecision&) const = default;
};

class GameStreamAdaptiveResolutionController {
 public:
  GameStreamAdaptiveResolutionController(bool enabled, int sessionWidth, int sessionHeight);
  bool enabled() const { return enabled_; }
  int currentHeight() const { return current_; }
  std::optional<int> pendingHeight() const { return pending_; }

  GsAdaptiveResolutionDecision dimensionsForHeight(int height, bool congestion) const;
  std::optional<GsAdaptiveResolutionDecision> observe(bool congested, std::int64_t nowMs);
  void commitHeight(int height, std::int64_t nowMs);
  void rejectPending(int height, std::int64_t nowMs);
  std::optional<GsAdaptiveResolutionDecision> requestUserHeight(int height, std::int64_t nowMs);
  std::vector<int> levels() const;

 private:
  GsAdaptiveResolutionDecision begin(int height, bool congestion, std::int64_t nowMs);
  void expirePending(std::int64_t nowMs);

  bool enabled_;
  int sessionWidth_, sessionHeight_;
  int target_, current_;
  std::optional<int> pending_;
  std::optional<std::int64_t> pendingSince_, lastChange_, cleanStart_;
  int congestedWindows_ = 0;
};

// 19 bytes: type 8, sequence, version 2, flags 1, bitrate, fps, width, height (little-endian).
// A value outside its range is refused, with the rule it breaks.
base::Result<QByteArray> encodeGameStreamQualityV2Request(std::int64_t bitrateKbps, std::int64_t fps,
                                                          std::int64_t width, std::int64_t height,
                                                          std::int64_t sequence);

// One second's figures.
struct GsQualityWindow {
  std::int64_t packetsReceived = 0, packetsLost = 0, incompleteFrames = 0, backpressureEvents = 0,
               presentationSkips = 0, framesReceived = 0;
};

// What a window asks of the session: quality requests (bitrate, fps, decision) and log lines.
struct GsQualityRequest {
  int bitrateKbps = 0;
  int fps = 0;
  std::optional<GsAdaptiveResolutionDecision> decision;
};

class GameStreamQualityAdaptation {
 public:
  void start(int bitrateKbps, int ceilingKbps, int fps);
  // The user's explicit change resets adaptation.
  void userChange(int bitrateKbps, int fps, std::int64_t nowMs);
  // Bitrate, then frame rate; the resolution step is the session's (it owns the controller).
  std::vector<GsQualityRequest> tick(const GsQualityWindow& w, std::int64_t nowMs, std::vector<QString>* log);
  bool congested(const GsQualityWindow& w) const;
  int currentBitrate() const { return bitrate_; }
  int ceilingBitrate() const { return ceiling_; }
  int currentFps() const { return fps_; }
  int targetFps() const { return targetFps_; }
  std::optional<int> fpsCeiling() const { return fpsCeiling_; }
  int consecutiveBackpressureWindows() const { return backpressureWindows_; }

 private:
  int bitrate_ = 0, ceiling_ = 0, fps_ = 0, targetFps_ = 0;
  std::optional<int> fpsCeiling_;
  std::optional<std::int64_t> lastBitrateChange_, bitrateCleanStart_, lastFpsChange_, fpsCleanStart_;
  int backpressureWindows_ = 0;
};

}  // namespace app
