#pragma once
// The sessions' media tasks: one supervisor per running host starts a media task for every
// active session that has none (scanning every 25 ms, so a session whose task ended while it is
// still active gets a new one) and cancels them all when the host stops; each media task runs
// the session's media and then always its teardown (output closed, held input released, quality
// restored, peer entry and active client updated, the coordinator woken).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "gamestream_host/capture_registry.h"
#include "gamestream_host/frame_queue.h"
#include "gamestream_host/peer_table.h"
#include "gamestream_host/session.h"
#include "gamestream_host/standalone_capture.h"
#include "runtime/async_mutex.h"
#include "runtime/core.h"

namespace gamestream_host {

inline constexpr std::chrono::milliseconds kSupervisorScan{25};
inline constexpr std::chrono::seconds kSessionExpiry{15};

// The codecs the host offers to clients (0 H.264, 1 HEVC, 2 AV1).
struct AdvertisedCodecs {
  std::mutex mu;
  std::vector<std::uint8_t> codecs{0, 1, 2};
};
// The client reported as the host's active session.
using ActiveClientSlot = runtime::AsyncMutex<std::optional<std::string>>;

struct MediaContext;
// The session's media; success or its error text. run_session_media unless a test puts
// something in its place.
using SessionMediaBody = std::function<runtime::Task<base::Status>(MediaContext, GameStreamSession)>;

// The host's handles every media task gets its own share of.
struct MediaContext {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<HostMedia> media;
  std::shared_ptr<std::atomic<bool>> keyframe_request = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AdvertisedCodecs> codecs = std::make_shared<AdvertisedCodecs>();
  std::shared_ptr<ActiveClientSlot> active_client = std::make_shared<ActiveClientSlot>();
  std::shared_ptr<MediaPeerTable> peers;  // only with host-wide media sockets
  std::shared_ptr<StandaloneSlot> standalone = std::make_shared<StandaloneSlot>();
  std::shared_ptr<const CaptureSettings> capture = std::make_shared<const CaptureSettings>();
  SessionMediaBody session_media;  // empty: run_session_media
};

// Runs while the running flag is set; cancels every media task it started when it finds it clear.
runtime::Task<void> spawn_media_task(MediaContext ctx);
// The session's media, then always its teardown; a failure is logged, never returned.
runtime::Task<void> run_media_task(MediaContext ctx, GameStreamSession session);

// The session's media: it joins the host's capture generation (or starts a standalone capture
// at exactly the session's size), spawns the two senders and feeds them until the session or
// the host ends, the capture goes away or the 15 s expiry; an error text on failure. The
// host's media (ctx.media) must be the published host's.
runtime::Task<base::Status> run_session_media(MediaContext ctx, GameStreamSession session);

// The tick's check: an active record idle for 15 s or more is removed (WARN "...after 15s").
// True while the session lives (its record exists and is active).
runtime::Task<bool> session_lives(SessionTable& sessions, std::uint32_t session_id, base::SteadyClock::time_point now);
// The shared video subscriber missed `missed` frames: WARN, the queue enters (or keeps) its
// recovery, and that recovery's key frame is asked for.
void on_video_lag(std::uint32_t session_id, std::uint64_t missed, VideoFrameQueue& queue, KeyframeRecovery& recovery);

}  // namespace gamestream_host
