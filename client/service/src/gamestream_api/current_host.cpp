#include "gamestream_api/current_host.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace gamestream_host {
namespace {

struct Slot {
  std::mutex mu;
  std::weak_ptr<GameStreamHost> host;
};

// Created on first publication; lookups never create it.
std::atomic<Slot*> g_slot{nullptr};
std::mutex g_slot_create_mu;

Slot& slot_for_write() {
  if (Slot* s = g_slot.load(std::memory_order_acquire)) return *s;
  std::lock_guard l(g_slot_create_mu);
  if (Slot* s = g_slot.load(std::memory_order_relaxed)) return *s;
  auto* s = new Slot;  // lives for the whole process
  g_slot.store(s, std::memory_order_release);
  return *s;
}

std::mutex g_upnp_mu;
std::optional<std::pair<std::string, std::uint16_t>> g_upnp_external;

}  // namespace

std::atomic<bool> UPNP_MAPPING_STARTED{false};
std::atomic<bool> UPNP_MAPPING_DONE{false};

std::string endpoint_text(const SocketAddress& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<GameStreamHost> current_host() {
  Slot* s = g_slot.load(std::memory_order_acquire);
  if (!s) return nullptr;
  std::lock_guard l(s->mu);
  return s->host.lock();
}

void publish_current_host(const std::shared_ptr<GameStreamHost>& host) {
  Slot& s = slot_for_write();
  std::lock_guard l(s.mu);
  s.host = host;
}

void withdraw_current_host(const std::shared_ptr<GameStreamHost>& host) {
  Slot* s = g_slot.load(std::memory_order_acquire);
  if (!s) return;
  std::lock_guard l(s->mu);
  if (s->host.lock() == host) s->host.reset();
}

std::optional<std::pair<std::string, std::uint16_t>> upnp_external_endpoint() {
  std::lock_guard l(g_upnp_mu);
  return g_upnp_external;
}

void set_upnp_external_endpoint(std::optional<std::pair<std::string, std::uint16_t>> endpoint) {
  std::lock_guard l(g_upnp_mu);
  g_upnp_external = std::move(endpoint);
}

}  // namespace gamestream_host
