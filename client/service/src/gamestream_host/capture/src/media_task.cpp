#include "gamestream_host/media_task.h"

#include <algorithm>
#include <map>

#include "gamestream_host/session_teardown.h"
#include "gamestream_host/stun.h"
#include "logging/log.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace gamestream_host {

runtime::Task<void> spawn_media_task(MediaContext ctx) {
  std::map<std::uint32_t, runtime::JoinHandle<void>> tasks;
  auto ex = co_await boost::asio::this_coro::executor;
  while (ctx.running->load()) {
    std::erase_if(tasks, [](const auto& t) { return t.second.is_finished(); });
    std::vector<GameStreamSession> fresh;
    {
      auto table = co_await ctx.media->sessions->lock();
      for (const auto& [id, s] : *table)
        if (s.active() && !tasks.contains(id)) fresh.push_back(s);
    }
    for (auto& s : fresh) {
      const auto id = s.session_id;
      VLOG_INFO(kGameStreamLogTarget, "Starting GameStream media task for session {}", id);
      tasks.emplace(id, runtime::spawn(ex, run_media_task(ctx, std::move(s))));
    }
    co_await runtime::sleep(kSupervisorScan);
  }
  for (auto& [id, t] : tasks) t.abort();
}

runtime::Task<void> run_media_task(MediaContext ctx, GameStreamSession session) {
  const auto id = session.session_id;
  const auto codec = static_cast<std::uint8_t>(session.codec);
  const std::string client = session.client_id;
  auto& media = *ctx.media;
  // Not a conditional expression: GCC 12 mis-destroys a co_await inside one.
  base::Status result = base::ok();
  if (ctx.session_media) {
    result = co_await ctx.session_media(ctx, std::move(session));
  } else {
    result = co_await run_session_media(ctx, std::move(session));
  }
  if (!result) {
    bool removed = false;
    {
      auto table = co_await media.sessions->lock();
      auto it = table->find(id);
      if (it != table->end() && it->second.state != SessionState::Terminated) {
        table->erase(it);
        removed = true;
      }
    }
    VLOG_ERROR(kGameStreamLogTarget, "GameStream media session {} failed: {}", id, result.error());
    if (removed && codec != 0) {
      std::lock_guard l(ctx.codecs->mu);
      std::erase(ctx.codecs->codecs, codec);
      VLOG_WARN(kGameStreamLogTarget, "Removed failed {} codec from future GameStream advertisements",
                gpu_pipeline::codec_word(gpu_pipeline::VideoCodec(codec)));
    }
  }
  co_await close_session_output(*media.outputs, id);
  release_held_inputs(*media.input, id);
  co_await restore_shared_quality(*media.quality, *media.input, *media.sessions, id);
  if (ctx.peers) {
    std::optional<SessionState> state;
    {
      auto table = co_await media.sessions->lock();
      if (auto it = table->find(id); it != table->end()) state = it->second.state;
    }
    if (state == SessionState::Terminated) deactivate_session_peer(*ctx.peers, id);
    else ctx.peers->remove(id);
  }
  bool client_active = false;
  std::optional<std::string> replacement;
  {
    auto table = co_await media.sessions->lock();
    for (const auto& [sid, s] : *table) {
      if (!s.active()) continue;
      if (!replacement) replacement = s.client_id;
      if (s.client_id == client) client_active = true;
    }
  }
  if (!client_active) {
    auto slot = co_await ctx.active_client->lock();
    if (*slot == client) *slot = replacement;
  }
  notify_capture_demand(*ctx.media);
  VLOG_INFO(kGameStreamLogTarget, "GameStream media task for session {} ended", id);
}

runtime::Task<bool> session_lives(SessionTable& sessions, std::uint32_t session_id,
                                  base::SteadyClock::time_point now) {
  auto table = co_await sessions.lock();
  auto it = table->find(session_id);
  if (it == table->end()) co_return false;
  auto& s = it->second;
  if (s.active() && now >= s.last_control_activity && now - s.last_control_activity >= kSessionExpiry) {
    VLOG_WARN(kGameStreamLogTarget, "Expired inactive GameStream session {} for client {} after {}", session_id,
              s.client_id, "15s");
    table->erase(it);
    co_return false;
  }
  co_return s.active();
}

void on_video_lag(std::uint32_t session_id, std::uint64_t missed, VideoFrameQueue& queue, KeyframeRecovery& recovery) {
  VLOG_WARN(kGameStreamLogTarget, "GameStream session {} shared video subscriber skipped {} frame(s); requesting IDR",
            session_id, missed);
  recovery.request(queue.begin_recovery());
}

}  // namespace gamestream_host
