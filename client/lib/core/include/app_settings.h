// The client's settings record and its state holder. Each field's preference key is its name;
// the device PIN is a secret of the preferences store.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace app {

class Preferences;

// The account server used when no "serverUrl" is stored (a build setting).
#ifndef VELMORA_DEFAULT_SERVER_URL
#define VELMORA_DEFAULT_SERVER_URL "https://api.velmora-remote.com"
#endif
inline constexpr const char* kDefaultServerUrl = VELMORA_DEFAULT_SERVER_URL;
// Sets the server for one run over the stored "serverUrl" (scripts/run and scripts/client read it too).
inline constexpr const char* kServerUrlEnv = "VELMORA_SERVER";
// The viewer's STUN hosts (port 19302) when no "stunHosts" is stored: none unless the build
// setting VELMORA_DEFAULT_STUN_HOSTS names some.
QStringList defaultStunHosts();

struct AppSettings {
  QString serverUrl = QString::fromUtf8(kDefaultServerUrl);
  QString videoQuality = QStringLiteral("auto");
  int bitrate = 10000;  // kbit/s
  bool useHardwareEncoding = true;
  bool useTurnServer = false;  // always false: forced on load, copy and save
  bool mouseAcceleration = true;
  bool clipboardSync = true;
  bool keepScreenAwakeWhileConnected = true;
  std::optional<QString> devicePin;
  bool alwaysOnEnabled = true;
  bool startInTrayOnLogin = true;
  bool autoLogin = false;
  QString streamResolution = QStringLiteral("Native");
  int streamFps = 60;
  QString preferredCodec = QStringLiteral("auto");  // "auto", "h264", "h265", "av1"
  bool gameStreamEnabled = true;
  std::optional<QString> gameStreamServerName;
  QString connectionMode = QStringLiteral("auto");
  // Read from the store only (the screens do not change it), so a configured list is kept.
  QStringList stunHosts = defaultStunHosts();

  // The fields the settings screen changes; an absent value keeps the old one, so a copy cannot
  // clear the PIN.
  struct Changes {
    std::optional<bool> alwaysOnEnabled;
    std::optional<int> bitrate;
    std::optional<bool> clipboardSync;
    std::optional<QString> devicePin;
    std::optional<bool> keepScreenAwakeWhileConnected;
    std::optional<QString> preferredCodec;
    std::optional<bool> startInTrayOnLogin;
    std::optional<int> streamFps;
    std::optional<QString> streamResolution;
  };
  AppSettings copyWith(const Changes& changes) const;

  bool operator==(const AppSettings&) const = default;
};

// Holds the settings (`settingsProvider`): made with the stored plain values (defaults for what
// is missing), the PIN follows from the secret store (then `loaded`); every setter publishes the
// new record and saves it (not awaited).
class SettingsNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString serverUrl READ serverUrl NOTIFY settingsChanged)
  Q_PROPERTY(bool alwaysOnEnabled READ alwaysOnEnabled WRITE setAlwaysOnEnabled NOTIFY settingsChanged)
  Q_PROPERTY(bool startInTrayOnLogin READ startInTrayOnLogin WRITE setStartInTrayOnLogin NOTIFY settingsChanged)
  Q_PROPERTY(bool clipboardSync READ clipboardSync WRITE setClipboardSync NOTIFY settingsChanged)
  Q_PROPERTY(bool keepScreenAwakeWhileConnected READ keepScreenAwakeWhileConnected WRITE
                 setKeepScreenAwakeWhileConnected NOTIFY settingsChanged)
  Q_PROPERTY(QString preferredCodec READ preferredCodec WRITE setPreferredCodec NOTIFY settingsChanged)
  Q_PROPERTY(int bitrate READ bitrate NOTIFY settingsChanged)
  Q_PROPERTY(int streamFps READ streamFps NOTIFY settingsChanged)
  Q_PROPERTY(QString streamResolution READ streamResolution NOTIFY settingsChanged)
  Q_PROPERTY(bool hasDevicePin READ hasDevicePin NOTIFY settingsChanged)
  // The home screen shows it while the eye is held.
  Q_PROPERTY(QString devicePin READ devicePinText NOTIFY settingsChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)

 public:
  explicit SettingsNotifier(Preferences& preferences);

  const AppSettings& state() const { return state_; }
  bool loaded() const { return loaded_; }

  QString serverUrl() const { return state_.serverUrl; }
  bool alwaysOnEnabled() const { return state_.alwaysOnEnabled; }
  bool startInTrayOnLogin() const { return state_.startInTrayOnLogin; }
  bool clipboardSync() const { return state_.clipboardSync; }
  bool keepScreenAwakeWhileConnected() const { return state_.keepScreenAwakeWhileConnected; }
  QString preferredCodec() const { return state_.preferredCodec; }
  int bitrate() const { return state_.bitrate; }
  int streamFps() const { return state_.streamFps; }
  QString streamResolution() const { return state_.streamResolution; }
  bool hasDevicePin() const { return state_.devicePin.has_value(); }
  QString devicePinText() const { return state_.devicePin.value_or(QString()); }

  Q_INVOKABLE void setAlwaysOnEnabled(bool value);
  Q_INVOKABLE void setStartInTrayOnLogin(bool value);
  Q_INVOKABLE void setClipboardSync(bool value);
  Q_INVOKABLE void setKeepScreenAwakeWhileConnected(bool value);
  Q_INVOKABLE void setPreferredCodec(const QString& value);
  // An empty text is "none": the old PIN stays.
  Q_INVOKABLE void setDevicePin(const QString& value);
  void setDevicePin(const std::optional<QString>& value);
  Q_INVOKABLE void setStreamQuality(int bitrate, int fps, const QString& resolution);

 signals:
  void settingsChanged();
  void loadedChanged();

 private:
  void load();
  void apply(const AppSettings::Changes& changes);
  void save();

  Preferences& preferences_;
  AppSettings state_;
  QString storedServerUrl_;  // what save() writes back, whatever this run uses
  bool loaded_ = false;
  std::vector<AppSettings::Changes> pending_;
};

}  // namespace app
