#include "host/clipboard_poller.h"

#include "clipboard/access.h"
#include "clipboard/fingerprint.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "runtime/time.h"

namespace host {
namespace {

constexpr const char* kTarget = "velmora_host::host";

template <class Map>
runtime::Task<bool> has_entries(std::shared_ptr<runtime::AsyncMutex<Map>> map) {
  if (!map) co_return false;
  auto g = co_await map->lock();
  co_return !g->empty();
}

runtime::Task<std::optional<clipboard::ClipboardContent>> read_job() {
  try {
    auto job = runtime::spawn_blocking([] { return clipboard::read_clipboard(); });
    co_return co_await std::move(job);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

runtime::Task<void> run_clipboard_poller(std::shared_ptr<std::atomic<bool>> running,
                                         clipboard_channel::ClipboardRegistries registries, PollPasses passes) {
  std::uint32_t last_sequence = clipboard::sequence_number();
  const std::optional<std::string> nobody;
  for (;;) {
    if (passes) passes->fetch_add(1);
    if (!running || !running->load()) {
      VLOG_DEBUG(kTarget, "Clipboard poller stopped");
      co_return;
    }
    co_await runtime::sleep(kClipboardPollInterval);
    auto viewers_task = has_entries(registries.viewers);
    bool anyone = co_await std::move(viewers_task);
    if (!anyone) {
      auto companions_task = has_entries(registries.clipboard_peers);
      anyone = co_await std::move(companions_task);
    }
    if (!anyone) continue;
    const std::uint32_t seq = clipboard::sequence_number();
    if (seq == last_sequence) continue;
    last_sequence = seq;
    auto read_task = read_job();
    auto content = co_await std::move(read_task);
    if (!content) continue;
    if (content->kind == clipboard::ClipboardContent::Kind::Text) {
      const std::uint64_t fp = clipboard::fingerprint_text(content->text);
      if (fp == clipboard::LAST_FINGERPRINT.load(std::memory_order_relaxed)) continue;
      clipboard::LAST_FINGERPRINT.store(fp, std::memory_order_relaxed);
      auto frame = clipboard_channel::build_clipboard_text_frame(content->text);
      auto send = clipboard_channel::send_clipboard_text(nobody, registries, std::move(frame));
      co_await std::move(send);
      VLOG_DEBUG(kTarget, "Clipboard text synced to viewers");
    } else {
      const std::uint64_t fp = clipboard::fingerprint_image(content->png);
      if (fp == clipboard::LAST_FINGERPRINT.load(std::memory_order_relaxed)) continue;
      clipboard::LAST_FINGERPRINT.store(fp, std::memory_order_relaxed);
      const std::size_t size = content->png.size();
      auto send = clipboard_channel::send_clipboard_image(nobody, registries, std::move(content->png));
      co_await std::move(send);
      VLOG_DEBUG(kTarget, "Clipboard image synced to viewers ({} bytes PNG)", size);
    }
  }
}

}  // namespace host
