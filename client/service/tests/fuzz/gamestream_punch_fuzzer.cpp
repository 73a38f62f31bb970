// Datagrams on the GameStream host's shared media ports, dispatched as the port listeners do:
// from the STUN server, the answer to the port's refresh; from anyone else, a punch against the
// media peer table. Each input is a few datagrams (split at "\n--\n"); the first byte of each
// chooses the port (bit 0: video, else audio), the source (bits 1-2: session 5's client, the
// client of sessions 6 and 7, an address no session has, the STUN server) and, with bit 3, a
// refresh id equal to the datagram's own bytes 8 to 19, so that an answer can match; the second
// byte is the source port. Whatever is stored, a cell only ever holds an address of its own
// session's client.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gamestream_host/media_ports.h"
#include "gamestream_host/peer_table.h"
#include "gamestream_host/stun.h"
#include "parts.h"

namespace {

using namespace gamestream_host;
namespace ip = boost::asio::ip;

const IpAddress kClientA = ip::make_address("192.0.2.10");
const IpAddress kClientB = ip::make_address("2001:db8::20");
const IpAddress kStranger = ip::make_address("192.0.2.99");

void fill(MediaPeerTable& table) {
  auto entry = [](std::optional<IpAddress> ip, bool active) {
    PeerEntry e;
    e.client_ip = ip;
    e.active = active;
    return e;
  };
  table.insert(5, entry(kClientA, true));
  table.insert(6, entry(kClientB, true));
  table.insert(7, entry(kClientB, true));
  table.insert(8, entry(kClientA, false));
  table.insert(9, entry(std::nullopt, true));
}

bool cells_hold_their_clients(MediaPeerTable& table) {
  return table.with_entries([](MediaPeerTable::Entries& entries) {
    for (auto& [id, e] : entries) {
      for (bool video : {true, false}) {
        auto held = e.cell(video)->get();
        if (held && (!e.client_ip || !same_ip(held->address(), *e.client_ip))) return false;
      }
    }
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MediaPeerTable table;
  fill(table);
  fuzz::for_each_part(std::string_view(reinterpret_cast<const char*>(data), size), 16, [&](std::string_view part, int) {
    if (part.size() < 2) return;
    const auto how = static_cast<std::uint8_t>(part[0]);
    const auto port = static_cast<std::uint16_t>(40000 + static_cast<std::uint8_t>(part[1]));
    std::span<const std::uint8_t> datagram(reinterpret_cast<const std::uint8_t*>(part.data()) + 2, part.size() - 2);
    const bool video = (how & 1) != 0;
    const IpAddress sources[] = {kClientA, kClientB, kStranger};
    const unsigned who = (how >> 1) & 3;
    if (who == 3) {
      TransactionId id{};
      if ((how & 8) != 0 && datagram.size() >= 20) std::copy_n(datagram.begin() + 8, id.size(), id.begin());
      (void)binding_response_address(datagram, id);
      return;
    }
    const SocketAddress source(sources[who], port);
    auto stored = apply_punch(table, video, datagram, source);
    if (stored && stored->endpoint != source) std::abort();
    if (!cells_hold_their_clients(table)) std::abort();
  });
  return 0;
}
