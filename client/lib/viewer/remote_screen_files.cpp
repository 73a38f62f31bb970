// The remote screen's files: the file manager pushed over the screen, and files dropped on the
// window uploaded to the host's Desktop one after another, through the files feature's port.
#include "remote_screen_files.h"

#include <QFileInfo>

#include "app_log.h"
#include "remote_screen_controller.h"
#include "remote_session_service.h"
#include "router.h"
#include "async_task.h"
#include "viewer_services.h"

namespace app {

QString RemoteScreenController::formatSpeed(double bytesPerSecond) const {
  auto* files = screenFiles();
  return files ? files->speedText(bytesPerSecond) : QString();
}

void RemoteScreenController::setUpload(bool uploading, const QString& name, double progress, double speed) {
  uploading_ = uploading;
  uploadFileName_ = name;
  uploadProgress_ = progress;
  uploadSpeed_ = speed;
  emit uploadChanged();
}

RemoteScreenFiles* RemoteScreenController::screenFiles() const {
  return viewer_ != nullptr ? viewer_->screenFiles().get() : nullptr;
}

base::Status RemoteScreenController::startFileTransport() {
  if (!session_) return base::Err("Remote session not found");
  auto* files = screenFiles();
  if (!files) return base::Err("No file transfers in this app");
  VR_TRY_STATUS(session_->startFileTransport());
  auto sink = files->fileChannelSink(sessionId_);
  if (auto ch = session_->fileChannel()) {
    sink(ch);
    return base::ok();
  }
  session_->setFileChannelSink(this, std::move(sink));
  return base::ok();
}

void RemoteScreenController::openFileManager() {
  if (!started_ || disconnecting_) return;
  releaseHeldInput();
  setHookActive(false);
  if (base::Status started = startFileTransport(); !started.ok()) {
    emit errorNotice("File transport failed: " + errText(started.err()));
    setHookActive(true);
    return;
  }
  auto& router = viewer_->core().router();
  const QString route = "/files/" + sessionId_;
  QObject::disconnect(browserClosed_);
  if (!router.push(route)) {
    setHookActive(true);
    return;
  }
  browserClosed_ = QObject::connect(&router, &Router::popped, this, [this, route](const QString& closed) {
    if (closed != route) return;
    QObject::disconnect(browserClosed_);
    if (!disconnecting_) setHookActive(true);
  });
}

void RemoteScreenController::handleFileDrop(const QVariantList& urls) {
  if (urls.isEmpty() || !started_) return;
  if (base::Status started = startFileTransport(); !started.ok()) {
    emit errorNotice("File transport failed: " + errText(started.err()));
    return;
  }
  QStringList paths;
  for (const QVariant& u : urls) paths.push_back(screenFiles()->localPath(u));
  (void)uploadDropped(std::move(paths));
}

Future<void> RemoteScreenController::uploadDropped(QStringList paths) {
  for (const QString& path : paths) {
    auto* files = screenFiles();
    if (!files) break;
    // Folders and paths that are gone are left out without a word.
    if (!QFileInfo(path).isFile()) continue;
    const QString name = path.section('/', -1);
    setUpload(true, name, 0, 0);
    auto up = gate_.guard(files->uploadToDesktop(
        sessionId_, path,
        gate_.bind([this, name](double fraction, double bps) { setUpload(true, name, fraction, bps); })));
    std::optional<base::Status> uploaded = co_await up;
    if (!uploaded) co_return;
    if (!uploaded->ok()) {
      const QString error = errText(uploaded->err());
      logs::info(QStringLiteral("RemoteScreen"), name + " upload failed: " + error);
      emit errorNotice(name + " upload failed: " + error);
    } else {
      emit notice(name + " uploaded");
    }
  }
  setUpload(false, QString(), 0, 0);
}

}  // namespace app
