// The session's statistics sample (once a second while connected), its display texts and the
// automatic quality steps; quality requests go to the host on the reliable input channel.
#include <algorithm>

#include "messages/streaming.h"
#include "async_task.h"
#include "remote_session_service.h"
#include "viewer_context.h"
#include "app_log.h"

namespace app {

namespace {
constexpr const char* kRemoteSessionStatsTag = "RemoteSession";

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
  auto asked = peer->getStats();
  const rtc::StatsReport report = co_await asked;
  if (!gate_.isCurrent(g) || mainPeer_ != peer) co_return;
  const StatsSample sample = readStatsReport(report);
  QString resolution;
  if (sample.width >= 1 && sample.height >= 1) {
    resolution = QString("%1x%2").arg(sample.width).arg(sample.height);
    input_.setRemoteVideoSize(sample.width, sample.height);
  }
  const double lossPercent = quality_.lossPercent(sample.packetsLost, sample.packetsReceived);
  if (quality_.automatic()) adjustQualityBasedOnStats(sample.rttMs, sample.jitterMs, lossPercent);
  state_.stats =
      SessionStats{resolution, composeCodecLabel(sample.codec, sample.decoder), input_.hostStats().encoderName};
  emit stateChanged();
}

void RemoteSessionNotifier::adjustQualityBasedOnStats(double rttMs, double jitterMs, double lossPercent) {
  const auto step = quality_.sample(rttMs, jitterMs, lossPercent);
  if (!step) return;
  sendQualitySettings(step->request.bitrateKbps, step->request.fps, step->request.height);
  logs::info(kRemoteSessionStatsTag, QString(step->down ? "Network degraded, reducing quality to preset %1"
                                                        : "Network improved, increasing quality to preset %1")
                                         .arg(quality_.preset()));
}

void RemoteSessionNotifier::sendQualitySettings(int bitrateKbps, int fps, int height, std::optional<int> width) {
  logs::info(kRemoteSessionStatsTag, QString("Sending quality settings: %1x%2, %3kbps, %4fps")
                                         .arg(width ? QString::number(*width) : QString("native"))
                                         .arg(height)
                                         .arg(bitrateKbps)
                                         .arg(fps));
  const auto& reliable = input_.reliable();
  if (!reliable) {
    logs::warning(kRemoteSessionStatsTag, "Input channel is null - cannot send quality settings");
    return;
  }
  if (!reliable->isOpen()) {
    auto st = rtc::to_string(reliable->state());
    logs::warning(kRemoteSessionStatsTag,
                  "Input channel not open: " + QString::fromUtf8(st.data(), static_cast<qsizetype>(st.size())));
    return;
  }
  streaming::input::Quality q{width, height, bitrateKbps, fps};
  if (base::Status sent = reliable->sendText(QString::fromStdString(streaming::encode_input_event(q))); sent.ok())
    logs::info(kRemoteSessionStatsTag, "Quality settings sent successfully");
  else
    logs::warning(kRemoteSessionStatsTag, "Failed to send quality settings: " + errText(sent.err()));
}

void RemoteSessionNotifier::setAdaptiveQuality() {
  quality_.stopAutomatic();
  logs::info(kRemoteSessionStatsTag, "Adaptive quality disabled");
}

void RemoteSessionNotifier::resetAdaptiveQualityIfAuto() {
  const auto preset = quality_.reset();
  if (!preset) return;
  sendQualitySettings(preset->bitrateKbps, preset->fps, preset->height);
  logs::info(kRemoteSessionStatsTag, "Adaptive quality reset to preset 4 (fresh connection)");
}

void RemoteSessionNotifier::applySavedQuality() {
  ViewerSettings s = context_.currentSettings();
  const auto saved = SessionQuality::saved(s.streamResolution, s.bitrate, s.streamFps);
  if (!saved) return;
  setAdaptiveQuality();
  sendQualitySettings(saved->bitrateKbps, saved->fps, saved->height, saved->width);
  logs::info(
      kRemoteSessionStatsTag,
      QString("Applied saved quality: %1, %2kbps, %3fps").arg(s.streamResolution).arg(s.bitrate).arg(s.streamFps));
}

}  // namespace app
