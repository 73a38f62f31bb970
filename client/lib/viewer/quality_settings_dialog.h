// The toolbar's quality settings dialog: the stream resolution presets, codec, bitrate and frame
// rate saved in the settings and sent over whichever route carries the session (GameStream when
// it takes them, else the WebRTC session's reliable input channel), and the host monitor's own
// display modes.
#pragma once

#include <QObject>
#include <QSize>
#include <QStringList>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace app {

class RemoteSessionNotifier;
class ConnectionManagerNotifier;

struct ResolutionPreset {
  QString label;
  std::optional<int> width, height;
  QString description;
};
// "Native", "4K", "1440p", "1080p", "720p", "480p".
const std::vector<ResolutionPreset>& resolutionPresets();
// A preset can be chosen when it has no height, the current height is unknown, or that height
// is at least the preset's.
bool resolutionPresetEnabled(const ResolutionPreset& preset, std::optional<int> currentHeight);
// The number after the "x" of a "WxH" label; none when the label is not two parts.
std::optional<int> heightOfResolutionLabel(const QString& label);

struct ActiveMediaDetails {
  QString transport, encoding, decoding;
  static ActiveMediaDetails fromLabels(const QString& codecLabel, const QString& encoderLabel,
                                       const QString& transportLabel);
};

// "Quality settings applied: 720p, 15 Mbps, 120 FPS", then the route's and the codec's notes.
QString qualityAppliedMessage(const QString& resolution, int bitrateKbps, int fps, bool resolutionOnReconnect,
                              bool codecChanged);

class ViewerServices;

class QualitySettingsDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The toolbar's texts.
  Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY inputsChanged)
  Q_PROPERTY(QString resolutionLabel MEMBER resolutionLabel_ NOTIFY inputsChanged)
  Q_PROPERTY(QString codecLabel MEMBER codecLabel_ NOTIFY inputsChanged)
  Q_PROPERTY(QString transportLabel MEMBER transportLabel_ NOTIFY inputsChanged)
  Q_PROPERTY(QString encoderLabel MEMBER encoderLabel_ NOTIFY inputsChanged)
  // The selections.
  Q_PROPERTY(QString selectedResolution MEMBER selectedResolution_ NOTIFY selectionChanged)
  Q_PROPERTY(QString selectedCodec MEMBER selectedCodec_ NOTIFY selectionChanged)
  Q_PROPERTY(double bitrate MEMBER bitrate_ NOTIFY selectionChanged)
  Q_PROPERTY(int fps MEMBER fps_ NOTIFY selectionChanged)
  // What the dialog shows.
  Q_PROPERTY(QString currentText READ currentText NOTIFY viewChanged)
  // {label, description, enabled} per preset.
  Q_PROPERTY(QVariantList presets READ presets NOTIFY viewChanged)
  // null while loading, else {width, height, refresh, label, current} per mode.
  Q_PROPERTY(QVariant displayModes READ displayModes NOTIFY viewChanged)
  // The route's media as it becomes known (the host names its encoder after the stream began).
  Q_PROPERTY(QString mediaTransport READ mediaTransport NOTIFY viewChanged)
  Q_PROPERTY(QString mediaEncoding READ mediaEncoding NOTIFY viewChanged)
  Q_PROPERTY(QString mediaDecoding READ mediaDecoding NOTIFY viewChanged)
  // The GameStream route takes a resolution only at its next connection: the dialog says so.
  Q_PROPERTY(bool resolutionOnNextConnect READ resolutionOnNextConnect NOTIFY viewChanged)

 public:
  explicit QualitySettingsDialogState(QObject* parent = nullptr);
  explicit QualitySettingsDialogState(ViewerServices& viewer, QObject* parent = nullptr);
  ~QualitySettingsDialogState() override;

  QString sessionId() const { return sessionId_; }
  void setSessionId(const QString& id);
  QString currentText() const;
  QVariantList presets() const;
  QVariant displayModes() const;
  QString mediaTransport() const { return media().transport; }
  QString mediaEncoding() const { return media().encoding; }
  QString mediaDecoding() const { return media().decoding; }
  bool resolutionOnNextConnect() const;

  // Shown: the saved selections, the session's last display modes, a fresh request for them and
  // the 5 s limit on waiting. Closed: no more listening.
  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  // Saves and sends the selections; returns the message bar's text.
  Q_INVOKABLE QString applySettings();
  // Asks the host monitor for that mode; returns the message bar's text.
  Q_INVOKABLE QString applyDisplayResolution(int width, int height);

 signals:
  void inputsChanged();
  void selectionChanged();
  void viewChanged();

 private:
  // The viewer's services given, else those of the engine's app scope (made by QML).
  ViewerServices& viewer();
  ViewerServices* viewer_ = nullptr;
  bool onGameStream() const;
  std::optional<int> currentHeight() const;
  ActiveMediaDetails media() const;

  QString sessionId_, resolutionLabel_, codecLabel_, transportLabel_, encoderLabel_;
  QString selectedResolution_ = QStringLiteral("Native");
  QString selectedCodec_ = QStringLiteral("auto");
  double bitrate_ = 10000;
  int fps_ = 60;
  std::shared_ptr<RemoteSessionNotifier> session_;
  std::shared_ptr<ConnectionManagerNotifier> manager_;
  struct Mode {
    int width, height, refresh;
  };
  std::optional<std::vector<Mode>> knownModes_;
  std::optional<QSize> currentSize_;
  bool modesTimedOut_ = false;
  bool shown_ = false;
  std::uint64_t modesTimer_ = 0;
  QMetaObject::Connection managerWatch_;
};

}  // namespace app
