#pragma once
// One shared encoder quality for all GameStream sessions of a capture generation: a wish per
// session in the quality registry, from which the lowest bitrate, the lowest frame rate and one
// output size are taken and applied through the bound generation's input sender.
//
// Lock order: SHARED_QUALITY_LOCK first; the request handlers hold the input registry while
// they take the quality registry; apply takes the quality registry and then the input registry
// one after the other, and the sender's lock after both are released; publish takes the
// session table before the quality registry.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "gamestream_host/input_registry.h"
#include "gamestream_host/session.h"
#include "runtime/core.h"

namespace gamestream_host {

struct QualityEntry {
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;  // the size the session asks for
  std::uint32_t height = 0;
  std::uint32_t fixed_width = 0;  // fixed at launch; decides while a protocol-1 session is present
  std::uint32_t fixed_height = 0;
  std::uint8_t quality_protocol = 1;
  bool operator==(const QualityEntry&) const = default;
};

// One per running host; ordered by session id, the order every rule reads it in.
struct QualityRegistry {
  std::mutex mu;
  std::map<std::uint32_t, QualityEntry> entries;
};

struct SharedQuality {
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The sessions that decided each value (for the log).
  std::uint32_t bitrate_session = 0;
  std::uint32_t fps_session = 0;
  std::uint32_t size_session = 0;
  bool operator==(const SharedQuality&) const = default;
};

// Serialises every application of the shared quality; a plain mutex held only over the
// synchronous sender calls.
extern std::mutex SHARED_QUALITY_LOCK;

// What the request handlers know of a session's launch.
struct LaunchParameters {
  std::uint32_t width = 0;  // the registry entry's fixed size when there is one
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint8_t quality_protocol = 1;
};

// The session's launch parameters, its fixed size taken from its registry entry when it has one.
LaunchParameters launch_parameters(QualityRegistry& registry, const GameStreamSession& session);

// 0 becomes 1; 200000 and above become 200000.
std::uint32_t normalise_bitrate(std::uint32_t kbps);
// 0 becomes 1; 240 and above become 240.
std::uint32_t normalise_fps(std::uint32_t fps);

// The shared quality of `entries`, none when empty. Reads only.
std::optional<SharedQuality> quality_registry_update(const std::map<std::uint32_t, QualityEntry>& entries);

// Applies the registry's shared quality through the bound sender; without a binding applies
// nothing and succeeds with it. `reason` appears only in the INFO line.
base::Result<std::optional<SharedQuality>> apply_session_quality(QualityRegistry& quality, InputRegistry& input,
                                                                 std::string_view reason);

// Control type 3: 13 bytes, bitrate and fps.
base::Result<SharedQuality> handle_quality_request(std::span<const std::uint8_t> body, std::uint32_t session,
                                                   const LaunchParameters& launch, InputRegistry& input,
                                                   QualityRegistry& quality);

struct QualityV2Request {
  bool size_given = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate_kbps = 0;  // normalised
  std::uint32_t fps = 0;           // normalised
  bool operator==(const QualityV2Request&) const = default;
};

// Control type 8: 19 bytes, version 2, flags 0 or 1, a size within the launch's and of its aspect.
base::Result<QualityV2Request> parse_quality_v2(std::span<const std::uint8_t> body, const LaunchParameters& launch);

base::Result<SharedQuality> handle_quality_v2_request(std::span<const std::uint8_t> body, std::uint32_t session,
                                                      const LaunchParameters& launch, InputRegistry& input,
                                                      QualityRegistry& quality);

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

// The shared size, or the defaults when the registry is empty.
Dimensions shared_dimensions(QualityRegistry& quality, std::uint32_t default_width, std::uint32_t default_height);

// Writes the shared quality into every active session's stream settings; returns it.
runtime::Task<std::optional<SharedQuality>> publish_shared_quality(SessionTable& sessions, QualityRegistry& quality);

// The session left: its wish goes and what the others want is applied ("session left") and
// published. A failure is logged at WARN.
runtime::Task<void> restore_shared_quality(QualityRegistry& quality, InputRegistry& input, SessionTable& sessions,
                                           std::uint32_t session);

}  // namespace gamestream_host
