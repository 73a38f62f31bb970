#include "settings_screen_model.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QQmlEngine>
#include <QVariantMap>

#include <dlfcn.h>

#include "app_root.h"
#include "update_service.h"

namespace app {

const std::vector<CodecOption>& codecOptions() {
  static const std::vector<CodecOption> options{
      {"auto", "Auto (H.264)", "Safest — hardware-decoded everywhere"},
      {"h264", "H.264", "Universal compatibility"},
      {"h265", "H.265 (HEVC)", "Better quality/bitrate — needs HEVC decode on this device"},
      {"av1", "AV1", "Best compression — needs AV1 decode on this device"},
  };
  return options;
}

int codecIndex(const QString& preferredCodec) {
  const auto& options = codecOptions();
  for (std::size_t i = 0; i < options.size(); ++i)
    if (preferredCodec == QLatin1String(options[i].value)) return static_cast<int>(i);
  return -1;
}

QString codecSubtitle(const QString& preferredCodec) {
  int i = codecIndex(preferredCodec);
  return QString::fromUtf8(codecOptions()[i < 0 ? 0 : static_cast<std::size_t>(i)].label) +
         QStringLiteral(" · applies on next connect");
}

QString buildStamp(const QString& path) {
  QFileInfo info(path);
  if (path.isEmpty() || !info.exists()) return QStringLiteral("unknown");
  return info.lastModified().toLocalTime().toString(QStringLiteral("MM-dd HH:mm"));
}

QString versionText(const std::optional<QString>& version, const std::optional<QString>& build, bool reading,
                    const QString& appLibrary, const QString& hostProgram) {
  QString a;
  if (reading)
    a = QStringLiteral("Reading installed version...");
  else if (!version || version->isEmpty())
    a = QStringLiteral("Version unavailable");
  else
    a = *version + " (build " + build.value_or(QStringLiteral("0")) + ")";
  return a + "  ·  App build " + buildStamp(appLibrary) + "  ·  Host build " + buildStamp(hostProgram);
}

SettingsScreenModel::SettingsScreenModel(UpdateService* updates, QObject* parent)
    : QObject(parent), updates_(updates) {}

QString SettingsScreenModel::appLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&codecOptions), &info) == 0 || !info.dli_fname) return {};
  return QString::fromLocal8Bit(info.dli_fname);
}

QVariantList SettingsScreenModel::codecs() const {
  QVariantList out;
  for (const CodecOption& o : codecOptions())
    out.append(QVariantMap{
        {"value", o.value}, {"label", QString::fromUtf8(o.label)}, {"description", QString::fromUtf8(o.description)}});
  return out;
}

QString SettingsScreenModel::version() const {
  const QString v = QCoreApplication::applicationVersion();
  std::optional<QString> version, build;
  if (!v.isEmpty()) {
    // "1.2.3+45": the installed version and its build number.
    version = v.section('+', 0, 0);
    build = v.contains('+') ? v.section('+', 1) : QStringLiteral("0");
  }
  return versionText(version, build, false, appLibraryPath(),
                     QCoreApplication::applicationDirPath() + QStringLiteral("/velmora-host"));
}

void SettingsScreenModel::downloadAndInstallUpdate() {
  if (updating_) return;
  runUpdate();
}

Future<void> SettingsScreenModel::runUpdate() {
  updating_ = true;
  emit updatingChanged();
  UpdateService& updates = updates_ != nullptr ? *updates_ : AppScope::rootOf(qmlEngine(this)).updates();
  auto update = gate_.guard(updates.downloadAndInstallUpdate(gate_.bind([this](const QString& s) {
    status_ = s;
    emit updatingChanged();
  })));
  const std::optional<base::Status> updated = co_await update;
  if (!updated) co_return;
  if (!updated->ok()) emit updateFailed(QStringLiteral("Update failed: ") + QString::fromStdString(updated->error()));
  updating_ = false;
  emit updatingChanged();
}

}  // namespace app
