#include "file_transfer/records.h"

#include <unistd.h>

#include <limits>
#include <system_error>
#include <vector>

#include "logging/log.h"

namespace file_transfer {

void stop_download(DownloadRecord& record) {
  record.cancelled.store(true);
  record.acked_bytes.store(std::numeric_limits<std::uint64_t>::max());
  record.ack_signal.notify_one();
}

runtime::Task<void> cancel_downloads(DownloadRegistry downloads, std::string viewer_id,
                                     std::optional<std::uint64_t> channel_tag) {
  std::vector<std::shared_ptr<DownloadRecord>> removed;
  {
    auto g = co_await downloads->lock();
    for (auto it = g->begin(); it != g->end();) {
      if (it->second && it->second->viewer_id == viewer_id &&
          (!channel_tag || it->second->channel_tag == *channel_tag)) {
        removed.push_back(std::move(it->second));
        it = g->erase(it);
      } else {
        ++it;
      }
    }
  }
  // Released outside the lock, so a woken sender that touches the registry does not wait here.
  for (auto& r : removed) stop_download(*r);
}

runtime::Task<void> cancel_viewer_transfers(DownloadRegistry downloads, std::string viewer_id) {
  auto cancelling = cancel_downloads(std::move(downloads), std::move(viewer_id), std::nullopt);
  co_await std::move(cancelling);
}

runtime::Task<void> remove_abandoned_uploads(UploadRegistry uploads, std::string viewer_id) {
  std::vector<std::filesystem::path> partial;
  {
    auto g = co_await uploads->lock();
    for (auto it = g->begin(); it != g->end();) {
      if (it->second.viewer_id == viewer_id && !it->second.finished) {
        if (!it->second.partial_path.empty()) partial.push_back(it->second.partial_path);
        it = g->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& p : partial) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    if (ec) VLOG_WARN(kLogTarget, "Failed to remove abandoned partial upload {}: {}", p.string(), ec.message());
  }
}

}  // namespace file_transfer
