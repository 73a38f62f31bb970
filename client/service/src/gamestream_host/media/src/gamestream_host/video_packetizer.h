#pragma once
// One encoded frame of a GameStream session as sealed video datagrams: plain packets, one
// Reed-Solomon block, or several blocks for frames beyond one block; keyframes and large frames
// paced. The datagrams are built in the output's frame slots and leave in sendmmsg batches
// between the pacing points.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "gamestream_host/media_datagrams.h"
#include "runtime/core.h"

namespace stream_output {

inline constexpr std::size_t kMaxPlainPackets = 4096;
inline constexpr std::size_t kMaxBlockShards = 256;
inline constexpr std::size_t kMaxOneBlockFrame = 297330;  // 255 data shards
inline constexpr std::size_t kBlockPlaces = 512;
inline constexpr std::size_t kMaxBlocks = 17;
inline constexpr std::uint64_t kMaxFrameIndex = 0xFFFFFFFFull;

struct VideoFrameIn {
  std::span<const std::uint8_t> payload;
  std::uint64_t capture_time_us = 0;  // source of the 90 kHz timestamp
  std::uint64_t frame_index = 0;      // enters every nonce of the frame; must fit in 32 bits
  bool keyframe = false;
};

// d data shards then p parity shards, in the output's frame slots from first_slot on.
struct FecBlock {
  std::size_t data_shards = 0;
  std::size_t parity_shards = 0;
  std::size_t first_slot = 0;
};

struct BlockPlan {
  std::array<FecBlock, kMaxBlocks> blocks{};
  std::size_t count = 0;
};

// The shards of one block for `payload`, written from `first_slot` on. None: too large for one
// block (with the debug line). Errors: "Failed to build Reed-Solomon encoder for {}+{} shards: {}",
// "Reed-Solomon encode failed: {}".
base::Result<std::optional<FecBlock>> build_fec(GameStreamOutput& out, std::span<const std::uint8_t> payload,
                                                std::size_t first_slot = 0);

// The blocks of a frame too large for one block; none when the layout does not apply.
base::Result<std::optional<BlockPlan>> chunk_payload(GameStreamOutput& out, std::span<const std::uint8_t> payload);

// Packetises, seals and sends one frame; success when every packet went out. Errors: "Cannot
// send an empty video frame", "Video frame index exhausted; re-key", "Video socket not
// initialized", "Video cipher not initialized", "Client address not set", "Video frame requires
// too many packets: {} (maximum {})", the FEC errors, the sealer's and the send's. Nothing is
// sent when a check before the first packet fails.
runtime::Task<base::Status> send_video_frame(GameStreamOutput& out, const VideoFrameIn& frame);

enum class Layout { Plain, OneBlock, SeveralBlocks };
enum class Pause { None, Yield, Sleep };

// The pause after the k-th packet (from 1) of a frame of n packets.
Pause pause_after(Layout layout, bool keyframe, bool publicly_routable, std::size_t k, std::size_t n);

}  // namespace stream_output
