#include "gamestream_video_receiver.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "crypto/control_mac.h"
#include "crypto/gamestream_media.h"
#include "crypto/gcm.h"
#include "app_log.h"
#include "gamestream_wire.h"
#include "native_bridge.h"

namespace app {

std::int64_t gsTraceClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
std::atomic<bool> startFails{false};

struct PunchMsg {};
struct AckMsg {
  int id;
  bool accepted;
};
struct StopMsg {};
using Message = std::variant<PunchMsg, AckMsg, StopMsg>;

// What the thread sends the session, in order.
struct Note {
  enum class Kind { frame, keyFrameRequest, stats, log, warning } kind;
  GameStreamVideoHandoffDispatch dispatch{};
  QString text;
  GsReceptionCounters counters{};
  std::int64_t handoffDrops = 0;
  std::int64_t handoffDropsAtBreak = 0;
};

constexpr int kBatch = 256;
constexpr std::size_t kDatagramBytes = 2048;
}  // namespace

struct GameStreamVideoReceiver::Shared {
  std::mutex mutex;
  std::deque<Message> messages;
  int wake = -1;  // eventfd
  int socket = -1;
  int toSession = -1;  // eventfd the session's notifier watches
  ~Shared() {
    if (wake >= 0) ::close(wake);
    if (toSession >= 0) ::close(toSession);
  }
  // The session's mailbox: one wake for however many notes it finds when it looks. Cheaper than
  // a queued call per frame (no allocation, no post-event lock the two threads contend for).
  std::mutex outMutex;
  std::vector<Note> outbox;
  void send(Note n) {
    bool first = false;
    {
      std::lock_guard lock(outMutex);
      first = outbox.empty();
      outbox.push_back(std::move(n));
    }
    if (!first) return;  // the session has not taken the earlier ones yet: it will take this too
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(toSession, &one, sizeof one);
  }
  // Set with every message; the worker looks at it before it sleeps and before it offers a frame.
  std::atomic<bool> posted{false};
  // Frames waiting in the gate behind the one in flight, as the worker last left it.
  std::atomic<std::size_t> gateQueued{0};
  // A key-frame request is on its way to the session: the ones after it until the session takes
  // it would only meet its throttle.
  std::atomic<bool> keyFrameRequestPosted{false};
  void post(Message m) {
    {
      std::lock_guard lock(mutex);
      messages.push_back(m);
    }
    posted.store(true);
    // An accepted frame with nothing behind it changes nothing the worker must act on now: it is
    // taken before the next offer, so the worker is not woken for it. (Both sides are
    // sequentially consistent: when the worker queues a frame after this load, it sees `posted`.)
    if (const auto* ack = std::get_if<AckMsg>(&m); ack && ack->accepted && gateQueued.load() == 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
};

namespace {

class Worker {
 public:
  Worker(std::shared_ptr<GameStreamVideoReceiver::Shared> shared, GameStreamVideoReceiver::Init init)
      : shared_(std::move(shared)), init_(std::move(init)), bridge_(init_.nativeLibraryPath) {}

  ~Worker() {
    crypto::cleanse(init_.sessionKey);
    crypto::cleanse(init_.iv);
  }

  void run() {
    bridge_.initializeCryptoOnly();
    const bool native = bridge_.hasDecrypt();
    logs::trace(QStringLiteral("GameStreamVideoReceiver"),
                native ? QStringLiteral("crypto=native-aes-gcm") : QStringLiteral("crypto=openssl-aes-gcm"));
    log(native ? "GameStream video crypto: native AES-GCM" : "GameStream video crypto: OpenSSL AES-GCM (software)");
    host_.sin_family = AF_INET;
    host_.sin_port = htons(init_.videoPort);
    ::inet_pton(AF_INET, init_.hostAddress.toLatin1().constData(), &host_.sin_addr);

    GameStreamFrameAssembler::Callbacks cb;
    cb.decrypt = [this](const std::uint8_t* header, const std::uint8_t* sealed, std::size_t len, std::uint32_t frame,
                        std::uint16_t packet, std::uint8_t* out) -> int {
      const auto nonce = crypto::gamestream::media_nonce(init_.iv.data(), frame, packet);
      const std::int32_t n =
          bridge_.openMediaInto(init_.sessionKey.data(), nonce.data(), header, 16, sealed, len, opener_, out);
      if (n < 0 && !bridge_.hasDecrypt())
        if (auto warning = gcmFailures_.failed(gsTraceClockUs() / 1000)) warn(*warning);
      return n;
    };
    if (bridge_.hasRecovery()) {
      cb.reconstruct = [this](int d, int p, int size, std::uint8_t* shards, const std::uint8_t* present) {
        return bridge_.fecReconstructInPlace(d, p, size, shards, present);
      };
    }
    cb.deliver = [this](GsAssembledFrame f) {
      if (shared_->posted.load()) takeMessages();  // an acknowledgement not woken for comes first
      apply(gate_.offer(GameStreamVideoHandoffFrame{std::move(f.data), f.frameIndex, f.timestamp, f.keyFrame,
                                                    f.packetCount, gsTraceClockUs()}));
    };
    cb.requestKeyFrame = [this](const std::string& reason) { sendIdr(QString::fromStdString(reason)); };
    cb.firstDatagram = [this](const VideoPacketHeader& h, std::size_t bytes) {
      const QString text = "Received first GameStream video datagram (frame=" + QString::number(h.frameIndex) +
                           ", packet=" + QString::number(h.packetIndex) + "/" + QString::number(h.packetCount) +
                           ", bytes=" + QString::number(bytes) + ")";
      log(text);
    };
    assembler_.emplace(GameStreamFrameAssembler::Mode::worker, std::move(cb));

    buffers_.resize(kBatch * kDatagramBytes);
    for (int i = 0; i < kBatch; ++i) {
      iov_[i] = {buffers_.data() + static_cast<std::size_t>(i) * kDatagramBytes, kDatagramBytes};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_name = &from_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }

    const auto start = clockUs();
    nextExpiry_ = start + 50000;
    nextStats_ = start + 1000000;
    bool moreWaiting = false;
    while (running_) {
      if (shared_->posted.load()) {
        takeMessages();
        if (!running_) break;
      }
      const auto now = clockUs();
      // With no frame buffered the expiry has nothing to do: the thread sleeps until datagrams,
      // messages or the statistics tick instead of waking every 50 ms.
      std::int64_t wakeAt = nextStats_;
      if (assembler_->bufferedFrames() > 0) wakeAt = std::min(wakeAt, nextExpiry_);
      if (punchesLeft_ > 0) wakeAt = std::min(wakeAt, nextPunch_);
      int timeoutMs = moreWaiting ? 0 : static_cast<int>(std::max<std::int64_t>(0, (wakeAt - now + 999) / 1000));
      pollfd fds[2] = {{shared_->socket, POLLIN, 0}, {shared_->wake, POLLIN, 0}};
      ::poll(fds, 2, timeoutMs);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(shared_->wake, &count, sizeof count);
        takeMessages();
      }
      if (!running_) break;
      runTimers();
      moreWaiting = false;
      if (fds[0].revents & (POLLIN | POLLERR))
        moreWaiting = drain();
      else if (timeoutMs == 0)
        moreWaiting = drain();
    }
    ::close(shared_->socket);
    shared_->socket = -1;
  }

 private:
  std::int64_t clockUs() const { return init_.nowUsForTests ? init_.nowUsForTests() : gsTraceClockUs(); }
  void log(const QString& text) { shared_->send(Note{Note::Kind::log, {}, text}); }
  void warn(const QString& text) { shared_->send(Note{Note::Kind::warning, {}, text}); }

  void sendIdr(const QString& reason) {
    if (shared_->keyFrameRequestPosted.exchange(true)) return;
    shared_->send(Note{Note::Kind::keyFrameRequest, {}, reason});
  }

  void apply(const GameStreamVideoHandoffUpdate& u) {
    shared_->gateQueued.store(gate_.queued());
    handoffDrops_ += u.dropped;
    handoffDropsAtBreak_ += u.droppedAtBreak;
    if (u.requestKeyFrame) sendIdr("video handoff fell behind the live edge");
    if (u.dispatch) shared_->send(Note{Note::Kind::frame, *u.dispatch});
  }

  void takeMessages() {
    shared_->posted.store(false);
    pending_.clear();
    {
      std::lock_guard lock(shared_->mutex);
      pending_.swap(shared_->messages);
    }
    for (auto& m : pending_) {
      if (std::holds_alternative<StopMsg>(m)) {
        running_ = false;
        return;
      }
      if (std::holds_alternative<PunchMsg>(m)) {
        punchesLeft_ = 3;
        nextPunch_ = clockUs();
      } else if (auto* ack = std::get_if<AckMsg>(&m)) {
        apply(gate_.acknowledge(ack->id, ack->accepted));
      }
    }
  }

  void runTimers() {
    const auto now = clockUs();
    if (punchesLeft_ > 0 && now >= nextPunch_) {
      const QByteArray punch = gameStreamMediaPunch(init_.gameSession);
      ::sendto(shared_->socket, punch.constData(), static_cast<std::size_t>(punch.size()), 0,
               reinterpret_cast<const sockaddr*>(&host_), sizeof host_);
      --punchesLeft_;
      nextPunch_ = now + 20000;
    }
    if (now >= nextExpiry_) {
      assembler_->expire(now);
      nextExpiry_ = now + 50000;
    }
    if (now >= nextStats_) {
      const auto c = assembler_->takeCounters();
      shared_->send(Note{Note::Kind::stats, {}, {}, c, handoffDrops_, handoffDropsAtBreak_});
      handoffDrops_ = handoffDropsAtBreak_ = 0;
      nextStats_ = now + 1000000;
    }
  }

  // Up to 256 datagrams; true when a full batch came (more may wait).
  bool drain() {
    int total = 0;
    while (total < kBatch && running_) {
      for (int i = 0; i < kBatch - total; ++i) msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      const int n = ::recvmmsg(shared_->socket, msgs_, static_cast<unsigned>(kBatch - total), MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      const auto now = clockUs();
      for (int i = 0; i < n; ++i) {
        const auto& from = from_[i];
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != host_.sin_addr.s_addr ||
            from.sin_port != host_.sin_port)
          continue;
        if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        // The assembler drops what it cannot read; it throws on nothing a host sends.
        assembler_->processDatagram(static_cast<const std::uint8_t*>(iov_[i].iov_base), msgs_[i].msg_len, now);
      }
      total += n;
    }
    if (total > 0 && init_.afterTurnForTests) init_.afterTurnForTests(total);
    return total >= kBatch;
  }

  std::shared_ptr<GameStreamVideoReceiver::Shared> shared_;
  GameStreamVideoReceiver::Init init_;
  NativeBridge bridge_;
  std::unique_ptr<crypto::GcmOpener> opener_;
  GsGcmFailureWarnings gcmFailures_;
  std::optional<GameStreamFrameAssembler> assembler_;
  GameStreamVideoHandoffGate gate_;
  sockaddr_in host_{};
  bool running_ = true;
  int punchesLeft_ = 0;
  std::int64_t nextPunch_ = 0, nextExpiry_ = 0, nextStats_ = 0;
  std::int64_t handoffDrops_ = 0;
  std::int64_t handoffDropsAtBreak_ = 0;
  std::deque<Message> pending_;  // kept: a deque allocates even when empty
  std::vector<std::uint8_t> buffers_;
  iovec iov_[kBatch]{};
  mmsghdr msgs_[kBatch]{};
  sockaddr_in from_[kBatch]{};
};

}  // namespace

struct GameStreamVideoReceiver::SessionSide {
  Events events;
  bool alive = true;
  std::vector<Note> spare;  // the last batch's storage, kept
};

namespace {

// On the session's thread: every note the thread left, in order, until the handle stops.
void deliverNotes(GameStreamVideoReceiver::Shared& shared, GameStreamVideoReceiver::SessionSide& side) {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(shared.toSession, &count, sizeof count);
  std::vector<Note> batch = std::move(side.spare);
  {
    std::lock_guard lock(shared.outMutex);
    batch.swap(shared.outbox);
  }
  const auto& e = side.events;
  for (auto& note : batch) {
    if (!side.alive) break;
    switch (note.kind) {
      case Note::Kind::frame:
        if (e.frame) e.frame(note.dispatch);
        break;
      case Note::Kind::keyFrameRequest:
        shared.keyFrameRequestPosted.store(false);
        if (e.keyFrameRequest) e.keyFrameRequest(note.text);
        break;
      case Note::Kind::stats:
        if (e.stats) e.stats(note.counters, note.handoffDrops, note.handoffDropsAtBreak);
        break;
      case Note::Kind::log:
        if (e.log) e.log(note.text);
        break;
      case Note::Kind::warning:
        if (e.warning) e.warning(note.text);
        break;
    }
  }
  batch.clear();
  side.spare = std::move(batch);
}

}  // namespace

void GameStreamVideoReceiver::setStartFailsForTests(bool fails) { startFails = fails; }

std::unique_ptr<GameStreamVideoReceiver> GameStreamVideoReceiver::start(Init init, QObject* context, Events events) {
  if (startFails) return nullptr;
  in_addr probe{};
  if (::inet_pton(AF_INET, init.hostAddress.toLatin1().constData(), &probe) != 1) return nullptr;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return nullptr;
  }
  int size = init.receiveBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  socklen_t len = sizeof any;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);

  auto shared = std::make_shared<Shared>();
  shared->socket = fd;
  shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake < 0) {
    ::close(fd);
    return nullptr;
  }
  shared->toSession = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->toSession < 0) {
    ::close(fd);
    return nullptr;
  }
  std::thread thread;
  try {
    thread = std::thread([shared, init = std::move(init)]() mutable {
      // The kernel keeps 15 characters of a thread's name: "gs-video-receiv" in ps and gdb.
      pthread_setname_np(pthread_self(), std::string(kReceiverThreadName).substr(0, 15).c_str());
      Worker worker(shared, std::move(init));
      worker.run();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the caller receives video itself.
    ::close(fd);
    return nullptr;
  }
  auto side = std::make_shared<SessionSide>();
  side->events = std::move(events);
  auto* notifier = new QSocketNotifier(shared->toSession, QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [shared, side] { deliverNotes(*shared, *side); });
  return std::unique_ptr<GameStreamVideoReceiver>(
      new GameStreamVideoReceiver(shared, std::move(thread), std::move(side), notifier, ntohs(any.sin_port)));
}

GameStreamVideoReceiver::~GameStreamVideoReceiver() { stop(); }

void GameStreamVideoReceiver::punch() {
  if (!stopped_) shared_->post(PunchMsg{});
}

void GameStreamVideoReceiver::acknowledge(int id, bool accepted) {
  if (!stopped_) shared_->post(AckMsg{id, accepted});
}

void GameStreamVideoReceiver::stop() {
  if (stopped_) return;
  stopped_ = true;
  side_->alive = false;  // what the thread still sends goes unread
  if (notifier_) {
    notifier_->setEnabled(false);
    notifier_->deleteLater();  // stop may run inside one of its own notes
  }
  shared_->post(StopMsg{});
  thread_.join();
}

}  // namespace app
