#pragma once
// Which viewers to remove (dead connection, idle, never connected), the gamepad release at the
// end of a session, and the sweepers of the clipboard assembly caches.

#include <chrono>
#include <optional>
#include <string>

#include "rtc/types.h"
#include "streaming/service.h"

namespace streaming {

inline constexpr std::int64_t ACTIVITY_STALE_SECS = 15;
inline constexpr std::int64_t CONNECT_TIMEOUT_SECS = 30;

// What one judgement reads of a session.
struct PruneFacts {
  int state = 0;  // raw peer-connection state; above 6 counts as 0
  bool connected = false;
  bool media_failed = false;
  Instant created_at{};
  Instant last_activity{};
  std::uint64_t local_candidates = 0;
};

struct PruneVerdict {
  bool prune = false;
  bool activity_stale = false;
  bool connect_timed_out = false;
  bool no_local_candidates = false;  // raises the caller's flag
};

// Whole seconds elapsed from `then` to `now`; none when `then` lies after `now`.
std::optional<std::int64_t> whole_seconds_since(Instant then, Instant now);
PruneVerdict judge_viewer(const PruneFacts& facts, Instant now);

// The caller holds the viewers lock for the whole scan. Returns the next viewer to prune (and
// moves `it` past every viewer examined), or none at the end.
std::optional<std::string> next_viewer_to_prune(ViewerMap::iterator& it, ViewerMap::iterator end,
                                                bool& no_local_candidates);

// Releases every virtual gamepad viewers plugged in, when an input sender is installed.
void end_session(StreamingService& service);

// A detached task that sweeps the cache every second while the cache exists; it holds only a
// weak reference.
void spawn_clipboard_assembly_sweeper(const runtime::Executor& ex, const SharedClipboardAssemblies& cache);
runtime::Task<void> run_clipboard_assembly_sweeper(std::weak_ptr<ClipboardAssemblies> cache);

}  // namespace streaming
