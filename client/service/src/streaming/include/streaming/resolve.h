#pragma once
// Which viewer an answer, candidate or request addresses. The sender is the server-filled
// `from_id` only: a message without it, or naming nobody we offered to, reaches no viewer
// (payloads never choose the peer, and there is no single-viewer fallback).

#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "streaming/service.h"

namespace streaming {

runtime::Task<std::optional<std::string>> resolve_viewer_id(SharedViewers viewers, std::optional<std::string> from_id);
runtime::Task<std::optional<std::string>> resolve_file_peer_viewer(FileOnlyPeers peers,
                                                                   std::optional<std::string> from_id);
runtime::Task<std::optional<std::string>> resolve_clipboard_companion_viewer(ClipboardPeers peers,
                                                                             std::optional<std::string> from_id);
// `from_id` when it is one of `candidates` (exact bytes), else none.
std::optional<std::string> pick_companion_viewer(const std::vector<std::string>& candidates,
                                                 const std::optional<std::string>& from_id);
// A key of `viewers`, or listed among the pending viewers.
runtime::Task<bool> is_active_or_pending_viewer(std::string viewer_id, SharedViewers viewers, PendingViewers pending);

}  // namespace streaming
