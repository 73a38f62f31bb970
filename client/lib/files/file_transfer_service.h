// One remote session's file service: folder listings of the host, uploads into a folder or the
// Desktop, downloads into a local folder, cancels, and every transfer's progress in its state.
// Requests and chunks travel on the session's file channel ("file", later "file-bulk");
// uploads and downloads try the direct TCP route first (tcp_file_transfer.h).
// Why one class of this size: every kind of transfer shares the one channel, its request ids and
// the transfer list the screen shows, and a failed direct route falls back on that channel.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "async_task.h"
#include "session_lifecycle.h"
#include "tcp_file_transfer.h"
#include "file_transfer_models.h"

namespace app {

class Clock;
class SessionDataChannel;
class DownloadWriter;

struct FileTransferState {
  QString currentPath;
  bool isLoading = false;
  std::optional<QString> error;
};

inline constexpr std::size_t kUploadChunkBytes = 61440;
inline constexpr std::int64_t kDiskAckStepBytes = 8388608;
inline constexpr std::int64_t kDiskAckWindowBytes = 67108864;

// The frame of one upload chunk: the id's 36 bytes, the index little-endian with bit 31 set,
// then the data. Written into `out`, which keeps its capacity between chunks.
void buildUploadChunkFrame(std::vector<std::uint8_t>& out, const QByteArray& idPrefix, std::uint32_t index,
                           const char* data, std::size_t size);
// The host folder, a separator and the name (none after a trailing "/" or "\"; "/" when the
// folder has a slash, "\" otherwise).
QString remoteUploadTarget(const QString& folder, const QString& fileName);
// The last component of a host path (split at "/" and "\"); none when it is empty, ".", "..",
// begins with a dot or holds control or invisible characters, or when the path holds control
// characters, so a host cannot steer a download outside the chosen folder, onto a hidden
// settings file there or under a name that reads as another.
std::optional<QString> safeDownloadName(const QString& remotePath);
// Why a download of remotePath is refused, none when it may go ahead. listedName is the name
// the listing showed for that path, when it did: a download is saved under the name shown.
std::optional<QString> downloadRefusal(const QString& remotePath, const std::optional<QString>& listedName);
// A host may run at most this far ahead of the disk on the data channel (its acknowledgement
// window and some slack): past it the download ends, not the viewer's memory.
inline constexpr std::size_t kDownloadQueueLimitBytes = static_cast<std::size_t>(kDiskAckWindowBytes) + 1024 * 1024;

class FileTransferNotifier : public QObject, public std::enable_shared_from_this<FileTransferNotifier> {
  Q_OBJECT
  Q_PROPERTY(QString currentPath READ currentPath NOTIFY currentPathChanged)
  Q_PROPERTY(app::FileEntryModel* entries READ entries CONSTANT)
  Q_PROPERTY(app::TransferModel* transfers READ transfers CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)

 public:
  static constexpr std::int64_t kDedicatedWaitMs = 8000;
  static constexpr std::int64_t kChannelWaitMs = 10000;
  static constexpr std::int64_t kChannelPollMs = 150;
  static constexpr std::int64_t kListTimeoutMs = 10000;
  static constexpr std::int64_t kReadyTimeoutMs = 30000;
  static constexpr std::int64_t kUploadDoneTimeoutMs = 600000;
  static constexpr std::int64_t kDownloadDoneTimeoutMs = 604800000;
  static constexpr std::int64_t kDrainStallMs = 120000;

  FileTransferNotifier(QString sessionId, Clock& clock);
  ~FileTransferNotifier() override;

  const QString& sessionId() const { return sessionId_; }
  const FileTransferState& state() const { return state_; }
  std::shared_ptr<SessionDataChannel> fileChannel() const { return channel_; }
  bool dedicatedTransportUnavailable() const { return dedicatedUnavailable_; }
  bool directTcpUnavailable() const { return directTcpUnavailable_; }
  // Tests: switch the direct route off or on.
  void setDirectTcpUnavailable(bool v) { directTcpUnavailable_ = v; }
  std::size_t runningTransfers() const { return transfers_.size(); }
  std::size_t pendingRequests() const { return pending_.size(); }

  void setFileChannel(std::shared_ptr<SessionDataChannel> channel);
  // Failures carry the text the screens show; the transfer's row says it too.
  Future<base::Result<std::vector<FileEntry>>> listDirectory(QString path);
  Future<base::Status> uploadFile(QString localPath, QString remoteFolder);
  // The remote screen's drop: fails, as a plain future, with the same text.
  Future<base::Status> uploadFileToDesktop(QString localPath, TransferProgress onProgress = nullptr);
  Future<base::Status> downloadFile(QString remotePath, QString localFolder);
  Q_INVOKABLE void cancelTransfer(const QString& transferId);
  void dispose();

  QString currentPath() const { return state_.currentPath; }
  bool loading() const { return state_.isLoading; }
  QString errorText() const { return state_.error.value_or(QString()); }
  FileEntryModel* entries() { return &entryModel_; }
  TransferModel* transfers() { return &transferModel_; }

  struct Context;

 signals:
  void currentPathChanged();
  void loadingChanged();
  void errorChanged();

 private:
  Future<base::Status> ensureChannelReady();
  Future<base::Status> uploadOnce(QString localPath, std::optional<QString> remoteFolder, TransferProgress onProgress);
  Future<base::Status> uploadSteps(std::shared_ptr<Context> ctx, std::optional<QString> remoteFolder, QString target);
  Future<base::Result<bool>> uploadDirect(std::shared_ptr<Context> ctx, bool desktop, QString target);
  Future<base::Status> uploadOverChannel(std::shared_ptr<Context> ctx, std::optional<QString> remoteFolder);
  Future<base::Status> downloadOnce(QString remotePath, QString localFolder);
  Future<base::Status> downloadSteps(std::shared_ptr<Context> ctx, QString remotePath);
  const FileEntry* listedEntry(const QString& remotePath) const;
  base::Status refuseDownload(const QString& shownName, const QString& remotePath, const QString& reason);
  void registerTransfer(const std::shared_ptr<Context>& ctx, const QString& remotePath);
  Future<base::Result<bool>> viaDirectRoute(std::shared_ptr<Context> ctx,
                                            std::function<Future<base::Status>(TcpTransferInfo)> move);
  static Future<base::Status> storeDirectDownload(TcpTransferInfo tcp, std::shared_ptr<Context> ctx,
                                                  std::function<void(double, double)> progress, QString localPath,
                                                  QString remotePath);
  Future<base::Status> sendFileStream(std::shared_ptr<Context> ctx, QString localPath);
  Future<base::Status> drainBelow(std::shared_ptr<Context> ctx, std::uint64_t limit);
  void pollBuffered(const std::shared_ptr<Context>& ctx);
  Future<base::Result<std::vector<FileEntry>>> listOnce(QString path);

  void handleText(const QString& text);
  void handleBinary(const std::vector<std::uint8_t>& frame);
  void handleChannelState(const SessionDataChannel* channel);
  void handleTransferError(const QString& id, const QString& error);
  void refuseRunning(const std::shared_ptr<Context>& ctx, const QString& reason);
  Future<void> completeTransfer(QString id);
  void failTransfer(const QString& id, const QString& error);
  void updateTransfer(const QString& id, const std::function<void(TransferInfo&)>& change);
  void updateTransferProgress(const QString& id);
  void receiveChunk(const std::shared_ptr<Context>& ctx, std::uint32_t index, std::span<const std::uint8_t> data);
  Future<base::Status> finishDownload(std::shared_ptr<Context> ctx);
  static Future<void> abortDownload(std::shared_ptr<Context> ctx);
  base::Status sendMessageOn(const std::shared_ptr<SessionDataChannel>& channel, const std::string& json);
  base::Status sendMessage(const std::string& json);
  // A failed listing sets the error; any other change of the state clears it.
  void setError(std::optional<QString> error);
  void setLoading(bool loading);
  void addTransfer(TransferInfo info);
  std::shared_ptr<Context> find(const QString& id) const;

  Clock& clock_;
  QString sessionId_;
  FileTransferState state_;
  FileEntryModel entryModel_{this};
  TransferModel transferModel_{this};
  std::shared_ptr<SessionDataChannel> channel_;
  Promise<void> dedicatedReady_;
  bool dedicatedUnavailable_ = false;
  bool directTcpUnavailable_ = false;
  bool disposed_ = false;
  // Closed first in the destructor (not by dispose(): a transfer under way still reports).
  SessionLifecycleGate gate_;
  std::map<QString, Promise<base::Result<std::vector<FileEntry>>>> pending_;
  std::map<QString, std::shared_ptr<Context>> transfers_;
  // The direct route's info requests, one after another on each channel.
  std::shared_ptr<TcpInfoChains> infoChains_ = std::make_shared<TcpInfoChains>();
  QString lastUnknownTransfer_;
};

// The notifiers, one per session id (created on first use).
class FileTransfers : public QObject {
  Q_OBJECT

 public:
  explicit FileTransfers(Clock& clock);
  ~FileTransfers() override;
  std::shared_ptr<FileTransferNotifier> forSession(const QString& sessionId);
  std::shared_ptr<FileTransferNotifier> find(const QString& sessionId) const;

 private:
  Clock& clock_;
  std::map<QString, std::shared_ptr<FileTransferNotifier>> notifiers_;
};

}  // namespace app
