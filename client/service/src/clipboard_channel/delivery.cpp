#include <algorithm>

#include "base/clock.h"
#include "fmt/format.h"
#include "logging/log.h"
#include "runtime/time.h"
#include "clipboard_channel/clipboard.h"

namespace clipboard_channel {
namespace {

constexpr std::uint64_t kHighWater = 524'288;
constexpr std::uint64_t kLowWater = 131'072;
constexpr auto kPollInterval = std::chrono::milliseconds(2);
constexpr auto kProgressLimit = std::chrono::seconds(30);

class RtcClipboardChannel final : public ClipboardChannel {
 public:
  explicit RtcClipboardChannel(std::shared_ptr<rtc::DataChannel> ch) : ch_(std::move(ch)) {}
  std::string label() override { return ch_->label(); }
  bool is_open() override { return ch_->ready_state() == rtc::DataChannelState::Open; }
  runtime::Task<std::uint64_t> buffered_amount() override { co_return ch_->buffered_amount(); }
  runtime::Task<base::Status> send_text(std::string text) override { co_return ch_->send_text(text); }

 private:
  std::shared_ptr<rtc::DataChannel> ch_;
};

template <class Map>
runtime::Task<std::vector<std::string>> ids_of(std::shared_ptr<AsyncMutex<Map>> map) {
  std::vector<std::string> ids;
  if (!map) co_return ids;
  auto g = co_await map->lock();
  for (const auto& [id, _] : *g) ids.push_back(id);
  co_return ids;
}

// Waits while the channel buffers more than the high-water mark; an error text when it closed
// or made no progress for too long.
runtime::Task<std::optional<std::string>> wait_for_room(ClipboardChannel& ch) {
  std::uint64_t amount = co_await ch.buffered_amount();
  if (amount <= kHighWater) co_return std::nullopt;
  auto last_progress = base::Clock::steady_now();
  for (;;) {
    if (!ch.is_open()) co_return std::string("clipboard data channel closed under backpressure");
    co_await runtime::sleep(kPollInterval);
    const std::uint64_t now_amount = co_await ch.buffered_amount();
    const auto now = base::Clock::steady_now();
    if (now_amount < amount) {
      last_progress = now;
    } else if (now - last_progress > kProgressLimit) {
      co_return std::string("clipboard data channel made no backpressure progress for 30 seconds");
    }
    amount = now_amount;
    if (amount <= kLowWater) co_return std::nullopt;
  }
}

runtime::Task<void> run_relay_item(SharedClipboardRelayItem item, std::string viewer_id,
                                   ClipboardRegistries registries) {
  std::optional<std::string> excluded = viewer_id;
  if (item->kind == ClipboardRelayItem::Kind::Text) {
    auto task = send_clipboard_text(excluded, registries, item->bytes);
    co_await std::move(task);
  } else {
    ClipboardBytes png(item->bytes.begin(), item->bytes.end());
    auto task = send_clipboard_image(excluded, registries, std::move(png));
    co_await std::move(task);
  }
}

}  // namespace

std::shared_ptr<ClipboardChannel> clipboard_channel_of(std::shared_ptr<rtc::DataChannel> channel) {
  if (!channel) return nullptr;
  return std::make_shared<RtcClipboardChannel>(std::move(channel));
}

ClipboardRegistries ClipboardRegistries::of(const StreamingService& service) {
  ClipboardRegistries r;
  r.viewers = service.tables.viewers;
  r.clipboard_peers = service.tables.clipboard_peers;
  return r;
}

std::vector<ClipboardTargetId> choose_clipboard_targets(const std::vector<std::string>& viewer_ids,
                                                        const std::vector<std::string>& companion_ids,
                                                        const std::optional<std::string>& excluded) {
  std::vector<ClipboardTargetId> out;
  for (const auto& id : viewer_ids) {
    if (excluded && id == *excluded) continue;
    out.push_back({id, ClipboardTargetKind::Main});
  }
  for (const auto& id : companion_ids) {
    if (excluded && id == *excluded) continue;
    if (std::find(viewer_ids.begin(), viewer_ids.end(), id) != viewer_ids.end()) continue;
    out.push_back({id, ClipboardTargetKind::Companion});
  }
  return out;
}

runtime::Task<void> send_clipboard_text(std::optional<std::string> excluded, ClipboardRegistries registries,
                                        std::string frame) {
  auto frames = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{std::move(frame)});
  auto task = send_clipboard_frame(std::move(excluded), std::move(registries), std::move(frames));
  co_await std::move(task);
}

runtime::Task<void> send_clipboard_image(std::optional<std::string> excluded, ClipboardRegistries registries,
                                         ClipboardBytes png) {
  auto built = build_clipboard_image_frames(png);
  if (!built) {
    VLOG_WARN(kLogTarget, "Dropping clipboard PNG ({} bytes): {}", png.size(), built.error());
    co_return;
  }
  auto frames = std::make_shared<const std::vector<std::string>>(std::move(*built));
  auto task = send_clipboard_frame(std::move(excluded), std::move(registries), std::move(frames));
  co_await std::move(task);
}

runtime::Task<void> send_clipboard_frame(std::optional<std::string> excluded, ClipboardRegistries registries,
                                         ClipboardFrames frames) {
  auto viewer_ids_task = ids_of(registries.viewers);
  const auto viewer_ids = co_await std::move(viewer_ids_task);
  auto companion_ids_task = ids_of(registries.clipboard_peers);
  const auto companion_ids = co_await std::move(companion_ids_task);
  const auto chosen = choose_clipboard_targets(viewer_ids, companion_ids, excluded);
  if (chosen.empty()) co_return;

  std::vector<std::pair<std::shared_ptr<rtc::DataChannel>, ClipboardSendLock>> picked;
  if (registries.viewers) {
    auto g = co_await registries.viewers->lock();
    for (const auto& t : chosen) {
      if (t.kind != ClipboardTargetKind::Main) continue;
      auto it = g->find(t.viewer_id);
      if (it != g->end()) picked.emplace_back(it->second.input_reliable, it->second.input_send_lock);
    }
  }
  if (registries.clipboard_peers) {
    auto g = co_await registries.clipboard_peers->lock();
    for (const auto& t : chosen) {
      if (t.kind != ClipboardTargetKind::Companion) continue;
      auto it = g->find(t.viewer_id);
      if (it != g->end()) picked.emplace_back(it->second.channel, it->second.send_lock);
    }
  }
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> writers;
  for (auto& [channel, lock] : picked) {
    auto adapted = channel ? registries.adapt(channel) : nullptr;
    if (!adapted || !lock) continue;
    ClipboardTarget target{std::move(adapted), lock};
    writers.push_back(runtime::spawn(ex, run_clipboard_channel_writer(std::move(target), frames)));
  }
  for (auto& w : writers) {
    auto joined = co_await w.join();
    if (!joined.ok()) VLOG_WARN(kLogTarget, "Clipboard send task failed: {}", joined.error());
  }
}

runtime::Task<void> run_clipboard_channel_writer(ClipboardTarget target, ClipboardFrames frames) {
  auto guard = co_await target.send_lock->lock();
  const std::string label = target.channel->label();
  std::optional<std::string> failure;
  for (const auto& frame : *frames) {
    if (frame.size() > kClipboardFrameBudget) {
      failure =
          fmt::format("dropping oversized clipboard frame ({} bytes, limit {})", frame.size(), kClipboardFrameBudget);
      break;
    }
    if (!target.channel->is_open()) {
      failure = "clipboard data channel is not open";
      break;
    }
    auto room = wait_for_room(*target.channel);
    failure = co_await std::move(room);
    if (failure) break;
    std::string copy = frame;
    auto send = target.channel->send_text(std::move(copy));
    auto sent = co_await std::move(send);
    if (!sent.ok()) {
      failure = sent.error();
      break;
    }
  }
  if (failure) VLOG_WARN(kLogTarget, "Clipboard send failed on {} channel: {}", label, *failure);
}

std::shared_ptr<ClipboardRelaySender> spawn_clipboard_sync(const runtime::Executor& executor, std::string viewer_id,
                                                           ClipboardRegistries registries) {
  auto [tx, rx] = runtime::watch::channel<SharedClipboardRelayItem>(nullptr);
  (void)runtime::spawn(executor, run_clipboard_sync(std::move(viewer_id), std::move(rx), std::move(registries)));
  return std::make_shared<ClipboardRelaySender>(std::move(tx));
}

runtime::Task<void> run_clipboard_sync(std::string viewer_id, runtime::watch::Receiver<SharedClipboardRelayItem> items,
                                       ClipboardRegistries registries) {
  for (;;) {
    auto changed = co_await items.changed();
    if (!changed.ok()) co_return;
    SharedClipboardRelayItem item = items.borrow_and_update();
    if (!item) continue;
    auto task = run_relay_item(std::move(item), viewer_id, registries);
    co_await std::move(task);
  }
}

}  // namespace clipboard_channel
