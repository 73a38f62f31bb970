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
#include "app_log.h"

namespace app {

namespace {

constexpr const char* kClipboardSyncTag = "RemoteSession";
constexpr std::size_t kDrainEveryBytes = 262144;
constexpr std::uint64_t kDrainAbove = 524288;
constexpr std::uint64_t kDrainTo = 131072;
constexpr std::int64_t kDrainStallMs = 30000;

base::Status checkPngSize(std::size_t size) {
  if (size < 1 || size > kClipboardPngMax) return base::Err("Clipboard PNG must be 1..6290688 bytes");
  return base::ok();
}

QString fromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

// ---- frames ----

QString buildClipboardTextMessage(const QString& text) {
  return fromUtf8(data_channels::clipboard_text_frame(text.toStdString()));
}

base::Result<QString> buildClipboardImageMessage(const ClipboardBytes& png) {
  VR_TRY_STATUS(checkPngSize(png.size()));
  if (png.size() > kClipboardChunkRaw) return base::Err("Clipboard image needs chunking");
  auto frames = data_channels::clipboard_image_frames(png);
  if (!frames.ok()) return base::Err("Legacy clipboard image frame exceeds the safe limit");
  return fromUtf8(frames.value().front());
}

base::Result<std::vector<QString>> buildClipboardImageChunkMessages(const ClipboardBytes& png) {
  VR_TRY_STATUS(checkPngSize(png.size()));
  std::size_t n = (png.size() + kClipboardChunkRaw - 1) / kClipboardChunkRaw;
  if (n > kClipboardMaxChunks) return base::Err("Clipboard image requires too many chunks");
  auto frames = data_channels::clipboard_image_frames(png);
  if (!frames.ok()) return frames.err();
  std::vector<QString> out;
  out.reserve(frames.value().size());
  for (const std::string& f : frames.value()) {
    if (f.size() > kClipboardFrameMax)
      return base::Err("Clipboard chunk frame is " + std::to_string(f.size()) + " bytes (limit 61440)");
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

ClipboardImageChunkResult ClipboardImageChunkReassembler::add(const messages::Value& m, std::int64_t nowMs) {
  auto outcome = chunks_.add(m, std::chrono::milliseconds(nowMs));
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

std::shared_ptr<platform::clipboard::Clipboard> SystemClipboard::get() {
  if (opened_) return clipboard_;
  opened_ = true;
  auto opened = platform::clipboard::X11Clipboard::open("");
  if (!opened.ok()) {
    logs::warning(kClipboardSyncTag, "Clipboard unavailable: " + QString::fromStdString(opened.error()));
    return nullptr;
  }
  clipboard_ = std::shared_ptr<platform::clipboard::Clipboard>(std::move(opened.value()));
  return clipboard_;
}

// ---- sync ----

ClipboardSync::ClipboardSync(Clock& clock, Ports ports, std::shared_ptr<platform::clipboard::Clipboard> clipboard)
    : clock_(clock),
      ports_(std::move(ports)),
      clipboard_(std::move(clipboard)),
      worker_(std::make_shared<ClipboardWorker>()) {}

ClipboardSync::~ClipboardSync() {
  runs_.close();
  if (timer_) clock_.cancel(timer_);
}

void ClipboardSync::start() {
  if (timer_) clock_.cancel(timer_);
  timer_ = 0;
  arm();
  logs::info(kClipboardSyncTag, "Clipboard sync started");
}

void ClipboardSync::arm() {
  timer_ = clock_.callLater(kPollMs, this, runs_.bind([this] {
    arm();
    (void)poll();
  }));
}

void ClipboardSync::stop() {
  if (timer_) clock_.cancel(timer_);
  timer_ = 0;
  lastHash_.reset();
  reassembler_.clear();
  runs_.invalidate();
  gate_.invalidate();
  activeToken_.reset();
  applyChain_ = completedFuture();
}

bool ClipboardSync::stillCurrent(std::uint64_t token) const { return activeToken_ && *activeToken_ == token; }

base::Status ClipboardSync::ensureCurrent(std::int64_t generation) const {
  if (!gate_.isCurrent(generation) || activeToken_)
    return base::Err("Clipboard snapshot was superseded by a remote update");
  return base::ok();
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
  base::Result<First> firstRead = co_await first;
  if (!firstRead.ok() || !firstRead->read) co_return std::nullopt;
  const First& got = *firstRead;
  seenSequence_ = got.seq;
  retryRead_ = false;
  if (got.text && !got.text->empty()) {
    Snapshot s;
    s.isText = true;
    s.text = QString::fromUtf8(got.text->data(), static_cast<qsizetype>(got.text->size()));
    s.hash = clipboardTextHash(s.text);
    co_return s;
  }
  std::optional<LateImage> late = std::exchange(lateImage_, std::nullopt);
  if (late && late->sequence == got.seq) {
    Snapshot s;
    s.png = std::move(late->png);
    s.hash = clipboardImageHash(s.png);
    co_return s;
  }
  auto reading = readPng(clip, got.seq);
  // A clipboard without a readable image has nothing to send; the next change is read again. A
  // read that ran out of time is tried again at the next tick, as the content is still unseen,
  // but only so often for one content: an owner that never answers in time is not read forever.
  base::Result<std::optional<ClipboardBytes>> png = co_await reading;
  if (!png.ok()) retryRead_ = png.kind() != base::ErrorKind::timed_out || readAgainAfterTimeout(got.seq);
  if (!png.ok() || !*png || (*png)->empty()) co_return std::nullopt;
  Snapshot s;
  s.png = std::move(**png);
  s.hash = clipboardImageHash(s.png);
  co_return s;
}

Future<base::Result<std::optional<ClipboardBytes>>> ClipboardSync::readPng(
    std::shared_ptr<platform::clipboard::Clipboard> clip, std::optional<std::uint32_t> sequence) {
  auto self = shared_from_this();
  Promise<void> started;
  auto job = worker_->run<std::optional<ClipboardBytes>>([clip] { return clip->read_png(); }, started);
  // The limit counts from when the read began: one queued behind a slow write is not slow itself.
  auto began = started.future();
  co_await began;
  auto reading = withTimeout(clock_, job, kPngReadMs, "PNG read timed out");
  base::Result<std::optional<ClipboardBytes>> png = co_await reading;
  if (sequence && !png.ok() && png.kind() == base::ErrorKind::timed_out) {
    // Its image, once it has one, is what the next tick sends for this content.
    job.then(gate_.bind([this, sequence](const base::Result<std::optional<ClipboardBytes>>& ended) {
      if (!ended.ok() || !*ended || (*ended)->empty()) return;
      lateImage_ = LateImage{*sequence, **ended};
      retryRead_ = true;
    }));
  }
  co_return png;
}

bool ClipboardSync::readAgainAfterTimeout(std::uint32_t sequence) {
  if (timedOutSequence_ != sequence) {
    timedOutSequence_ = sequence;
    timedOutReads_ = 0;
  }
  if (++timedOutReads_ < kPngReadAttempts) return true;
  if (timedOutReads_ == kPngReadAttempts)
    logs::warning(kClipboardSyncTag, "Clipboard image read timed out " + QString::number(kPngReadAttempts) +
                                         " times; it is read again once the clipboard changes");
  return false;
}

Future<void> ClipboardSync::poll() {
  auto self = shared_from_this();
  reassembler_.discardExpired(clock_.nowMs());
  if ((ports_.disposed && ports_.disposed()) || !(ports_.enabled && ports_.enabled()) || !ports_.transport ||
      !ports_.transport() || pollBusy_)
    co_return;
  pollBusy_ = true;
  const std::int64_t g = gate_.generation();
  auto reading = readLocal();
  std::optional<Snapshot> snap = co_await reading;
  // Read while a host update was applied: judged again at the next tick, as the unchanged
  // clipboard is otherwise not read again.
  if (snap && (!gate_.isCurrent(g) || activeToken_)) retryRead_ = true;
  if (snap && gate_.isCurrent(g) && !activeToken_ && snap->hash != lastHash_) {
    if (!snap->isText && snap->png.size() > kClipboardPngMax) {
      lastHash_ = snap->hash;
      logs::warning(kClipboardSyncTag,
                    "Clipboard image is too large to sync (" + QString::number(snap->png.size()) + " > 6290688 bytes)");
    } else {
      std::optional<QString> previous = lastHash_;
      QString hash = snap->hash;
      lastHash_ = hash;
      auto sending = send(std::move(*snap), g);
      base::Status sent = co_await sending;
      if (!sent.ok()) {
        if (lastHash_ == hash) lastHash_ = previous;
        retryRead_ = true;
        logs::debug(kClipboardSyncTag, "Clipboard poll failed: " + errText(sent.err()));
      }
    }
  }
  pollBusy_ = false;
}

Future<base::Status> ClipboardSync::send(Snapshot snapshot, std::int64_t g) {
  auto self = shared_from_this();
  auto channel = ports_.transport ? ports_.transport() : nullptr;
  if (!channel) co_return base::ok();
  auto sending = sendOn(channel, std::move(snapshot), g);
  base::Status sent = co_await sending;
  if (!sent.ok()) logs::warning(kClipboardSyncTag, "Failed to send clipboard: " + errText(sent.err()));
  co_return sent;
}

Future<base::Status> ClipboardSync::sendOn(std::shared_ptr<SessionDataChannel> channel, Snapshot snapshot,
                                           std::int64_t g) {
  auto self = shared_from_this();
  auto sendFrame = [&channel](const QString& frame) { return channel->sendText(frame); };
  if (base::Status current = ensureCurrent(g); !current.ok()) co_return current;
  if (snapshot.isText) {
    QString frame = buildClipboardTextMessage(snapshot.text);
    qsizetype size = frame.toUtf8().size();
    if (static_cast<std::size_t>(size) > kClipboardFrameMax) {
      logs::warning(kClipboardSyncTag,
                    "Clipboard text is too large to sync (" + QString::number(size) + " > 61440 bytes)");
      co_return base::ok();
    }
    if (base::Status sent = sendFrame(frame); !sent.ok()) co_return sent;
    logs::info(kClipboardSyncTag, "Clipboard sent to host (text)");
  } else if (snapshot.png.size() <= kClipboardChunkRaw) {
    base::Result<QString> frame = buildClipboardImageMessage(snapshot.png);
    if (!frame.ok()) co_return frame.err();
    if (base::Status sent = sendFrame(*frame); !sent.ok()) co_return sent;
    logs::info(kClipboardSyncTag, "Clipboard image sent to host (" + QString::number(snapshot.png.size()) + " bytes)");
  } else {
    base::Result<std::vector<QString>> frames = buildClipboardImageChunkMessages(snapshot.png);
    if (!frames.ok()) co_return frames.err();
    std::size_t run = 0;
    for (const QString& frame : *frames) {
      if (base::Status current = ensureCurrent(g); !current.ok()) co_return current;
      if (!channel->isOpen()) co_return base::Err("Clipboard data channel closed during image transfer");
      if (base::Status sent = sendFrame(frame); !sent.ok()) co_return sent;
      run += static_cast<std::size_t>(frame.size());  // frames are ASCII
      if (run >= kDrainEveryBytes) {
        run = 0;
        auto draining = drain(channel);
        base::Status drained = co_await draining;
        if (!drained.ok()) co_return drained;
      }
    }
    logs::info(kClipboardSyncTag, "Clipboard image sent to host (" + QString::number(snapshot.png.size()) + " bytes, " +
                                      QString::number(frames->size()) + " chunks)");
  }
  co_return base::ok();
}

Future<base::Status> ClipboardSync::drain(std::shared_ptr<SessionDataChannel> channel) {
  auto self = shared_from_this();
  std::uint64_t amount = channel->bufferedAmount();
  if (amount <= kDrainAbove) co_return base::ok();
  std::uint64_t noted = amount;
  std::int64_t since = clock_.nowMs();
  while (amount > kDrainTo) {
    if (!channel->isOpen()) co_return base::Err("Clipboard data channel closed while draining");
    auto pause = delay(clock_, 5);
    co_await pause;
    amount = channel->bufferedAmount();
    if (amount < noted) {
      noted = amount;
      since = clock_.nowMs();
    } else if (clock_.nowMs() - since >= kDrainStallMs) {
      co_return base::Err(base::ErrorKind::timed_out, "Clipboard data channel send buffer stalled");
    }
  }
  co_return base::ok();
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
  auto applying = apply(std::move(message), token);
  co_await applying;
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
    auto result = reassembler_.add(m, clock_.nowMs());
    if (result.status == ClipboardImageChunkStatus::rejected) {
      logs::warning(kClipboardSyncTag, "Rejected incoming clipboard image chunk: " + result.reason);
    } else if (result.status == ClipboardImageChunkStatus::complete) {
      auto applying = applyImage(std::move(result.png), token);
      co_await applying;
    }
  } else if (format == "image") {
    const std::optional<std::string> data = member("data");
    if (!data || data->empty() || data->size() > kClipboardImageBase64Max) {
      logs::warning(kClipboardSyncTag, "Incoming legacy clipboard image exceeds the size limit");
      co_return;
    }
    auto png = data_channels::decode_base64_strict(*data);
    if (!png) {
      logs::warning(kClipboardSyncTag, "Incoming clipboard image is not valid base64: invalid Base64");
      co_return;
    }
    if (png->empty() || png->size() > kClipboardPngMax) {
      logs::warning(kClipboardSyncTag, "Incoming legacy clipboard image exceeds the size limit");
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
    std::string bytes = text.toStdString();
    auto writing = write([bytes](platform::clipboard::Clipboard& clip) { return clip.write_text(bytes); });
    base::Status written = co_await writing;
    if ((ports_.disposed && ports_.disposed()) || !stillCurrent(token)) co_return;
    if (!written.ok()) {
      if (lastHash_ == hash) lastHash_ = previous;
      logs::warning(kClipboardSyncTag, "Failed to apply incoming clipboard: " + errText(written.err()));
      co_return;
    }
    logs::info(kClipboardSyncTag, "Applied incoming clipboard (text)");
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
  auto writing = write([png](platform::clipboard::Clipboard& c) { return c.write_png(png); });
  base::Status written = co_await writing;
  if ((ports_.disposed && ports_.disposed()) || !stillCurrent(token)) co_return;
  if (written.ok()) {
    auto reading = readPng(clip, std::nullopt);
    // Without a read-back the hash of what was written stands.
    base::Result<std::optional<ClipboardBytes>> back = co_await reading;
    if ((ports_.disposed && ports_.disposed()) || !stillCurrent(token)) co_return;
    // What the system stores may be re-encoded: that is what the next poll reads back.
    lastHash_ = back.ok() && *back && !(*back)->empty() ? clipboardImageHash(**back) : hash;
    logs::info(kClipboardSyncTag, "Applied incoming clipboard (image)");
    co_return;
  }
  if (lastHash_ == hash) lastHash_ = previous;
  logs::warning(kClipboardSyncTag, "Failed to apply incoming clipboard (image): " + errText(written.err()));
}

Future<base::Status> ClipboardSync::write(std::function<bool(platform::clipboard::Clipboard&)> put) {
  auto self = shared_from_this();
  auto clip = clipboard_;
  if (!clip) co_return base::Err("no clipboard");
  auto writing = worker_->run<bool>([clip, put] { return put(*clip); });
  const base::Result<bool> took = co_await writing;
  if (!took.ok()) co_return took.err();
  if (!*took) co_return base::Err("the clipboard could not be taken");
  co_return base::ok();
}

}  // namespace app
