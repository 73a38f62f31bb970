#include "files_ports.h"

#include "file_browser.h"
#include "file_services.h"
#include "file_transfer_service.h"
#include "remote_screen_files.h"

namespace app {
namespace {

class TransfersPort final : public RemoteScreenFiles {
 public:
  explicit TransfersPort(FileServices& files) : files_(files) {}

  std::function<void(std::shared_ptr<SessionDataChannel>)> fileChannelSink(const QString& sessionId) override {
    std::weak_ptr<FileTransferNotifier> weak = files_.transfers().forSession(sessionId);
    return [weak](std::shared_ptr<SessionDataChannel> channel) {
      if (auto f = weak.lock()) f->setFileChannel(std::move(channel));
    };
  }

  Future<base::Status> uploadToDesktop(QString sessionId, QString localPath,
                                       std::function<void(double, double)> onProgress) override {
    return upload(files_.transfers().forSession(sessionId), std::move(localPath), std::move(onProgress));
  }

  QString localPath(const QVariant& url) const override { return FileBrowserController::localFileUrlToPath(url); }
  QString speedText(double bytesPerSecond) const override { return formatTransferSpeed(bytesPerSecond); }

 private:
  // Keeps the session's transfers for the whole upload; uses nothing of this object.
  static Future<base::Status> upload(std::shared_ptr<FileTransferNotifier> files, QString localPath,
                                     std::function<void(double, double)> onProgress) {
    auto up = files->uploadFileToDesktop(std::move(localPath), std::move(onProgress));
    co_return co_await up;
  }

  FileServices& files_;
};

}  // namespace

void useFileTransfers(RemoteScreenFilesPort& port, FileServices& files) {
  port.set(std::make_unique<TransfersPort>(files));
}

}  // namespace app
