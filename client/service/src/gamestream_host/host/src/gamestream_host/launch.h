#pragma once
// /launch: a client holding a launch right starts a stream. The parameters are parsed and checked
// against the running sessions, the shared capture and fixed bounds; the right is spent only
// once they pass; the session's id and three keys are drawn, its output made on the block's
// sockets, and the session registered (one per client, at most four clients at once).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gamestream_api/current_host.h"
#include "gamestream_host/nvhttp_head.h"
#include "gamestream_host/session_quality.h"
#include "runtime/core.h"
#include "video_codec/video_codec.h"

namespace gamestream_host {

inline constexpr std::size_t kMaxActiveClients = 4;

struct LaunchRequest {
  std::string client_id;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_kbps = 20000;
  gpu_pipeline::VideoCodec codec = gpu_pipeline::VideoCodec::H264;
  bool fec = false;
  bool fec_multi_block = false;
  bool wants_quality_v2 = false;
};

// Mode and bitrate with their defaults; the codec (none when given but unknown); FEC.
LaunchRequest parse_launch_request(const Query& query, bool quality_v2_eligible, bool& codec_refused);
std::optional<gpu_pipeline::VideoCodec> parse_codec_value(std::string_view value);
bool is_publicly_routable(const SocketAddress& address);

runtime::Task<std::string> handle_launch(SocketAddress peer, Query query, std::shared_ptr<GameStreamHost> host);

}  // namespace gamestream_host
