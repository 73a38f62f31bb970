#include "gamestream_host/peer_table.h"

namespace gamestream_host {

bool same_ip(const IpAddress& a, const IpAddress& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

void MediaPeerTable::insert(std::uint32_t session_id, PeerEntry entry) {
  std::lock_guard l(mu_);
  entries_.insert_or_assign(session_id, std::move(entry));
}

void MediaPeerTable::remove(std::uint32_t session_id) {
  std::lock_guard l(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return;
  it->second.video->clear();
  it->second.audio->clear();
  entries_.erase(it);
}

void MediaPeerTable::clear() {
  std::lock_guard l(mu_);
  for (auto& [id, e] : entries_) {
    e.video->clear();
    e.audio->clear();
  }
  entries_.clear();
}

void MediaPeerTable::record_control_source(std::uint32_t session_id, const SocketAddress& source) {
  std::lock_guard l(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return;
  PeerEntry& e = it->second;
  e.control_endpoint = source;
  const IpAddress ip = source.address();
  if (!e.client_ip) {
    e.client_ip = ip;
  } else if (!same_ip(*e.client_ip, ip)) {
    e.client_ip = ip;
    e.video->clear();
    e.audio->clear();
  }
}

std::optional<PeerEntry> MediaPeerTable::find(std::uint32_t session_id) const {
  std::lock_guard l(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MediaPeerTable::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

bool MediaPeerTable::ip_matches(std::uint32_t session_id, const IpAddress& ip) const {
  std::lock_guard l(mu_);
  auto it = entries_.find(session_id);
  return it != entries_.end() && it->second.client_ip && same_ip(*it->second.client_ip, ip);
}

void MediaPeerTable::deactivate(std::uint32_t session_id) {
  std::lock_guard l(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return;
  it->second.active = false;
  it->second.video->clear();
  it->second.audio->clear();
}

bool peer_ip_matches(const MediaPeerTable& table, std::uint32_t session_id, const IpAddress& ip) {
  return table.ip_matches(session_id, ip);
}

void deactivate_session_peer(MediaPeerTable& table, std::uint32_t session_id) { table.deactivate(session_id); }

}  // namespace gamestream_host
