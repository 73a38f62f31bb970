// The session's clipboard exchange with the host, both ways, for text and PNG images: a 700 ms
// poll sends new local contents (read only when the selection owner changed, or after a failed
// send), host frames are applied one at a time, and neither side's content is echoed back.
// Large images go as chunk frames and are reassembled here. The system clipboard is the X11
// layer of client/platform on a worker thread, so a slow owner never holds the UI loop.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "async_task.h"
#include "base/result.h"
#include "session_lifecycle.h"
#include "messages/data_channels.h"
#include "messages/value.h"

namespace platform::clipboard {
class Clipboard;
}

namespace app {

class Clock;

class SessionDataChannel;

using ClipboardBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kClipboardPngMax = 6290688;
inline constexpr std::size_t kClipboardFrameMax = 61440;
inline constexpr std::size_t kClipboardChunkRaw = 43008;
inline constexpr std::size_t kClipboardChunkBase64 = 57344;
inline constexpr std::size_t kClipboardMaxChunks = 147;
inline constexpr std::size_t kClipboardImageBase64Max = 8387584;

// Frames sent to the host (the data channels' formats).
QString buildClipboardTextMessage(const QString& text);
// An image of 1..6290688 bytes ("Clipboard PNG must be 1..6290688 bytes" otherwise); a single
// frame only up to one chunk's bytes.
base::Result<QString> buildClipboardImageMessage(const ClipboardBytes& png);
base::Result<std::vector<QString>> buildClipboardImageChunkMessages(const ClipboardBytes& png);

QString clipboardTextHash(const QString& text);
QString clipboardImageHash(const ClipboardBytes& png);

enum class ClipboardImageChunkStatus { pending, complete, rejected };
struct ClipboardImageChunkResult {
  ClipboardImageChunkStatus status = ClipboardImageChunkStatus::pending;
  ClipboardBytes png;
  QString reason;
};

// Chunked images being received, by transfer id, by the reassembly both ends share; times from
// the client clock. Reasons read as the host's, with a capital first letter.
class ClipboardImageChunkReassembler {
 public:
  explicit ClipboardImageChunkReassembler(std::int64_t expiryMs = 30000, std::size_t maxTransfers = 4)
      : chunks_(maxTransfers, std::chrono::milliseconds(expiryMs)) {}
  ClipboardImageChunkResult add(const messages::Value& message, std::int64_t nowMs);
  void discardExpired(std::int64_t nowMs) { chunks_.expire(std::chrono::milliseconds(nowMs)); }
  void clear() { chunks_.clear(); }
  std::size_t size() const { return chunks_.size(); }
  bool has(const QString& transferId) const { return chunks_.has(transferId.toStdString()); }

 private:
  data_channels::ClipboardImageChunks chunks_;
};

// Runs blocking clipboard calls one after another on a thread of its own.
class ClipboardWorker;

class ClipboardSync : public QObject, public std::enable_shared_from_this<ClipboardSync> {
  Q_OBJECT

 public:
  static constexpr std::int64_t kPollMs = 700;
  static constexpr std::int64_t kPngReadMs = 2000;
  // Reads of one clipboard content that may run out of time before it is left until the next.
  static constexpr int kPngReadAttempts = 3;

  struct Ports {
    // input-reliable when open, else the companion's clipboard channel; none without either.
    std::function<std::shared_ptr<SessionDataChannel>()> transport;
    std::function<bool()> enabled;   // the clipboardSync setting
    std::function<bool()> disposed;  // the session is gone
  };
  ClipboardSync(Clock& clock, Ports ports, std::shared_ptr<platform::clipboard::Clipboard> clipboard);
  ~ClipboardSync() override;

  void start();
  void stop();
  bool running() const { return timer_ != 0; }
  // A "clipboard" message from the host.
  void enqueueIncoming(const messages::Value& message);
  // One poll tick (the timer's; tests call it on a paused clock).
  Future<void> poll();
  // Ends when every queued incoming update was applied.
  Future<void> applied() const { return applyChain_; }
  const std::optional<QString>& lastSyncedHash() const { return lastHash_; }
  ClipboardImageChunkReassembler& reassembler() { return reassembler_; }

 private:
  struct Snapshot {
    bool isText = false;
    QString text;
    ClipboardBytes png;
    QString hash;
  };
  void arm();
  Future<std::optional<Snapshot>> readLocal();
  // The image on the worker, within kPngReadMs of its start.
  // A read that runs out of time still ends on the worker: what it read is kept for the content of
  // that sequence number (`lateImage_`; none for a read-back of our own write), so an owner that
  // answers slowly is read once, not again and again.
  Future<base::Result<std::optional<ClipboardBytes>>> readPng(std::shared_ptr<platform::clipboard::Clipboard> clip,
                                                              std::optional<std::uint32_t> sequence);
  // Counts a timed-out read of the content with this sequence number; false once it had its tries.
  bool readAgainAfterTimeout(std::uint32_t sequence);
  // Logs its failure; the poll retries the read after one.
  Future<base::Status> send(Snapshot snapshot, std::int64_t generation);
  Future<base::Status> sendOn(std::shared_ptr<SessionDataChannel> channel, Snapshot snapshot, std::int64_t generation);
  base::Status ensureCurrent(std::int64_t generation) const;
  Future<base::Status> drain(std::shared_ptr<SessionDataChannel> channel);
  // Writes to the system clipboard on the worker; false from put is a clipboard not taken.
  Future<base::Status> write(std::function<bool(platform::clipboard::Clipboard&)> put);
  Future<void> runApply(Future<void> previous, messages::Value message, std::int64_t run, std::uint64_t token);
  Future<void> apply(messages::Value message, std::uint64_t token);
  Future<void> applyImage(ClipboardBytes png, std::uint64_t token);
  bool stillCurrent(std::uint64_t token) const;

  Clock& clock_;
  Ports ports_;
  std::shared_ptr<platform::clipboard::Clipboard> clipboard_;
  std::shared_ptr<ClipboardWorker> worker_;
  std::uint64_t timer_ = 0;
  std::optional<QString> lastHash_;
  bool pollBusy_ = false;
  // An update applies only in the run (start to stop) it came in; closed first in the destructor.
  SessionLifecycleGate runs_;
  SessionLifecycleGate gate_;  // a local snapshot is sent only while no remote update came since
  std::optional<std::uint64_t> activeToken_;
  std::uint64_t nextToken_ = 0;
  Future<void> applyChain_ = completedFuture();
  ClipboardImageChunkReassembler reassembler_;
  std::optional<std::uint32_t> seenSequence_;
  bool retryRead_ = true;
  std::optional<std::uint32_t> timedOutSequence_;
  int timedOutReads_ = 0;
  struct LateImage {
    std::uint32_t sequence = 0;
    ClipboardBytes png;
  };
  std::optional<LateImage> lateImage_;
};

// The system clipboard for the sync: the X11 CLIPBOARD of $DISPLAY, opened on first use (none
// when it cannot be opened). The viewer's services hold the app's one.
class SystemClipboard {
 public:
  std::shared_ptr<platform::clipboard::Clipboard> get();

 private:
  bool opened_ = false;
  std::shared_ptr<platform::clipboard::Clipboard> clipboard_;
};

}  // namespace app
