#include "files_ports.h"

#include "app_context.h"
#include "file_browser.h"
#include "file_transfer_service.h"
#include "remote_screen_files.h"

namespace app {
namespace {

class TransfersPort final : public RemoteScreenFiles {
 public:
  std::function<void(std::shared_ptr<SessionDataChannel>)> fileChannelSink(const QString& sessionId) override {
    std::weak_ptr<FileTransferNotifier> weak = transfers().forSession(sessionId);
    return [weak](std::shared_ptr<SessionDataChannel> channel) {
      if (auto f = weak.lock()) f->setFileChannel(std::move(channel));
    };
  }

  // Keeps the session's transfers for the whole upload; uses nothing of this object.
  Future<void> uploadToDesktop(QString sessionId, QString localPath,
                               std::function<void(double, double)> onProgress) override {
    auto files = transfers().forSession(sessionId);
    auto up = files->uploadFileToDesktop(std::move(localPath), std::move(onProgress));
    co_await up;
  }

  QString localPath(const QVariant& url) const override { return FileBrowserController::localFileUrlToPath(url); }
  QString speedText(double bytesPerSecond) const override { return formatTransferSpeed(bytesPerSecond); }

 private:
  static FileTransfers& transfers() { return AppContext::instance().get<FileTransfers>(); }
};

}  // namespace

void useFileTransfers(RemoteScreenFilesPort& port) { port.set(std::make_unique<TransfersPort>()); }

}  // namespace app
