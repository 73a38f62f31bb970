#include "app_settings.h"

#include <QMetaObject>

#include "preferences.h"

namespace app {

namespace {
constexpr const char* kDevicePinKey = "devicePin";
}

AppSettings AppSettings::copyWith(const Changes& c) const {
  AppSettings s = *this;
  if (c.alwaysOnEnabled) s.alwaysOnEnabled = *c.alwaysOnEnabled;
  if (c.bitrate) s.bitrate = *c.bitrate;
  if (c.clipboardSync) s.clipboardSync = *c.clipboardSync;
  if (c.devicePin) s.devicePin = *c.devicePin;
  if (c.keepScreenAwakeWhileConnected) s.keepScreenAwakeWhileConnected = *c.keepScreenAwakeWhileConnected;
  if (c.preferredCodec) s.preferredCodec = *c.preferredCodec;
  if (c.startInTrayOnLogin) s.startInTrayOnLogin = *c.startInTrayOnLogin;
  if (c.streamFps) s.streamFps = *c.streamFps;
  if (c.streamResolution) s.streamResolution = *c.streamResolution;
  s.useTurnServer = false;
  return s;
}

SettingsNotifier::SettingsNotifier(Preferences& preferences) : preferences_(preferences) { load(); }

#ifndef VELMORA_DEFAULT_STUN_HOSTS
#define VELMORA_DEFAULT_STUN_HOSTS ""
#endif

namespace {
// A stored list, or one text of comma-separated names (the settings file gives either).
QStringList stunHostList(const QVariant& value) {
  QStringList out;
  for (const QString& part : value.toStringList()) {
    for (const QString& name : part.split(u',')) {
      if (!name.trimmed().isEmpty()) out << name.trimmed();
    }
  }
  return out;
}
}  // namespace

QStringList defaultStunHosts() { return stunHostList(QString::fromUtf8(VELMORA_DEFAULT_STUN_HOSTS)); }

void SettingsNotifier::load() {
  const Preferences& p = preferences_;
  AppSettings s;
  auto text = [&](const char* key, QString& field) {
    if (auto v = p.string(QLatin1String(key))) field = *v;
  };
  auto flag = [&](const char* key, bool& field) {
    if (auto v = p.boolean(QLatin1String(key))) field = *v;
  };
  auto number = [&](const char* key, int& field) {
    if (auto v = p.integer(QLatin1String(key))) field = static_cast<int>(*v);
  };
  text("serverUrl", s.serverUrl);
  storedServerUrl_ = s.serverUrl;
  // VELMORA_SERVER points this run at another server; the stored setting is kept as it is.
  if (QString run = qEnvironmentVariable(kServerUrlEnv).trimmed(); !run.isEmpty()) s.serverUrl = run;
  text("videoQuality", s.videoQuality);
  number("bitrate", s.bitrate);
  flag("useHardwareEncoding", s.useHardwareEncoding);
  flag("mouseAcceleration", s.mouseAcceleration);
  flag("clipboardSync", s.clipboardSync);
  flag("keepScreenAwakeWhileConnected", s.keepScreenAwakeWhileConnected);
  flag("alwaysOnEnabled", s.alwaysOnEnabled);
  flag("startInTrayOnLogin", s.startInTrayOnLogin);
  flag("autoLogin", s.autoLogin);
  text("streamResolution", s.streamResolution);
  number("streamFps", s.streamFps);
  text("preferredCodec", s.preferredCodec);
  flag("gameStreamEnabled", s.gameStreamEnabled);
  if (auto v = p.string(QStringLiteral("gameStreamServerName"))) s.gameStreamServerName = *v;
  text("connectionMode", s.connectionMode);
  if (p.contains(QStringLiteral("stunHosts"))) s.stunHosts = stunHostList(p.value(QStringLiteral("stunHosts")));
  s.useTurnServer = false;  // whatever is stored

  // Plain values are there at once, so that the first request already goes to the stored
  // server; the PIN, a secret, follows when the secret store answers.
  state_ = s;
  preferences_.readSecret(QLatin1String(kDevicePinKey), [this](std::optional<QString> pin) {
    bool pinChanged = false;
    for (const AppSettings::Changes& c : pending_) pinChanged = pinChanged || c.devicePin.has_value();
    if (!pinChanged) state_.devicePin = pin;
    const bool changed = !pending_.empty();
    pending_.clear();
    loaded_ = true;
    emit settingsChanged();
    emit loadedChanged();
    // A stored useTurnServer of true is written back as false.
    if (changed || preferences_.boolean(QStringLiteral("useTurnServer")).value_or(false)) save();
  });
}

void SettingsNotifier::apply(const AppSettings::Changes& changes) {
  state_ = state_.copyWith(changes);
  emit settingsChanged();
  if (!loaded_) {
    pending_.push_back(changes);  // saved once the stored PIN is in
    return;
  }
  save();
}

void SettingsNotifier::save() {
  Preferences& p = preferences_;
  const AppSettings& s = state_;
  p.setValue(QStringLiteral("serverUrl"), storedServerUrl_);
  p.setValue(QStringLiteral("videoQuality"), s.videoQuality);
  p.setValue(QStringLiteral("bitrate"), s.bitrate);
  p.setValue(QStringLiteral("useHardwareEncoding"), s.useHardwareEncoding);
  p.setValue(QStringLiteral("useTurnServer"), false);
  p.setValue(QStringLiteral("mouseAcceleration"), s.mouseAcceleration);
  p.setValue(QStringLiteral("clipboardSync"), s.clipboardSync);
  p.setValue(QStringLiteral("keepScreenAwakeWhileConnected"), s.keepScreenAwakeWhileConnected);
  p.setValue(QStringLiteral("alwaysOnEnabled"), s.alwaysOnEnabled);
  p.setValue(QStringLiteral("startInTrayOnLogin"), s.startInTrayOnLogin);
  p.setValue(QStringLiteral("autoLogin"), s.autoLogin);
  p.setValue(QStringLiteral("streamResolution"), s.streamResolution);
  p.setValue(QStringLiteral("streamFps"), s.streamFps);
  p.setValue(QStringLiteral("preferredCodec"), s.preferredCodec);
  p.setValue(QStringLiteral("gameStreamEnabled"), s.gameStreamEnabled);
  if (s.gameStreamServerName)
    p.setValue(QStringLiteral("gameStreamServerName"), *s.gameStreamServerName);
  else
    p.remove(QStringLiteral("gameStreamServerName"));
  p.setValue(QStringLiteral("connectionMode"), s.connectionMode);
  p.sync();
  if (s.devicePin)
    p.writeSecret(QLatin1String(kDevicePinKey), *s.devicePin);
  else
    p.removeSecret(QLatin1String(kDevicePinKey));
}

void SettingsNotifier::setAlwaysOnEnabled(bool value) { apply({.alwaysOnEnabled = value}); }
void SettingsNotifier::setStartInTrayOnLogin(bool value) { apply({.startInTrayOnLogin = value}); }
void SettingsNotifier::setClipboardSync(bool value) { apply({.clipboardSync = value}); }
void SettingsNotifier::setKeepScreenAwakeWhileConnected(bool value) { apply({.keepScreenAwakeWhileConnected = value}); }
void SettingsNotifier::setPreferredCodec(const QString& value) { apply({.preferredCodec = value}); }
void SettingsNotifier::setDevicePin(const QString& value) {
  setDevicePin(value.isEmpty() ? std::nullopt : std::optional<QString>(value));
}
void SettingsNotifier::setDevicePin(const std::optional<QString>& value) { apply({.devicePin = value}); }
void SettingsNotifier::setStreamQuality(int bitrate, int fps, const QString& resolution) {
  apply({.bitrate = bitrate, .streamFps = fps, .streamResolution = resolution});
}

}  // namespace app
