#include "streaming/pruning.h"

#include "base/clock.h"
#include "logging/log.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "streaming/input_slot.h"

namespace streaming {

std::optional<std::int64_t> whole_seconds_since(Instant then, Instant now) {
  if (then > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

PruneVerdict judge_viewer(const PruneFacts& f, Instant now) {
  PruneVerdict v;
  const int state = (f.state < 0 || f.state > 6) ? 0 : f.state;
  auto idle = whole_seconds_since(f.last_activity, now);
  auto age = whole_seconds_since(f.created_at, now);
  v.activity_stale = idle && *idle >= ACTIVITY_STALE_SECS;
  v.connect_timed_out = age && *age >= CONNECT_TIMEOUT_SECS;
  const bool judged = f.connected ? v.activity_stale : v.connect_timed_out;
  v.prune = state > 3 || judged || f.media_failed;
  v.no_local_candidates = v.prune && !f.connected && v.connect_timed_out && f.local_candidates == 0;
  return v;
}

std::optional<std::string> next_viewer_to_prune(ViewerMap::iterator& it, ViewerMap::iterator end,
                                                bool& no_local_candidates) {
  const Instant now = base::Clock::steady_now();
  for (; it != end; ++it) {
    const ViewerSession& s = it->second;
    PruneFacts f;
    f.state = s.peer_connection ? static_cast<int>(s.peer_connection->connection_state()) : 0;
    f.connected = s.connected->load();
    f.media_failed = s.media_failed && s.media_failed->load();
    f.created_at = s.created_at;
    f.last_activity = s.last_activity ? s.last_activity->read() : s.created_at;
    f.local_candidates = s.local_candidate_count->load();
    auto v = judge_viewer(f, now);
    if (!v.prune) continue;
    if (v.no_local_candidates) no_local_candidates = true;
    VLOG_WARN(kLogTarget,
              "Pruning viewer {} (pc={}, connected={}, activity_stale={}, connect_timed_out={}, local_candidates={})",
              it->first, rtc::to_string(static_cast<rtc::PeerConnectionState>(f.state > 6 ? 0 : f.state)), f.connected,
              v.activity_stale, v.connect_timed_out, f.local_candidates);
    std::string id = it->first;
    ++it;
    return id;
  }
  return std::nullopt;
}

void end_session(StreamingService& service) {
  auto sender = read_input_sender(*service.media.input_sender);
  if (!sender) return;
  base::Status st;
  {
    std::lock_guard l(sender->mu);
    st = sender->release_all_gamepads();
  }
  if (st.ok()) {
    VLOG_INFO(kLogTarget, "Unplugged all virtual gamepads (session end)");
  } else {
    VLOG_DEBUG(kLogTarget, "gamepad disconnect-all failed: {}", st.error());
  }
}

runtime::Task<void> run_clipboard_assembly_sweeper(std::weak_ptr<ClipboardAssemblies> weak) {
  for (;;) {
    co_await runtime::sleep(std::chrono::seconds(1));
    auto cache = weak.lock();
    if (!cache) co_return;
    auto g = co_await cache->entries.lock();
    g->expire(clipboard_assembly_time(base::Clock::steady_now()));
  }
}

void spawn_clipboard_assembly_sweeper(const runtime::Executor& ex, const SharedClipboardAssemblies& cache) {
  (void)runtime::spawn(ex, run_clipboard_assembly_sweeper(cache));
}

}  // namespace streaming
