#include "clipboard_sync.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "messages/data_channels.h"
#include "platform/clipboard/x11_clipboard.h"
#include "async_task.h"
#include "clock.h"
#include "ordered_worker.h"
#include "session_peer.h"
#include "viewer_log.h"

namespace app {

namespace {

constexpr const char* kClipboardSyncTag = "RemoteSession";
constexpr std::size_t kDrainEveryBytes = 262144;
constexpr std::uint64_t kDrainAbove = 524288;
constexpr std::uint64_t kDrainTo = 131072;
constexpr std::int64_t kDrainStallMs = 30000;

bool isUuid(const QString& s) {
  static const QRegularExpression re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$",
                                     QRegularExpression::CaseInsensitiveOption);
  return re.match(s).hasMatch();
}

std::optional<std::int64_t> integer(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  double d = v.toDouble();
  // Beyond 2^53 a double names no exact integer, and past 2^63 the conversion is undefined.
  if (!(std::fabs(d) <= 9007199254740992.0) || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

void checkPngSize(std::size_t size) {
  if (size < 1 || size > kClipboardPngMax) throw ArgumentError("Clipboard PNG must be 1..6290688 bytes");
}

QString fromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

// ---- frames ----

QString buildClipboardTextMessage(const QString& text) {
  return fromUtf8(data_channels::clipboard_text_frame(text.toStdString()));
}

QString buildClipboardImageMessage(const ClipboardBytes& png) {
  checkPngSize(png.size());
  if (png.size() > kClipboardChunkRaw) throw ArgumentError("Clipboard image needs chunking");
  auto frames = data_channels::clipboard_image_frames(png);
  if (!frames.ok()) throw StateError("Legacy clipboard image frame exceeds the safe limit");
  return fromUtf8(frames.value().front());
}

std::vector<QString> buildClipboardImageChunkMessages(const ClipboardBytes& png) {
  checkPngSize(png.size());
  std::size_t n = (png.size() + kClipboardChunkRaw - 1) / kClipboardChunkRaw;
  if (n > kClipboardMaxChunks) throw ArgumentError("Clipboard image requires too many chunks");
  auto frames = data_channels::clipboard_image_frames(png);
  if (!frames.ok()) throw StateError(frames.error());
  std::vector<QString> out;
  out.reserve(frames.value().size());
  for (const std::string& f : frames.value()) {
    if (f.size() > kClipboardFrameMax)
      throw StateError("Clipboard chunk frame is " + std::to_string(f.size()) + " bytes (limit 61440)");
    out.push_back(fromUtf8(f));
  }
  return out;
}

QString clipboardTextHash(const QString& text) {
  return "text:" + QString::number(text.size()) + ":" + QString::number(qHash(text, 0x5eed));
}

QString clipboardImageHash(const ClipboardBytes& png) {
  std::uint32_t h = 0x811C9DC5u;
  for (std::uint8_t b : png) {
    h ^= b;
    h *= 16777619u;
  }
  return "image:" + QString::number(png.size()) + ":" + QString::number(h);
}

// ---- reassembly ----

void ClipboardImageChunkReassembler::discardExpired(std::int64_t nowMs) {
  for (auto it = assemblies_.begin(); it != assemblies_.end();) {
    if (nowMs - it->second.lastChunkAt > expiryMs_) it = assemblies_.erase(it);
    else ++it;
  }
}

ClipboardImageChunkResult ClipboardImageChunkReassembler::add(const QJsonObject& m) {
  std::int64_t now = Clock::instance().nowMs();
  discardExpired(now);
  QJsonValue idValue = m.value("transfer_id");
  auto reject = [&](const char* reason) {
    if (idValue.isString()) assemblies_.erase(idValue.toString());
    return ClipboardImageChunkResult{ClipboardImageChunkStatus::rejected, {}, reason};
  };
  if (m.value("type").toString() != "clipboard" || m.value("format").toString() != "image_chunk" ||
      m.value("mime").toString() != "image/png" || !m.value("type").isString() || !m.value("format").isString() ||
      !m.value("mime").isString())
    return reject("Unsupported clipboard chunk envelope");
  auto index = integer(m.value("chunk_index"));
  auto count = integer(m.value("chunk_count"));
  auto total = integer(m.value("total_bytes"));
  if (!idValue.isString() || !isUuid(idValue.toString()) || !index || !count || !total || !m.value("data").isString())
    return reject("Malformed clipboard chunk metadata");
  if (*count < 1 || *count > static_cast<std::int64_t>(kClipboardMaxChunks) || *index < 0 || *index >= *count ||
      *total < 1 || *total > static_cast<std::int64_t>(kClipboardPngMax) || *total < *count ||
      *count * static_cast<std::int64_t>(kClipboardChunkRaw) < *total)
    return reject("Clipboard chunk metadata exceeds limits");
  QString data = m.value("data").toString();
  if (data.isEmpty() || static_cast<std::size_t>(data.size()) > kClipboardChunkBase64)
    return reject("Clipboard chunk body exceeds limits");
  QByteArray ascii = data.toLatin1();
  auto bytes = data_channels::decode_base64_strict(std::string_view(ascii.constData(), static_cast<std::size_t>(ascii.size())));
  if (!bytes || data.size() != ascii.size()) return reject("Clipboard chunk is not valid base64");
  if (bytes->empty() || bytes->size() > kClipboardChunkRaw) return reject("Decoded clipboard chunk exceeds limits");

  QString id = idValue.toString();
  auto it = assemblies_.find(id);
  if (it == assemblies_.end()) {
    if (assemblies_.size() >= maxTransfers_) {
      auto oldest = assemblies_.begin();
      for (auto j = assemblies_.begin(); j != assemblies_.end(); ++j) {
        if (j->second.lastChunkAt < oldest->second.lastChunkAt ||
            (j->second.lastChunkAt == oldest->second.lastChunkAt && j->second.createdOrder < oldest->second.createdOrder))
          oldest = j;
      }
      assemblies_.erase(oldest);
    }
    Assembly a;
    a.chunkCount = static_cast<std::size_t>(*count);
    a.totalBytes = static_cast<std::size_t>(*total);
    a.parts.resize(a.chunkCount);
    a.lastChunkAt = now;
    a.createdOrder = nextOrder_++;
    it = assemblies_.emplace(id, std::move(a)).first;
  } else if (it->second.chunkCount != static_cast<std::size_t>(*count) ||
             it->second.totalBytes != static_cast<std::size_t>(*total)) {
    return reject("Clipboard chunk metadata changed mid-transfer");
  }
  Assembly& a = it->second;
  auto& slot = a.parts[static_cast<std::size_t>(*index)];
  if (slot) {
    if (*slot != *bytes) return reject("Conflicting duplicate clipboard chunk");
    a.lastChunkAt = now;
    return {};
  }
  if (a.bytesReceived + bytes->size() > a.totalBytes) return reject("Clipboard chunks exceed declared size");
  a.bytesReceived += bytes->size();
  a.chunksReceived += 1;
  a.lastChunkAt = now;
  slot = std::move(*bytes);
  if (a.chunksReceived < a.chunkCount) return {};
  if (a.bytesReceived != a.totalBytes) return reject("Clipboard image size does not match metadata");
  ClipboardBytes png;
  png.reserve(a.totalBytes);
  for (auto& s : a.parts) {
    if (!s) return reject("Clipboard image is missing a chunk");
    png.insert(png.end(), s->begin(), s->end());
  }
  assemblies_.erase(it);
  return {ClipboardImageChunkStatus::complete, std::move(png), {}};
}

// ---- the worker thread ----

class ClipboardWorker : public OrderedWorker {};

std::shared_ptr<platform::clipboard::Clipboard> systemClipboard() {
  static std::shared_ptr<platform::clipboard::Clipboard> clip = [] () -> std::shared_ptr<platform::clipboard::Clipboard> {
    auto opened = platform::clipboard::X11Clipboard::open("");
    if (!opened.ok()) {
      vlog::warning(kClipboardSyncTag, "Clipboard unavailable: " + QString::fromStdString(opened.error()));
      return nullptr;
    }
    return std::shared_ptr<platform::clipboard::Clipboard>(std::move(opened.value()));
  }();
  return clip;
}

// ---- sync ----

ClipboardSync::ClipboardSync(Ports ports, std::shared_ptr<platform::clipboard::Clipboard> clipboard)
    : ports_(std::move(ports)), clipboard_(std::move(clipboard)), worker_(std::make_shared<ClipboardWorker>()) {}

ClipboardSync::~ClipboardSync() {
  if (timer_) Clock::instance().cancel(timer_);
}

void ClipboardSync::start() {
  if (timer_) Clock::instance().cancel(timer_);
  timer_ = 0;
  arm();
  vlog::info(kClipboardSyncTag, "Clipboard sync started");
}

void ClipboardSync::arm() {
  std::weak_ptr<ClipboardSync> weak = weak_from_this();
  timer_ = Clock::instance().callLater(kPollMs, this, [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->arm();
    (void)s->poll();
  });
}

void ClipboardSync::stop() {
  if (timer_) Clock::instance().cancel(timer_);
  timer_ = 0;
  lastHash_.reset();
  reassembler_.clear();
  ++epoch_;
  ++generation_;
  activeToken_.reset();
  applyChain_ = completedFuture();
}

bool ClipboardSync::stillCurrent(std::uint64_t token) const { return activeToken_ && *activeToken_ == token; }

void ClipboardSync::ensureCurrent(std::uint64_t generation) const {
  if (generation_ != generation || activeToken_)
    throw StateError("Clipboard snapshot was superseded by a remote update");
}

Future<std::optional<ClipboardSync::Snapshot>> ClipboardSync::readLocal() {
  auto self = shared_from_this();
  auto clip = clipboard_;
  if (!clip) co_return std::nullopt;
  struct First {
    std::uint32_t seq = 0;
    std::optional<std::string> text;
    bool read = false;
  };
  std::optional<std::uint32_t> seen = retryRead_ ? std::nullopt : seenSequence_;
  auto first = worker_->run<First>([clip, seen] {
    First f;
    f.seq = clip->sequence_number();
    if (seen && *seen == f.seq) return f;
    f.read = true;
    f.text = clip->read_text();
    return f;
  });
  First got = co_await first;
  if (!got.read) co_return std::nullopt;
  seenSequence_ = got.seq;
  retryRead_ = false;
  if (got.text && !got.text->empty()) {
    Snapshot s;
    s.isText = true;
    s.text = QString::fromUtf8(got.text->data(), static_cast<qsizetype>(got.text->size()));
    s.hash = clipboardTextHash(s.text);
    co_return s;
  }
  std::optional<ClipboardBytes> png;
  try {
    auto reading = withTimeout(worker_->run<std::optional<ClipboardBytes>>([clip] { return clip->read_png(); }),
                               kPngReadMs, "PNG read timed out");
    png = co_await reading;
  } catch (...) {
    png.reset();
  }
  if (!png || png->empty()) co_return std::nullopt;
  Snapshot s;
  s.png = std::move(*png);
  s.hash = clipboardImageHash(s.png);
  co_return s;
}

Future<void> ClipboardSync::poll() {
  auto self = shared_from_this();
  reassembler_.discardExpired(Clock::instance().nowMs());
  if ((ports_.disposed && ports_.disposed()) || !(ports_.enabled && ports_.enabled()) || !ports_.transport ||
      !ports_.transport() || pollBusy_)
    co_return;
  pollBusy_ = true;
  std::exception_ptr failure;
  try {
    std::uint64_t g = generation_;
    auto reading = readLocal();
    std::optional<Snapshot> snap = co_await reading;
    if (snap && generation_ == g && !activeToken_ && snap->hash != lastHash_) {
      if (!snap->isText && snap->png.size() > kClipboardPngMax) {
        lastHash_ = snap->hash;
        vlog::warning(kClipboardSyncTag, "Clipboard image is too large to sync (" + QString::number(snap->png.size()) +
                                             " > 6290688 bytes)");
      } else {
        std::optional<QString> previous = lastHash_;
        QString hash = snap->hash;
        lastHash_ = hash;
        std::exception_ptr sendFailure;
        try {
          auto sending = send(std::move(*snap), g);
          co_await sending;
        } catch (...) {
          sendFailure = std::current_exception();
        }
        if (sendFailure) {
          if (lastHash_ == hash) lastHash_ = previous;
          retryRead_ = true;
          vlog::fine(kClipboardSyncTag, "Clipboard poll failed: " + errText(sendFailure));
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  pollBusy_ = false;
  if (failure) vlog::fine(kClipboardSyncTag, "Clipboard poll failed: " + errText(failure));
}

Future<void> ClipboardSync::send(Snapshot snapshot, std::uint64_t g) {
  auto self = shared_from_this();
  auto channel = ports_.transport ? ports_.transport() : nullptr;
  if (!channel) co_return;
  std::exception_ptr failure;
  try {
    ensureCurrent(g);
    if (snapshot.isText) {
      QString frame = buildClipboardTextMessage(snapshot.text);
      qsizetype size = frame.toUtf8().size();
      if (static_cast<std::size_t>(size) > kClipboardFrameMax) {
        vlog::warning(kClipboardSyncTag,
                      "Clipboard text is too large to sync (" + QString::number(size) + " > 61440 bytes)");
        co_return;
      }
      channel->sendText(frame);
      vlog::info(kClipboardSyncTag, "Clipboard sent to host (text)");
    } else if (snapshot.png.size() <= kClipboardChunkRaw) {
      QString frame = buildClipboardImageMessage(snapshot.png);
      channel->sendText(frame);
      vlog::info(kClipboardSyncTag,
                 "Clipboard image sent to host (" + QString::number(snapshot.png.size()) + " bytes)");
    } else {
      std::vector<QString> frames = buildClipboardImageChunkMessages(snapshot.png);
      std::size_t run = 0;
      for (const QString& frame : frames) {
        ensureCurrent(g);
        if (!channel->isOpen()) throw StateError("Clipboard data channel closed during image transfer");
        channel->sendText(frame);
        run += static_cast<std::size_t>(frame.size());  // frames are ASCII
        if (run >= kDrainEveryBytes) {
          run = 0;
          auto draining = drain(channel);
          co_await draining;
        }
      }
      vlog::info(kClipboardSyncTag, "Clipboard image sent to host (" + QString::number(snapshot.png.size()) +
                                        " bytes, " + QString::number(frames.size()) + " chunks)");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    vlog::warning(kClipboardSyncTag, "Failed to send clipboard: " + errText(failure));
    std::rethrow_exception(failure);
  }
}

Future<void> ClipboardSync::drain(std::shared_ptr<SessionDataChannel> channel) {
  auto self = shared_from_this();
  std::uint64_t amount = channel->bufferedAmount();
  if (amount <= kDrainAbove) co_return;
  std::uint64_t noted = amount;
  std::int64_t since = Clock::instance().nowMs();
  while (amount > kDrainTo) {
    if (!channel->isOpen()) throw StateError("Clipboard data channel closed while draining");
    auto pause = delay(5);
    co_await pause;
    amount = channel->bufferedAmount();
    if (amount < noted) {
      noted = amount;
      since = Clock::instance().nowMs();
    } else if (Clock::instance().nowMs() - since >= kDrainStallMs) {
      throw TimeoutError("Clipboard data channel send buffer stalled");
    }
  }
}

void ClipboardSync::enqueueIncoming(const QJsonObject& message) {
  ++generation_;
  std::uint64_t token = ++nextToken_;
  applyChain_ = runApply(applyChain_, message, epoch_, token);
}

Future<void> ClipboardSync::runApply(Future<void> previous, QJsonObject message, std::uint64_t epoch,
                                     std::uint64_t token) {
  auto self = shared_from_this();
  auto before = settled(previous);
  co_await before;
  if ((ports_.disposed && ports_.disposed()) || epoch != epoch_) co_return;
  activeToken_ = token;
  ++generation_;
  std::exception_ptr failure;
  try {
    auto applying = apply(std::move(message), token);
    co_await applying;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) vlog::warning(kClipboardSyncTag, "Failed to apply queued clipboard update: " + errText(failure));
  ++generation_;
  if (activeToken_ == token) activeToken_.reset();
}

Future<void> ClipboardSync::apply(QJsonObject m, std::uint64_t token) {
  auto self = shared_from_this();
  if ((ports_.disposed && ports_.disposed()) || !stillCurrent(token) || !(ports_.enabled && ports_.enabled())) co_return;
  QString format = m.value("format").isString() ? m.value("format").toString() : QString("text");
  if (format == "image_chunk") {
    auto result = reassembler_.add(m);
    if (result.status == ClipboardImageChunkStatus::rejected) {
      vlog::warning(kClipboardSyncTag, "Rejected incoming clipboard image chunk: " + result.reason);
    } else if (result.status == ClipboardImageChunkStatus::complete) {
      auto applying = applyImage(std::move(result.png), token);
      co_await applying;
    }
  } else if (format == "image") {
    QJsonValue data = m.value("data");
    if (!data.isString() || data.toString().isEmpty() ||
        static_cast<std::size_t>(data.toString().size()) > kClipboardImageBase64Max) {
      vlog::warning(kClipboardSyncTag, "Incoming legacy clipboard image exceeds the size limit");
      co_return;
    }
    QByteArray ascii = data.toString().toLatin1();
    auto png = data_channels::decode_base64_strict(std::string_view(ascii.constData(), static_cast<std::size_t>(ascii.size())));
    if (!png) {
      vlog::warning(kClipboardSyncTag, "Incoming clipboard image is not valid base64: invalid Base64");
      co_return;
    }
    if (png->empty() || png->size() > kClipboardPngMax) {
      vlog::warning(kClipboardSyncTag, "Incoming legacy clipboard image exceeds the size limit");
      co_return;
    }
    auto applying = applyImage(std::move(*png), token);
    co_await applying;
  } else if (format == "text") {
    if (!m.contains("text")) co_return;
    QString text = m.value("text").toString();
    std::optional<QString> previous = lastHash_;
    QString hash = clipboardTextHash(text);
    lastHash_ = hash;
    auto clip = clipboard_;
    std::exception_ptr failure;
    try {
      if (!clip) throw StateError("no clipboard");
      std::string bytes = text.toStdString();
      auto writing = worker_->run<bool>([clip, bytes] { return clip->write_text(bytes); });
      bool ok = co_await writing;
      if (!ok) throw StateError("the clipboard could not be taken");
    } catch (...) {
      failure = std::current_exception();
    }
    if ((ports_.disposed && ports_.disposed()) || !stillCurrent(token)) co_return;
    if (failure) {
      if (lastHash_ == hash) lastHash_ = previous;
      vlog::warning(kClipboardSyncTag, "Failed to apply incoming clipboard: " + errText(failure));
      co_return;
    }
    vlog::info(kClipboardSyncTag, "Applied incoming clipboard (text)");
  }
}

Future<void> ClipboardSync::applyImage(ClipboardBytes png, std::uint64_t token) {
  auto self = shared_from_this();
  if ((ports_.disposed && ports_.disposed()) || !stillCurrent(token) || png.empty() || png.size() > kClipboardPngMax)
    co_return;
  std::optional<QString> previous = lastHash_;
  QString hash = clipboardImageHash(png);
  lastHash_ = hash;
  auto clip = clipboard_;
  std::exception_ptr failure;
  std::optional<ClipboardBytes> back;
  try {
    if (!clip) throw StateError("no clipboard");
    auto writing = worker_->run<bool>([clip, png] { return clip->write_png(png); });
    bool ok = co_await writing;
    if (!ok) throw StateError("the clipboard could not be taken");
  } catch (...) {
    failure = std::current_exception();
  }
  if ((ports_.disposed && ports_.disposed()) || !stillCurrent(token)) co_return;
  if (!failure) {
    try {
      auto reading = withTimeout(worker_->run<std::optional<ClipboardBytes>>([clip] { return clip->read_png(); }),
                                 kPngReadMs, "PNG read timed out");
      back = co_await reading;
    } catch (...) {
      back.reset();
    }
    if ((ports_.disposed && ports_.disposed()) || !stillCurrent(token)) co_return;
    // What the system stores may be re-encoded: that is what the next poll reads back.
    lastHash_ = back && !back->empty() ? clipboardImageHash(*back) : hash;
    vlog::info(kClipboardSyncTag, "Applied incoming clipboard (image)");
    co_return;
  }
  if (lastHash_ == hash) lastHash_ = previous;
  vlog::warning(kClipboardSyncTag, "Failed to apply incoming clipboard (image): " + errText(failure));
}

}  // namespace app
