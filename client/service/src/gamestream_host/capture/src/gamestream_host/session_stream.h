#pragma once
// The steps of a session's streaming loop that never wait: which source a pass takes from, and
// what happens to a frame or an Opus packet taken. Nothing here allocates or copies media.

#include <cstdint>
#include <optional>

#include "gamestream_host/capture_registry.h"
#include "gamestream_host/frame_queue.h"
#include "gamestream_host/senders.h"
#include "runtime/broadcast.h"
#include "runtime/time.h"

namespace gamestream_host {

using VideoReceiver = runtime::broadcast::Receiver<SharedVideoItem>;
using AudioReceiver = runtime::broadcast::Receiver<SharedAudioPacket>;

enum class MediaSource : unsigned { None, FirstFrame, Tick, Video, Audio };
inline constexpr unsigned kMediaSources = 4;

struct StreamPass {
  MediaSource source = MediaSource::None;
  std::optional<runtime::broadcast::RecvResult<SharedVideoItem>> video;
  std::optional<runtime::broadcast::RecvResult<SharedAudioPacket>> audio;
};

// Looks at the four sources in turn from `start` (0..3: first-frame timer, tick, video, audio)
// and takes from the first that is ready, and from no other. The first-frame timer is ready
// only while no frame was accepted; a null audio receiver is not looked at.
StreamPass pick_source(unsigned start, runtime::TimePoint now, bool awaiting_first_frame,
                       runtime::TimePoint first_frame_deadline, runtime::Interval& tick, VideoReceiver& video,
                       AudioReceiver* audio);

enum class FrameFate { Dropped, Queued, QueueClosed };
// A frame of the session's generation and codec with data is counted and pushed as the next
// sequence; anything else is dropped.
FrameFate accept_frame(SharedVideoItem& item, std::uint64_t generation, std::uint8_t codec, std::uint64_t& accepted,
                       std::uint32_t session_id, VideoFrameQueue& queue, KeyframeRecovery& recovery);
// A packet of the session's generation replaces what the slot holds; shared, not copied.
void forward_audio(SharedAudioPacket& packet, std::uint64_t generation, std::uint32_t session_id,
                   AudioSlotSender& slot);

}  // namespace gamestream_host
