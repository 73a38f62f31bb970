#include "streaming/resolve.h"

#include <algorithm>

namespace streaming {
namespace {

template <class Map>
runtime::Task<std::vector<std::string>> keys_of(Map map) {
  std::vector<std::string> keys;
  auto g = co_await map->lock();
  keys.reserve(g->size());
  for (const auto& [id, _] : *g) keys.push_back(id);
  co_return keys;
}

}  // namespace

std::optional<std::string> pick_companion_viewer(const std::vector<std::string>& candidates,
                                                 const std::optional<std::string>& from_id) {
  if (!from_id) return std::nullopt;
  if (std::find(candidates.begin(), candidates.end(), *from_id) == candidates.end()) return std::nullopt;
  return from_id;
}

runtime::Task<std::optional<std::string>> resolve_viewer_id(SharedViewers viewers, std::optional<std::string> from_id) {
  if (!from_id) co_return std::nullopt;
  auto g = co_await viewers->lock();
  if (g->count(*from_id) == 0) co_return std::nullopt;
  co_return from_id;
}

runtime::Task<std::optional<std::string>> resolve_file_peer_viewer(FileOnlyPeers peers,
                                                                   std::optional<std::string> from_id) {
  auto keys = co_await keys_of(std::move(peers));
  co_return pick_companion_viewer(keys, from_id);
}

runtime::Task<std::optional<std::string>> resolve_clipboard_companion_viewer(ClipboardPeers peers,
                                                                             std::optional<std::string> from_id) {
  auto keys = co_await keys_of(std::move(peers));
  co_return pick_companion_viewer(keys, from_id);
}

runtime::Task<bool> is_active_or_pending_viewer(std::string viewer_id, SharedViewers viewers, PendingViewers pending) {
  {
    auto g = co_await viewers->lock();
    if (g->count(viewer_id) != 0) co_return true;
  }
  auto g = co_await pending->lock();
  for (const auto& p : *g) {
    if (p.viewer_id == viewer_id) co_return true;
  }
  co_return false;
}

}  // namespace streaming
