#include "clipboard_sync.h"

#include <QCoreApplication>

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

ClipboardImageChunkResult ClipboardImageChunkReassembler::add(const messages::Value& m) {
  auto outcome = chunks_.add(m, std::chrono::milliseconds(Clock::instance().nowMs()));
  if (outcome.error) {
    QString reason = QString::fromStdString(*outcome.error);
    if (!reason.isEmpty()) reason[0] = reason[0].toUpper();
    return {ClipboardImageChunkStatus::rejected, {}, reason};
  }
  if (outcome.png) return {ClipboardImageChunkStatus::complete, std::move(*outcome.png), {}};
  return {};
}

// ---- the worker thread ----

class ClipboardWorker : public OrderedWorker {};

std::shared_ptr<platform::clipboard::Clipboard> systemClipboard() {
  static std::shared_ptr<platform::clipboard::Clipboard> clip =
      []() -> std::shared_ptr<platform::clipboard::Clipboard> {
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
  runs_.invalidate();
  gate_.invalidate();
  activeToken_.reset();
  applyChain_ = completedFuture();
}

bool ClipboardSync::stillCurrent(std::uint64_t token) const { return activeToken_ && *activeToken_ == token; }

void ClipboardSync::ensureCurrent(std::int64_t generation) const {
  if (!gate_.isCurrent(generation) || activeToken_)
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
    const std::int64_t g = gate_.generation();
    auto reading = readLocal();
    std::optional<Snapshot> snap = co_await reading;
    if (snap && gate_.isCurrent(g) && !activeToken_ && snap->hash != lastHash_) {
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

Future<void> ClipboardSync::send(Snapshot snapshot, std::int64_t g) {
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

void ClipboardSync::enqueueIncoming(const messages::Value& message) {
  gate_.invalidate();
  std::uint64_t token = ++nextToken_;
  applyChain_ = runApply(applyChain_, message, runs_.generation(), token);
}

Future<void> ClipboardSync::runApply(Future<void> previous, messages::Value message, std::int64_t run,
                                     std::uint64_t token) {
  auto self = shared_from_this();
  auto before = settled(previous);
  co_await before;
  if ((ports_.disposed && ports_.disposed()) || !runs_.isCurrent(run)) co_return;
  activeToken_ = token;
  gate_.invalidate();
  std::exception_ptr failure;
  try {
    auto applying = apply(std::move(message), token);
    co_await applying;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) vlog::warning(kClipboardSyncTag, "Failed to apply queued clipboard update: " + errText(failure));
  gate_.invalidate();
  if (activeToken_ == token) activeToken_.reset();
}

Future<void> ClipboardSync::apply(messages::Value m, std::uint64_t token) {
  auto self = shared_from_this();
  if ((ports_.disposed && ports_.disposed()) || !stillCurrent(token) || !(ports_.enabled && ports_.enabled()))
    co_return;
  auto member = [&](std::string_view key) -> std::optional<std::string> {
    const messages::Value* v = m.find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  const QString format = QString::fromStdString(member("format").value_or("text"));
  if (format == "image_chunk") {
    auto result = reassembler_.add(m);
    if (result.status == ClipboardImageChunkStatus::rejected) {
      vlog::warning(kClipboardSyncTag, "Rejected incoming clipboard image chunk: " + result.reason);
    } else if (result.status == ClipboardImageChunkStatus::complete) {
      auto applying = applyImage(std::move(result.png), token);
      co_await applying;
    }
  } else if (format == "image") {
    const std::optional<std::string> data = member("data");
    if (!data || data->empty() || data->size() > kClipboardImageBase64Max) {
      vlog::warning(kClipboardSyncTag, "Incoming legacy clipboard image exceeds the size limit");
      co_return;
    }
    auto png = data_channels::decode_base64_strict(*data);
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
    if (!m.find("text")) co_return;
    const QString text = QString::fromStdString(member("text").value_or(std::string()));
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
