#pragma once
// One-time launch capabilities: a random 43-character token for one client id and the host's
// signaling id, live for 60 s on both the monotonic and the wall clock, kept only as the SHA-256
// of its text. At most 256 at once, one per client. Lock order: the host id's lock, then the
// table's, then (after the table's is let go) the published status.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "gamestream_api/current_host.h"
#include "gamestream_host/nvhttp_head.h"
#include "gamestream_host/nvhttp_server.h"
#include "runtime/async_mutex.h"

namespace gamestream_host {

inline constexpr std::size_t kMaxAuthorizedClients = 256;
inline constexpr std::chrono::seconds kCapabilityLifetime{60};
inline constexpr std::size_t kLaunchTokenLength = 43;

using CapabilityKey = std::array<std::uint8_t, 32>;

struct CapabilityKeyHash {
  std::size_t operator()(const CapabilityKey& k) const noexcept {
    // Already a digest: its first bytes spread as well as any hash would.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | k[i];
    return h;
  }
};

struct CapabilityEntry {
  std::string client_id;
  std::string host_id;
  base::SteadyClock::time_point expires_at{};
  std::int64_t expires_at_ms = 0;
};

using CapabilityMap = std::unordered_map<CapabilityKey, CapabilityEntry, CapabilityKeyHash>;
using CapabilityTable = runtime::AsyncMutex<CapabilityMap>;

struct IssuedCapability {
  std::string launch_token;
  std::string host_id;
  std::int64_t expires_at_ms = 0;
  IssuedCapability() = default;
  IssuedCapability(IssuedCapability&&) = default;
  IssuedCapability& operator=(IssuedCapability&&) = default;
  ~IssuedCapability();  // wipes the token
};

// What the capability operations use of a host.
struct CapabilityState {
  std::shared_ptr<std::atomic<bool>> ready;
  // Held while the id is read or replaced; a replacement also empties the table under it.
  std::shared_ptr<runtime::AsyncMutex<std::optional<std::string>>> host_id =
      std::make_shared<runtime::AsyncMutex<std::optional<std::string>>>();
  std::shared_ptr<CapabilityTable> table = std::make_shared<CapabilityTable>();
  SharedPublishedStatus published;
};

CapabilityKey capability_key(std::string_view token);
// 43 characters of A-Z a-z 0-9 - _.
bool well_formed_token(std::string_view token);

runtime::Task<std::optional<IssuedCapability>> authorize_client(const CapabilityState& state, std::string client_id);
runtime::Task<bool> set_signaling_host_id(const CapabilityState& state, std::string id);
runtime::Task<std::optional<std::string>> signaling_host_id(const CapabilityState& state);
runtime::Task<bool> verify_launch_capability(const CapabilityState& state, Query query, bool consume);
void prune_expired_capabilities(CapabilityMap& table, base::SteadyClock::time_point now);
std::vector<std::string> publish_authorized_clients(const CapabilityMap& table);
runtime::Task<PublishedStatus> refresh_authorized_clients(const CapabilityState& state);
// Every entry of `client_id` goes; the list is republished.
runtime::Task<void> remove_client_capabilities(const CapabilityState& state, std::string client_id);

}  // namespace gamestream_host
