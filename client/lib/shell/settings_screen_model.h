// What the settings screen shows beside the settings themselves: the codec choices, the version
// line, and the update button's run with its status and failure texts.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

#include "async_task.h"
#include "session_lifecycle.h"

namespace app {

class UpdateService;

struct CodecOption {
  const char* value;
  const char* label;
  const char* description;
};
// In the order the picker lists them.
const std::vector<CodecOption>& codecOptions();

// The tile's subtitle: the option's label ("auto"'s when none matches) + " · applies on next connect".
QString codecSubtitle(const QString& preferredCodec);
// The picker's selected row, or -1 when the stored value is none of the options.
int codecIndex(const QString& preferredCodec);

// "MM-dd HH:mm" of a file's last change in local time, or "unknown".
QString buildStamp(const QString& path);
// version + " (build " + number + ")" (or its waiting and missing forms), then the app's and the
// host's build stamps.
QString versionText(const std::optional<QString>& version, const std::optional<QString>& build, bool reading,
                    const QString& appLibrary, const QString& hostProgram);

class SettingsScreenModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList codecs READ codecs CONSTANT)
  Q_PROPERTY(QString versionText READ version NOTIFY versionChanged)
  Q_PROPERTY(bool updating READ updating NOTIFY updatingChanged)
  Q_PROPERTY(QString updateStatus READ updateStatus NOTIFY updatingChanged)

 public:
  // `updates` null: the update service of the app scope of the engine that made this model.
  explicit SettingsScreenModel(UpdateService* updates = nullptr, QObject* parent = nullptr);

  QVariantList codecs() const;
  QString version() const;
  bool updating() const { return updating_; }
  QString updateStatus() const { return status_; }
  Q_INVOKABLE QString codecSubtitleFor(const QString& preferredCodec) const { return codecSubtitle(preferredCodec); }
  Q_INVOKABLE int codecIndexFor(const QString& preferredCodec) const { return codecIndex(preferredCodec); }

  // Runs the update request once; a failure comes as updateFailed("Update failed: " + text).
  Q_INVOKABLE void downloadAndInstallUpdate();

  // The library file the app's code was loaded from.
  static QString appLibraryPath();

 signals:
  void versionChanged();
  void updatingChanged();
  void updateFailed(const QString& message);

 private:
  Future<void> runUpdate();
  UpdateService* updates_;
  bool updating_ = false;
  QString status_;
  SessionLifecycleGate gate_;  // its destructor closes it, first of the members
};

}  // namespace app
