#pragma once
// What the media send path shares with the viewer sessions of either host: the access units and
// Opus packets every viewer's writers take from their broadcasts, the flags they raise, and the
// log target they write under.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture_frames/encoded_frame.h"
#include "runtime/broadcast.h"

namespace streaming {

inline constexpr const char* kLogTarget = "velmora_host::streaming";

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag(bool v = false) { return std::make_shared<std::atomic<bool>>(v); }

inline constexpr std::size_t kVideoFramesCapacity = 2;

using VideoFrame = std::shared_ptr<const capture_receiver::EncodedFrame>;
// One Opus packet, shared by every viewer (the audio task's and the GameStream lease's type).
using AudioPacket = std::shared_ptr<const std::vector<std::uint8_t>>;
using VideoFrames = runtime::broadcast::Sender<VideoFrame>;
using AudioPackets = runtime::broadcast::Sender<AudioPacket>;

}  // namespace streaming
