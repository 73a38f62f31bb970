#pragma once
// /serverinfo: who the host is and what it offers, over TLS or relayed, always 200. PairStatus
// says whether the query names a live capability (it is not used up).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gamestream_host/capabilities.h"
#include "gamestream_host/nvhttp_head.h"
#include "runtime/core.h"

namespace gamestream_host {

inline constexpr std::size_t kEncoderNameChars = 128;

struct DesktopSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ServerInfoSource {
  std::string server_name;
  std::string unique_id;
  std::shared_ptr<AdvertisedCodecs> codecs;
  CapabilityState capabilities;
  // The encoder_info.txt text; none when it cannot be read.
  std::function<std::optional<std::string>()> read_encoder_info;
  // The local IPv4 text; the port block's probe by default.
  std::function<runtime::Task<std::optional<std::string>>()> local_ipv4;
  // The size of the desktop a launch captures, which a client asks for when it wants the host's
  // own size; named only with PairStatus 1, and not when it cannot be read.
  std::function<runtime::Task<std::optional<DesktopSize>>()> desktop_size;
};

// H.264 0x1, HEVC 0x100, AV1 0x200, summed.
std::uint32_t codec_mode_bits(const std::vector<std::uint8_t>& codecs);
// Trimmed of Unicode white space, control characters dropped, 128 characters kept; empty when
// the text is not UTF-8.
std::string clean_encoder_name(std::string_view text);

runtime::Task<std::string> serverinfo_response(const ServerInfoSource& source, Query query, std::uint16_t https_port);

}  // namespace gamestream_host
