#include "file_browser.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QWindow>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include "app_scope.h"
#include "file_services.h"
#include "viewer_services.h"
#include "app_log.h"
#include "remote_session_service.h"
#include "session_lifecycle.h"
#include "async_task.h"

namespace app {

namespace {

constexpr const char* kFileBrowserTag = "FileBrowser";

const QRegularExpression& driveStart() {
  static const QRegularExpression re("^[A-Za-z]:");
  return re;
}

QStringList nonEmpty(QStringList items) {
  items.removeAll(QString());
  return items;
}

}  // namespace

bool canNavigateUpRemotePath(const QString& path) { return !path.isEmpty() && path != "/"; }

std::optional<QString> parentRemoteFileBrowserPath(const QString& path) {
  if (!canNavigateUpRemotePath(path)) return std::nullopt;
  if (!driveStart().match(path).hasMatch() && !path.contains('\\')) {
    QStringList parts = nonEmpty(path.split('/'));
    if (!parts.isEmpty()) parts.removeLast();
    return parts.isEmpty() ? QString("/") : "/" + parts.join('/');
  }
  static const QRegularExpression bareDrive("^[A-Za-z]:\\\\?$");
  if (bareDrive.match(path).hasMatch()) return QString();
  QStringList parts = nonEmpty(path.split('\\'));
  if (parts.isEmpty()) return QString();
  parts.removeLast();
  if (parts.isEmpty()) return QString();
  if (parts.size() == 1) return parts[0] + "\\";
  return parts.join('\\');
}

bool isValidRemoteFileBrowserPath(const QString& path) {
  if (path.isEmpty() || path == "/") return true;
  static const QRegularExpression drive("^[A-Za-z]:[\\\\/]");
  if (drive.match(path).hasMatch()) return true;
  return path.startsWith("\\\\") || path.startsWith('/');
}

QString formatFileSize(double bytes) {
  if (bytes < 1024) return QString::number(static_cast<qint64>(bytes)) + " B";
  if (bytes < 1048576) return QString::number(bytes / 1024, 'f', 1) + " KB";
  if (bytes >= 1073741824.0) return QString::number(bytes / 1073741824.0, 'f', 1) + " GB";
  return QString::number(bytes / 1048576, 'f', 1) + " MB";
}

QString formatTransferSpeed(double bps) {
  if (bps >= 1048576) return QString::number(bps / 1048576, 'f', 1) + " MB/s";
  if (bps >= 1024) return QString::number(bps / 1024, 'f', 0) + " KB/s";
  return QString::number(bps, 'f', 0) + " B/s";
}

QString fileIconKind(const QString& name) {
  QString ext = name.section('.', -1).toLower();
  if (ext == "pdf") return "pdf";
  if (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "gif") return "image";
  if (ext == "mp4" || ext == "mov" || ext == "avi") return "video";
  if (ext == "mp3" || ext == "wav" || ext == "flac") return "audio";
  if (ext == "zip" || ext == "rar" || ext == "7z") return "archive";
  if (ext == "doc" || ext == "docx") return "document";
  if (ext == "xls" || ext == "xlsx") return "table";
  return "file";
}

FileBrowserController::FileBrowserController(QObject* parent) : QObject(parent) {}

void FileBrowserController::classBegin() {
  QQmlEngine* engine = qmlEngine(this);
  services_ = &AppScope::part(engine, &AppScope::files);
  viewer_ = &AppScope::part(engine, &AppScope::viewer);
}

FileBrowserController::~FileBrowserController() {
  gate_.close();
  while (activities_ > 0) endExternalActivity();
}

void FileBrowserController::setSessionId(const QString& id) {
  if (id == sessionId_) return;
  sessionId_ = id;
  files_ = services_->transfers().forSession(id);
  selected_.clear();
  emit sessionIdChanged();
  emit selectionChanged();
}

QStringList FileBrowserController::selectedPaths() const { return selected_; }

void FileBrowserController::start() {
  if (!files_) return;
  auto session = viewer_->sessions().find(sessionId_);
  if (session) {
    if (auto ch = session->fileChannel()) {
      files_->setFileChannel(ch);
    } else {
      std::weak_ptr<FileTransferNotifier> weak = files_;
      session->setFileChannelSink(this, [weak](std::shared_ptr<SessionDataChannel> channel) {
        if (auto f = weak.lock()) f->setFileChannel(std::move(channel));
      });
    }
  }
  loadDirectory("");
}

Future<void> FileBrowserController::load(QString path) {
  auto files = files_;
  selected_.clear();
  emit selectionChanged();
  auto listing = gate_.guard(files->listDirectory(path));
  std::optional<base::Result<std::vector<FileEntry>>> listed = co_await listing;
  if (listed && !listed->ok()) emit errorNotice("Failed to load directory: " + errText(listed->err()));
}

void FileBrowserController::loadDirectory(const QString& path) {
  if (files_) (void)load(path);
}

void FileBrowserController::navigateUp() {
  if (!files_) return;
  if (auto parent = parentRemoteFileBrowserPath(files_->currentPath())) loadDirectory(*parent);
}

void FileBrowserController::refresh() {
  if (files_) loadDirectory(files_->currentPath());
}

void FileBrowserController::toggleSelected(const QString& path) {
  if (selected_.contains(path))
    selected_.removeAll(path);
  else
    selected_.push_back(path);
  emit selectionChanged();
}

QUrl FileBrowserController::pickerStartFolder(bool download) const {
  const QString last = services_ ? services_->lastLocalFolder(download) : QString();
  if (!last.isEmpty() && QFileInfo(last).isDir()) return QUrl::fromLocalFile(last);
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (download && !downloads.isEmpty() && QFileInfo(downloads).isDir()) return QUrl::fromLocalFile(downloads);
  return QUrl::fromLocalFile(QDir::homePath());
}

void FileBrowserController::rememberPickerFolder(bool download, const QString& picked) {
  if (!services_ || picked.isEmpty()) return;
  const QFileInfo info(picked);
  services_->lastLocalFolder(download) = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

void FileBrowserController::uploadPicked(const QStringList& localPaths, const QString& remoteFolder) {
  if (files_ && !localPaths.isEmpty()) (void)uploadAll(localPaths, remoteFolder);
}

Future<void> FileBrowserController::uploadAll(QStringList localPaths, QString remoteFolder) {
  auto files = files_;
  for (const QString& path : localPaths) {
    auto up = gate_.guard(files->uploadFile(path, remoteFolder));
    std::optional<base::Status> uploaded = co_await up;
    if (!uploaded) co_return;
    if (!uploaded->ok()) emit errorNotice("Upload failed: " + path.section('/', -1) + ": " + errText(uploaded->err()));
  }
  loadDirectory(remoteFolder);
}

QStringList FileBrowserController::takeSelection() { return selectedPaths(); }

void FileBrowserController::downloadInto(const QStringList& remotePaths, const QString& localFolder) {
  if (files_ && !remotePaths.isEmpty() && !localFolder.isEmpty()) (void)downloadAll(remotePaths, localFolder);
}

Future<void> FileBrowserController::downloadAll(QStringList remotePaths, QString localFolder) {
  auto files = files_;
  for (const QString& path : remotePaths) {
    auto down = gate_.guard(files->downloadFile(path, localFolder));
    std::optional<base::Status> downloaded = co_await down;
    if (!downloaded) co_return;
    // The transfer's row says why.
    if (!downloaded->ok()) emit errorNotice("Download failed: " + path);
  }
  // Failed ones included: the count is of the paths asked for.
  emit notice(remotePaths.size() == 1 ? QStringLiteral("Downloaded 1 file")
                                      : "Downloaded " + QString::number(remotePaths.size()) + " files");
  selected_.clear();
  emit selectionChanged();
}

void FileBrowserController::cancelTransfer(const QString& id) {
  if (files_) files_->cancelTransfer(id);
}

void FileBrowserController::beginExternalActivity() {
  ++activities_;
  services_->externalActivity().raise(sessionId_);
}

void FileBrowserController::endExternalActivity() {
  if (activities_ == 0) return;
  --activities_;
  services_->externalActivity().lower(sessionId_);
}

QVariant FileBrowserController::presetPick(bool folder) const {
  QByteArray v = qgetenv(folder ? "VELMORA_PICK_FOLDER" : "VELMORA_PICK_FILES");
  if (v.isEmpty()) return {};
  if (folder) return QString::fromUtf8(v);
  return nonEmpty(QString::fromUtf8(v).split(':'));
}

namespace {

// The errors of Qt Quick's own file and folder pickers in this engine, empty when they load.
QString quickPickersLoadError(QQmlEngine& engine) {
  // The modules Qt Quick's own FileDialog and FolderDialog import (scripts/check-qml-modules
  // lists them); Qt loads them only when one opens.
  static const QByteArray probe =
      "import QtQml\nimport QtQuick.Controls.impl\nimport QtQuick.Dialogs.quickimpl\nimport QtQuick.Layouts\n"
      "import QtQuick.Templates\nimport Qt.labs.folderlistmodel\nQtObject {}\n";
  QQmlComponent component(&engine);
  component.setData(probe, QUrl(QStringLiteral("qrc:/Velmora/App/pickers_probe.qml")));
  QStringList errors;
  for (const QQmlError& e : component.errors()) errors << e.description();
  return errors.join("; ");
}

}  // namespace

bool FileBrowserController::pickersOpen() {
  QQmlEngine* engine = qmlEngine(this);
  const QString error = engine ? quickPickersLoadError(*engine) : QString();
  if (error.isEmpty()) return true;
  logs::error(kFileBrowserTag, "File picker failed to load: " + error);
  emit errorNotice("File picker failed to load: " + error);
  return false;
}

QObject* FileBrowserController::quickFolderPicker(QObject* folderDialog) {
  QObject* window = folderDialog ? folderDialog->property("parentWindow").value<QWindow*>() : nullptr;
  if (!window) return nullptr;
  // Qt makes it a child of the window it shows in, where those of earlier screens may remain:
  // the one shown.
  for (QObject* picker : window->children()) {
    if (!picker->inherits("QQuickFolderDialogImpl") || !picker->property("visible").toBool()) continue;
    // Qt's own: QML must not take it for garbage.
    QQmlEngine::setObjectOwnership(picker, QQmlEngine::CppOwnership);
    return picker;
  }
  return nullptr;
}

QString FileBrowserController::localFileUrlToPath(const QVariant& url) {
  QUrl u = url.toUrl();
  return u.isLocalFile() ? u.toLocalFile() : url.toString();
}

}  // namespace app
