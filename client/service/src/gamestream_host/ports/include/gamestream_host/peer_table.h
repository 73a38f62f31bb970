#pragma once
// The media peer table of a running host: per session, where the client's control packets come
// from and where its video and audio go. The launch adds a session's entry, the control channel
// records the client's address, the media-port listeners store punch sources into the cells,
// and the session's outputs read the cells.
//
// Lock order: the table's mutex, then at most one cell's mutex. Neither is held across an await.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "gamestream_api/current_host.h"

namespace gamestream_host {

using IpAddress = boost::asio::ip::address;

// Same family and bytes; ports (and IPv6 scope) are not compared.
bool same_ip(const IpAddress& a, const IpAddress& b);

// One session's peer endpoint of one media kind: the source of its latest accepted punch.
class PeerCell {
 public:
  std::optional<SocketAddress> get() const {
    std::lock_guard l(mu_);
    return address_;
  }
  void set(const SocketAddress& a) {
    std::lock_guard l(mu_);
    address_ = a;
  }
  void clear() {
    std::lock_guard l(mu_);
    address_.reset();
  }
  // Stores `a` unless the cell holds exactly it already; true when it stored.
  bool store_if_changed(const SocketAddress& a) {
    std::lock_guard l(mu_);
    if (address_ == a) return false;
    address_ = a;
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::optional<SocketAddress> address_;
};

struct PeerEntry {
  // The source of the client's latest authenticated control packet.
  std::optional<SocketAddress> control_endpoint;
  std::shared_ptr<PeerCell> video = std::make_shared<PeerCell>();
  std::shared_ptr<PeerCell> audio = std::make_shared<PeerCell>();
  // Cleared when the session ends; only active entries take punches.
  bool active = true;
  // The client's IP as its authenticated control packets show it; no punch counts before.
  std::optional<IpAddress> client_ip;

  std::shared_ptr<PeerCell>& cell(bool video_kind) { return video_kind ? video : audio; }
};

class MediaPeerTable {
 public:
  using Entries = std::map<std::uint32_t, PeerEntry>;

  // The launch's entry for a new session, replacing one of the same id.
  void insert(std::uint32_t session_id, PeerEntry entry);
  // Drops the entry and empties both cells; nothing when there is none.
  void remove(std::uint32_t session_id);
  // Empties every entry's cells and drops all entries.
  void clear();
  // The control channel's record of an authenticated packet from `source`: the control endpoint
  // becomes it; a first IP is taken, a changed IP replaces the old one and empties both cells
  // so that media follows the client's next punch. Nothing when the session has no entry.
  void record_control_source(std::uint32_t session_id, const SocketAddress& source);
  // A copy of one entry (its cells shared).
  std::optional<PeerEntry> find(std::uint32_t session_id) const;
  std::size_t size() const;
  bool ip_matches(std::uint32_t session_id, const IpAddress& ip) const;
  void deactivate(std::uint32_t session_id);

  // Runs f(entries) under the table's lock; f must not wait.
  template <class F>
  auto with_entries(F&& f) -> decltype(f(std::declval<Entries&>())) {
    std::lock_guard l(mu_);
    return f(entries_);
  }

 private:
  mutable std::mutex mu_;
  Entries entries_;
};

// The port block's peer registry is this table.
using SharedPeerRegistry = MediaPeerTable;

// True when the session's entry has a client IP equal to `ip` (ports not compared).
bool peer_ip_matches(const MediaPeerTable& table, std::uint32_t session_id, const IpAddress& ip);
// The session's entry stops taking punches and both its cells are emptied; no entry: nothing.
void deactivate_session_peer(MediaPeerTable& table, std::uint32_t session_id);

}  // namespace gamestream_host
