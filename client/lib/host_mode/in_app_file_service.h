// The in-app host's file service: listing, uploads to a folder or the Desktop, downloads paced by
// the channel's buffered amount, cancel, and the management messages. Paths are POSIX paths as
// the host service speaks them. Every disk step runs on one file thread in arrival order, never
// on the Qt loop; replies go only to the host's current file channel. The requests, checks and
// replies are the file channel core's, which the host service shares.
#pragma once

// The core's headers come before Qt's, whose "slots" macro they would not survive.
#include "file_channel/protocol.h"
#include "messages/data_channels.h"

#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "in_app_host.h"
#include "session_lifecycle.h"

namespace file_channel {
struct OpenFile;
}

namespace app {

class Clock;
class OrderedWorker;
struct LocalHostUploadSink;

using data_channels::kDownloadChunkBytes;
inline constexpr std::uint64_t kMaxQueuedUploadBytes = 64ull << 20;
// Listings and management jobs waiting for the file thread at once.
inline constexpr int kMaxLocalFileRequests = 32;

class InAppFileService final : public HostFileService, public std::enable_shared_from_this<InAppFileService> {
 public:
  // `current` names the host's current file channel; `desktop` this user's Desktop folder.
  // `queuedUploadLimit` bounds the upload bytes waiting for the file thread.
  InAppFileService(Clock& clock, std::function<SessionDataChannel*()> current,
                   std::function<base::Result<std::string>()> desktop,
                   std::uint64_t queuedUploadLimit = kMaxQueuedUploadBytes);
  ~InAppFileService() override;

  void handleText(SessionDataChannel* channel, const messages::Value& message) override;
  void handleBinary(SessionDataChannel* channel, const std::vector<std::uint8_t>& bytes) override;
  void endSession() override;

  // Tests: ends when every disk job given so far has run.
  Future<void> flush();

 private:
  void reply(SessionDataChannel* channel, const messages::Value& message);
  Future<void> list(SessionDataChannel* channel, QString requestId, std::string path);
  Future<void> startUpload(SessionDataChannel* channel, file_channel::Request request, bool desktop);
  void failUpload(SessionDataChannel* channel, const QString& id, bool desktop, const std::string& error);
  bool uploadMayStart(SessionDataChannel* channel, const file_channel::Request& request, bool desktop,
                      const QString& id, const std::string& folder);
  Future<base::Status> createUploadFile(std::shared_ptr<LocalHostUploadSink> sink, std::string folder, std::string name,
                                        bool desktop, std::string idText);
  Future<void> endUpload(SessionDataChannel* channel, QString id, bool desktop);
  Future<void> download(SessionDataChannel* channel, QString id, std::string path);
  Future<base::Result<std::shared_ptr<file_channel::OpenFile>>> openDownload(SessionDataChannel* channel,
                                                                             std::string path, std::string idText);
  Future<base::Status> sendDownload(SessionDataChannel* channel, QString id, std::string path,
                                    std::shared_ptr<file_channel::OpenFile> file);
  Future<base::Status> drainOnCurrent(SessionDataChannel* channel, QString id, std::uint64_t limit);
  Future<base::Status> drainBelow(SessionDataChannel* channel, const QString& id, std::uint64_t limit);
  void cancel(const QString& id);
  void manage(const file_channel::Request& request);

  Clock& clock_;
  std::function<SessionDataChannel*()> current_;
  std::function<base::Result<std::string>()> desktop_;
  std::shared_ptr<OrderedWorker> thread_;
  std::map<QString, std::shared_ptr<LocalHostUploadSink>> activeUploads_;
  std::set<QString> startingUploads_, activeDownloads_, cancelledDownloads_;
  const std::uint64_t queuedUploadLimit_;
  std::shared_ptr<std::atomic<std::uint64_t>> queuedUploadBytes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  QString lastUnknownUpload_;
  int requestsInFlight_ = 0;
  SessionLifecycleGate gate_;  // closed first in the destructor
};

std::shared_ptr<InAppFileService> makeInAppFileService(Clock& clock, std::function<SessionDataChannel*()> current);

}  // namespace app
