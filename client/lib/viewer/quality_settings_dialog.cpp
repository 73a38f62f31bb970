#include "quality_settings_dialog.h"

#include <QRegularExpression>
#include <QVariantMap>

#include <QQmlEngine>

#include "app_scope.h"
#include "app_log.h"
#include "app_settings.h"
#include "clock.h"
#include "connection_manager.h"
#include "remote_session_service.h"
#include "viewer_services.h"

namespace app {

namespace {
constexpr std::int64_t kModesWaitMs = 5000;
// The codec words of a label, as whole words.
const char* const kCodecWords = R"((H\.264|H264|H\.265|H265|HEVC|AV1|VP8|VP9))";

QString normalisedCodec(const QString& word) {
  QString upper = word.toUpper();
  if (upper == QLatin1String("H.264")) return QStringLiteral("H264");
  if (upper == QLatin1String("H.265") || upper == QLatin1String("HEVC")) return QStringLiteral("H265");
  return upper;
}

QString withHardwareTag(const QString& encoder) {
  QString lower = encoder.toLower();
  auto any = [&lower](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (lower.contains(QLatin1String(w))) return true;
    return false;
  };
  if (any({"nvidia", "nvenc", "intel", "quick sync", "qsv", "amd", "radeon", "amf", "hardware"}))
    return encoder + QStringLiteral(" (HW)");
  if (any({"software", "x264", "x265", "openh264", "libvpx", "svt-av1", "aom"}))
    return encoder + QStringLiteral(" (SW)");
  return encoder;
}
}  // namespace

const std::vector<ResolutionPreset>& resolutionPresets() {
  static const std::vector<ResolutionPreset> presets{
      {"Native", std::nullopt, std::nullopt, "Host native resolution"},
      {"4K", 3840, 2160, "3840 x 2160"},
      {"1440p", 2560, 1440, "2560 x 1440"},
      {"1080p", 1920, 1080, "1920 x 1080"},
      {"720p", 1280, 720, "1280 x 720"},
      {"480p", 854, 480, "854 x 480"},
  };
  return presets;
}

bool resolutionPresetEnabled(const ResolutionPreset& preset, std::optional<int> currentHeight) {
  return !preset.height || !currentHeight || *currentHeight >= *preset.height;
}

std::optional<int> heightOfResolutionLabel(const QString& label) {
  QStringList parts = label.split(QLatin1Char('x'));
  if (parts.size() != 2) return std::nullopt;
  bool ok = false;
  int h = parts[1].trimmed().toInt(&ok);
  return ok ? std::optional<int>(h) : std::nullopt;
}

ActiveMediaDetails ActiveMediaDetails::fromLabels(const QString& codecLabelIn, const QString& encoderLabel,
                                                  const QString& transportLabel) {
  QString codecLabel = codecLabelIn.isEmpty() ? QStringLiteral("Unknown codec") : codecLabelIn;
  static const QRegularExpression word(QStringLiteral("\\b") + QLatin1String(kCodecWords) + QStringLiteral("\\b"),
                                       QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression leading(
      QStringLiteral("^") + QLatin1String(kCodecWords) + QStringLiteral("\\b(\\s*[·/|:>\\-]+\\s*)*"),
      QRegularExpression::CaseInsensitiveOption);
  QRegularExpressionMatch m = word.match(codecLabel);
  QString codec = m.hasMatch() ? normalisedCodec(m.captured(1)) : QStringLiteral("Unknown codec");

  QString decoder = codecLabel.trimmed();
  decoder.remove(leading);
  decoder = decoder.trimmed();
  if (decoder.compare(codec, Qt::CaseInsensitive) == 0) decoder.clear();

  ActiveMediaDetails d;
  QString encoder = encoderLabel.trimmed();
  d.encoding = encoder.isEmpty() ? codec + QStringLiteral(" · detecting host encoder...")
                                 : codec + QStringLiteral(" · ") + withHardwareTag(encoderLabel);
  d.decoding = decoder.isEmpty() ? codec + QStringLiteral(" · detecting local decoder...")
                                 : codec + QStringLiteral(" · ") + decoder;
  d.transport = transportLabel.isEmpty() ? QStringLiteral("Detecting...") : transportLabel;
  return d;
}

QString qualityAppliedMessage(const QString& resolution, int bitrateKbps, int fps, bool resolutionOnReconnect,
                              bool codecChanged) {
  QString text = QStringLiteral("Quality settings applied: ") + resolution + QStringLiteral(", ") +
                 QString::number(bitrateKbps / 1000.0, 'f', 0) + QStringLiteral(" Mbps, ") + QString::number(fps) +
                 QStringLiteral(" FPS");
  if (resolutionOnReconnect) text += QStringLiteral(" (resolution on next reconnect)");
  if (codecChanged) text += QStringLiteral(" · codec on next connect");
  return text;
}

// What is shown follows the labels it is given, as it follows the connection's state.
QualitySettingsDialogState::QualitySettingsDialogState(QObject* parent) : QObject(parent) {
  QObject::connect(this, &QualitySettingsDialogState::inputsChanged, this, &QualitySettingsDialogState::viewChanged);
}

QualitySettingsDialogState::QualitySettingsDialogState(ViewerServices& viewer, QObject* parent)
    : QualitySettingsDialogState(parent) {
  viewer_ = &viewer;
}

ViewerServices& QualitySettingsDialogState::viewer() {
  if (viewer_ == nullptr) viewer_ = &AppScope::part(qmlEngine(this), &AppScope::viewer);
  return *viewer_;
}

QualitySettingsDialogState::~QualitySettingsDialogState() { close(); }

void QualitySettingsDialogState::setSessionId(const QString& id) {
  if (id == sessionId_) return;
  sessionId_ = id;
  emit inputsChanged();
}

bool QualitySettingsDialogState::onGameStream() const {
  return manager_ && manager_->state().mode == ConnectionMode::gameStreamDirect;
}

void QualitySettingsDialogState::open() {
  close();
  auto& sessions = viewer().sessions();
  session_ = sessions.find(sessionId_);
  manager_ = sessions.connectionManager();
  const AppSettings& saved = viewer().core().settings().state();
  selectedResolution_ = saved.streamResolution;
  selectedCodec_ = saved.preferredCodec;
  bitrate_ = saved.bitrate;
  fps_ = saved.streamFps;
  knownModes_.reset();
  currentSize_.reset();
  modesTimedOut_ = false;
  shown_ = true;
  if (session_) {
    if (!session_->input().hostDisplayModes().empty()) {
      knownModes_.emplace();
      for (const HostDisplayMode& m : session_->input().hostDisplayModes())
        knownModes_->push_back({m.width, m.height, m.refresh});
    }
    currentSize_ = session_->input().hostDisplaySize();
    QObject::disconnect(session_.get(), &RemoteSessionNotifier::displayModesChanged, this, nullptr);
    QObject::connect(session_.get(), &RemoteSessionNotifier::displayModesChanged, this,
                     [this](const std::vector<HostDisplayMode>& modes, std::optional<QSize> current) {
                       if (!shown_) return;
                       knownModes_.emplace();
                       for (const HostDisplayMode& m : modes) knownModes_->push_back({m.width, m.height, m.refresh});
                       currentSize_ = current;
                       emit viewChanged();
                     });
  }
  if (manager_)
    managerWatch_ = QObject::connect(manager_.get(), &ConnectionManagerNotifier::stateChanged, this,
                                     &QualitySettingsDialogState::viewChanged);
  if (!(manager_ && manager_->requestHostDisplayModes()) && session_) session_->input().requestDisplayModes();
  modesTimer_ = viewer().clock().callLater(kModesWaitMs, this, [this] {
    modesTimer_ = 0;
    if (shown_ && displayModes().isNull()) {
      modesTimedOut_ = true;
      emit viewChanged();
    }
  });
  emit selectionChanged();
  emit inputsChanged();
  emit viewChanged();
}

void QualitySettingsDialogState::close() {
  if (!shown_) return;
  shown_ = false;
  viewer().clock().cancel(modesTimer_);
  modesTimer_ = 0;
  QObject::disconnect(managerWatch_);
  if (session_) QObject::disconnect(session_.get(), &RemoteSessionNotifier::displayModesChanged, this, nullptr);
}

bool QualitySettingsDialogState::resolutionOnNextConnect() const {
  return onGameStream() && !manager_->gameStreamDynamicResolutionSupported();
}

std::optional<int> QualitySettingsDialogState::currentHeight() const {
  if (onGameStream()) {
    const auto& current = manager_->state().gameStreamCurrentDisplay;
    return current ? std::optional<int>(current->height) : std::nullopt;
  }
  if (currentSize_) return currentSize_->height();
  return heightOfResolutionLabel(resolutionLabel_);
}

QString QualitySettingsDialogState::currentText() const {
  QString text = resolutionLabel_;
  if (onGameStream() && manager_->state().gameStreamVideoDimensions) {
    auto [w, h] = *manager_->state().gameStreamVideoDimensions;
    text = QString::number(w) + QLatin1Char('x') + QString::number(h);
  }
  return QStringLiteral("Current: ") + (text.isEmpty() ? QStringLiteral("Unknown") : text);
}

QVariantList QualitySettingsDialogState::presets() const {
  QVariantList out;
  std::optional<int> height = currentHeight();
  for (const ResolutionPreset& p : resolutionPresets()) {
    out.push_back(QVariantMap{{"label", p.label},
                              {"description", p.height ? p.description : QString()},
                              {"enabled", resolutionPresetEnabled(p, height)}});
  }
  return out;
}

QVariant QualitySettingsDialogState::displayModes() const {
  std::optional<std::vector<Mode>> modes;
  std::optional<QSize> current;
  if (onGameStream()) {
    const ConnectionState& s = manager_->state();
    if (s.gameStreamDisplayModes) {
      modes.emplace();
      for (const GsHostDisplayMode& m : *s.gameStreamDisplayModes) modes->push_back({m.width, m.height, m.refresh});
    }
    if (s.gameStreamCurrentDisplay)
      current = QSize(s.gameStreamCurrentDisplay->width, s.gameStreamCurrentDisplay->height);
  } else {
    modes = knownModes_;
    current = currentSize_;
  }
  if (!modes && modesTimedOut_) modes.emplace();
  if (!modes) return QVariant();
  QVariantList out;
  for (const Mode& m : *modes) {
    out.push_back(QVariantMap{
        {"width", m.width},
        {"height", m.height},
        {"refresh", m.refresh},
        {"label", QString::number(m.width) + QStringLiteral(" x ") + QString::number(m.height)},
        {"refreshText", m.refresh < 1 ? QStringLiteral(" ") : QString::number(m.refresh) + QStringLiteral(" Hz")},
        {"current", current && current->width() == m.width && current->height() == m.height},
    });
  }
  return out;
}

ActiveMediaDetails QualitySettingsDialogState::media() const {
  QString codec = codecLabel_;
  QString encoder = encoderLabel_;
  if (manager_ && manager_->state().gameStreamMedia) {
    codec = manager_->state().gameStreamMedia->label();
    if (!manager_->state().gameStreamMedia->encoderName.isEmpty())
      encoder = manager_->state().gameStreamMedia->encoderName;
    else if (manager_->state().gameStreamMedia->encoderUnreported)
      encoder = QStringLiteral("not named by the host");
  }
  return ActiveMediaDetails::fromLabels(codec, encoder, transportLabel_);
}

QString QualitySettingsDialogState::applySettings() {
  auto& settings = viewer().core().settings();
  int bitrate = static_cast<int>(bitrate_);
  settings.setStreamQuality(bitrate, fps_, selectedResolution_);
  bool codecChanged = selectedCodec_ != settings.state().preferredCodec;
  if (codecChanged) settings.setPreferredCodec(selectedCodec_);
  const ResolutionPreset* preset = &resolutionPresets().front();
  for (const ResolutionPreset& p : resolutionPresets())
    if (p.label == selectedResolution_) preset = &p;
  if (session_) session_->setAdaptiveQuality();
  bool dynamic = manager_ && manager_->gameStreamDynamicResolutionSupported();
  bool gameStreamTook = manager_ && manager_->setGameStreamQuality(bitrate, fps_, preset->height.value_or(0));
  if (!gameStreamTook && session_)
    session_->sendQualitySettings(bitrate, fps_, preset->height.value_or(0), preset->width);
  close();
  QString applied = qualityAppliedMessage(selectedResolution_, bitrate, fps_, gameStreamTook && !dynamic, codecChanged);
  logs::info(QStringLiteral("QualitySettings"), applied);
  return applied;
}

QString QualitySettingsDialogState::applyDisplayResolution(int width, int height) {
  if (!(manager_ && manager_->setGameStreamHostDisplayResolution(width, height)) && session_)
    session_->input().setHostDisplayResolution(width, height);
  currentSize_ = QSize(width, height);
  emit viewChanged();
  return QStringLiteral("Changing host display to ") + QString::number(width) + QStringLiteral(" x ") +
         QString::number(height) + QStringLiteral("...");
}

}  // namespace app
