#include "gamestream_host/capabilities.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "base/base64.h"
#include "gamestream_host/stun.h"
#include "logging/log.h"

namespace gamestream_host {
namespace {

// Milliseconds since the epoch of the process wall clock; none before the epoch.
std::optional<std::int64_t> wall_ms() {
  const auto since = base::Clock::system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string text = base::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string query_value(const Query& query, const char* key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

runtime::Task<void> republish(const CapabilityState& state, std::vector<std::string> list) {
  if (!state.published) co_return;
  auto status = co_await state.published->lock();
  status->authorized_clients = std::move(list);
}

}  // namespace

IssuedCapability::~IssuedCapability() { OPENSSL_cleanse(launch_token.data(), launch_token.size()); }

CapabilityKey capability_key(std::string_view token) {
  CapabilityKey key{};
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), key.data(), &len, EVP_sha256(), nullptr);
  return key;
}

bool well_formed_token(std::string_view token) {
  if (token.size() != kLaunchTokenLength) return false;
  return std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void prune_expired_capabilities(CapabilityMap& table, base::SteadyClock::time_point now) {
  std::erase_if(table, [&](const auto& e) { return e.second.expires_at <= now; });
}

std::vector<std::string> publish_authorized_clients(const CapabilityMap& table) {
  std::vector<std::string> out;
  out.reserve(table.size());
  for (const auto& [key, entry] : table) out.push_back(entry.client_id);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

runtime::Task<std::optional<IssuedCapability>> authorize_client(const CapabilityState& state, std::string client_id) {
  if (!state.ready->load()) {
    VLOG_WARN(kGameStreamLogTarget, "Rejected GameStream authorization while host is not ready");
    co_return std::nullopt;
  }
  if (!is_valid_id(client_id)) {
    VLOG_WARN(kGameStreamLogTarget, "Rejected invalid GameStream client ID");
    co_return std::nullopt;
  }
  std::string host_id;
  {
    auto id = co_await state.host_id->lock();
    if (!*id) co_return std::nullopt;
    host_id = **id;
  }
  const auto now_ms = wall_ms();
  if (!now_ms || *now_ms > std::numeric_limits<std::int64_t>::max() - 60000) co_return std::nullopt;
  const std::int64_t expires_at_ms = *now_ms + std::chrono::milliseconds(kCapabilityLifetime).count();

  std::array<std::uint8_t, 32> random{};
  if (RAND_bytes(random.data(), random.size()) != 1) {
    VLOG_ERROR(kGameStreamLogTarget, "Failed to generate GameStream launch capability");
    co_return std::nullopt;
  }
  IssuedCapability issued;
  issued.launch_token = base64url(random);
  OPENSSL_cleanse(random.data(), random.size());
  const CapabilityKey key = capability_key(issued.launch_token);

  std::vector<std::string> list;
  {
    auto table = co_await state.table->lock();
    const auto t = base::SteadyClock::now();
    prune_expired_capabilities(*table, t);
    std::erase_if(*table, [&](const auto& e) { return e.second.client_id == client_id; });
    if (table->size() >= kMaxAuthorizedClients) {
      VLOG_WARN(kGameStreamLogTarget, "GameStream authorized-client limit reached");
      co_return std::nullopt;
    }
    (*table)[key] = CapabilityEntry{client_id, host_id, t + kCapabilityLifetime, expires_at_ms};
    VLOG_INFO(kGameStreamLogTarget, "Issued one-time GameStream capability for client {}", client_id);
    list = publish_authorized_clients(*table);
  }
  co_await republish(state, std::move(list));
  issued.host_id = std::move(host_id);
  issued.expires_at_ms = expires_at_ms;
  co_return std::optional<IssuedCapability>(std::move(issued));
}

runtime::Task<bool> set_signaling_host_id(const CapabilityState& state, std::string id) {
  if (!is_valid_id(id)) {
    VLOG_WARN(kGameStreamLogTarget, "Rejected invalid signaling host ID");
    co_return false;
  }
  auto held = co_await state.host_id->lock();
  if (*held && **held == id) co_return true;
  {
    // Capabilities issued under the old id are void.
    auto table = co_await state.table->lock();
    table->clear();
  }
  *held = std::move(id);
  co_return true;
}

runtime::Task<std::optional<std::string>> signaling_host_id(const CapabilityState& state) {
  auto held = co_await state.host_id->lock();
  co_return *held;
}

runtime::Task<bool> verify_launch_capability(const CapabilityState& state, Query query, bool consume) {
  const std::string uniqueid = query_value(query, "uniqueid");
  const std::string hostid = query_value(query, "hostid");
  const std::string token = query_value(query, "launch_token");
  if (!is_valid_id(uniqueid) || !is_valid_id(hostid) || !well_formed_token(token)) co_return false;
  const CapabilityKey key = capability_key(token);
  const auto t = base::SteadyClock::now();
  const std::int64_t m = wall_ms().value_or(std::numeric_limits<std::int64_t>::max());
  auto table = co_await state.table->lock();
  prune_expired_capabilities(*table, t);
  auto it = table->find(key);
  if (it == table->end()) co_return false;
  const CapabilityEntry& e = it->second;
  if (e.client_id != uniqueid || e.host_id != hostid) co_return false;
  if (!(e.expires_at > t) || !(m < e.expires_at_ms)) co_return false;
  if (consume) table->erase(it);
  co_return true;
}

runtime::Task<PublishedStatus> refresh_authorized_clients(const CapabilityState& state) {
  std::vector<std::string> list;
  {
    auto table = co_await state.table->lock();
    prune_expired_capabilities(*table, base::SteadyClock::now());
    list = publish_authorized_clients(*table);
  }
  auto status = co_await state.published->lock();
  status->authorized_clients = std::move(list);
  co_return *status;
}

runtime::Task<void> remove_client_capabilities(const CapabilityState& state, std::string client_id) {
  std::vector<std::string> list;
  {
    auto table = co_await state.table->lock();
    prune_expired_capabilities(*table, base::SteadyClock::now());
    std::erase_if(*table, [&](const auto& e) { return e.second.client_id == client_id; });
    list = publish_authorized_clients(*table);
  }
  co_await republish(state, std::move(list));
}

}  // namespace gamestream_host
