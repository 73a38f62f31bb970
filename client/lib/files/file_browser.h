// What the file browser screen does over the session's file service: the host path rules, the
// selection, uploads and downloads one after another with their notices, and the external
// activity count around the pickers.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

#include "file_transfer_service.h"
#include "session_lifecycle.h"

namespace app {

bool canNavigateUpRemotePath(const QString& path);
std::optional<QString> parentRemoteFileBrowserPath(const QString& path);
bool isValidRemoteFileBrowserPath(const QString& path);
QString formatFileSize(double bytes);
QString formatTransferSpeed(double bytesPerSecond);
// "pdf", "image", "video", "audio", "archive", "document", "table" or "file".
QString fileIconKind(const QString& name);

class FileServices;
class ViewerServices;

class FileBrowserController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)
  Q_PROPERTY(QObject* files READ filesObject NOTIFY sessionIdChanged)
  Q_PROPERTY(QStringList selectedPaths READ selectedPaths NOTIFY selectionChanged)

 public:
  // Made by QML: the files' and the viewer's services of the engine's app scope, taken as QML
  // begins it.
  explicit FileBrowserController(QObject* parent = nullptr);
  ~FileBrowserController() override;
  void classBegin() override;
  void componentComplete() override {}

  QString sessionId() const { return sessionId_; }
  void setSessionId(const QString& id);
  QObject* filesObject() const { return files_.get(); }
  QStringList selectedPaths() const;

  // After the first frame: the file channel, then the top level.
  Q_INVOKABLE void start();
  Q_INVOKABLE void loadDirectory(const QString& path);
  Q_INVOKABLE void navigateUp();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void toggleSelected(const QString& path);
  Q_INVOKABLE bool isSelected(const QString& path) const { return selected_.contains(path); }
  // The picked local files into the folder shown when the picker opened.
  Q_INVOKABLE void uploadPicked(const QStringList& localPaths, const QString& remoteFolder);
  // The selection into a picked local folder.
  Q_INVOKABLE QStringList takeSelection();
  Q_INVOKABLE void downloadInto(const QStringList& remotePaths, const QString& localFolder);
  Q_INVOKABLE void cancelTransfer(const QString& id);
  // Around a native picker: the session's external-activity count.
  Q_INVOKABLE void beginExternalActivity();
  Q_INVOKABLE void endExternalActivity();
  // Paths a stand-in picker returns (VELMORA_PICK_FILES, ":"-separated; VELMORA_PICK_FOLDER).
  Q_INVOKABLE QVariant presetPick(bool folder) const;

  Q_INVOKABLE static bool canNavigateUp(const QString& path) { return canNavigateUpRemotePath(path); }
  // The parent folder, or null at the top level and at "/".
  Q_INVOKABLE static QVariant parentPath(const QString& path) {
    auto p = parentRemoteFileBrowserPath(path);
    return p ? QVariant(*p) : QVariant::fromValue(nullptr);
  }
  Q_INVOKABLE static bool isValidPath(const QString& path) { return isValidRemoteFileBrowserPath(path); }
  Q_INVOKABLE static QString fileSize(double bytes) { return formatFileSize(bytes); }
  Q_INVOKABLE static QString speed(double bps) { return formatTransferSpeed(bps); }
  Q_INVOKABLE static QString iconKind(const QString& name) { return fileIconKind(name); }
  Q_INVOKABLE static QString localFileUrlToPath(const QVariant& url);
  // Where the upload (false) or download (true) picker opens: the folder it last took, else the
  // user's home for uploads and Downloads for downloads, never the program's working folder.
  Q_INVOKABLE QUrl pickerStartFolder(bool download) const;
  // What the picker took: a picked file's folder, or the picked folder.
  Q_INVOKABLE void rememberPickerFolder(bool download, const QString& picked);
  // Whether the system's pickers can open here: Qt Quick's own (where the platform offers none)
  // compile only when every module they import loads. When they cannot, the error is logged and
  // shown, and false comes back: opening them then would end the process.
  Q_INVOKABLE bool pickersOpen();
  // Qt Quick's own picker behind a FolderDialog just opened, or null when the platform shows its own.
  Q_INVOKABLE static QObject* quickFolderPicker(QObject* folderDialog);

 signals:
  void sessionIdChanged();
  void selectionChanged();
  // The error message bar's text, and a plain notice.
  void errorNotice(const QString& text);
  void notice(const QString& text);

 private:
  FileServices* services_ = nullptr;
  ViewerServices* viewer_ = nullptr;
  Future<void> uploadAll(QStringList localPaths, QString remoteFolder);
  Future<void> downloadAll(QStringList remotePaths, QString localFolder);
  Future<void> load(QString path);

  QString sessionId_;
  std::shared_ptr<FileTransferNotifier> files_;
  QStringList selected_;  // in the order the user picked them
  int activities_ = 0;
  SessionLifecycleGate gate_;  // closed first in the destructor
};

}  // namespace app
