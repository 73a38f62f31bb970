#include "signaling/registration.h"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "runtime/time.h"

namespace signaling {
namespace {

std::mutex g_source_mu;
LocalIpv4Source g_source;

std::optional<boost::asio::ip::address_v4> local_outbound_ipv4() {
  LocalIpv4Source source;
  {
    std::lock_guard l(g_source_mu);
    source = g_source;
  }
  return source ? source() : std::nullopt;
}

std::shared_ptr<gamestream_host::GameStreamHost> ready_host() {
  auto host = gamestream_host::current_host();
  if (!host || !host->ready->load()) return nullptr;
  return host;
}

std::shared_ptr<gamestream_host::GameStreamPortBlock> network_of(gamestream_host::GameStreamHost& host) {
  std::lock_guard l(host.udp_network_mu);
  return host.udp_network;
}

// "+" then digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

struct Triple {
  std::string video, audio, control;
};

std::optional<Triple> triple_for(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  auto port = parse_port(std::string_view(address).substr(colon + 1));
  if (!port || *port < 47989 || *port > 65524) return std::nullopt;
  return Triple{fmt::format("{}:{}", host, *port + 9), fmt::format("{}:{}", host, *port + 11),
                fmt::format("{}:{}", host, *port + 10)};
}

}  // namespace

void set_local_outbound_ipv4_source(LocalIpv4Source source) {
  std::lock_guard l(g_source_mu);
  g_source = std::move(source);
}

void push_unique(GameStreamUdpCandidates& c, std::string video, std::string audio, std::string control) {
  for (std::size_t i = 0; i < c.video.size(); ++i)
    if (c.video[i] == video && c.audio[i] == audio && c.control[i] == control) return;
  c.video.push_back(std::move(video));
  c.audio.push_back(std::move(audio));
  c.control.push_back(std::move(control));
}

std::optional<gamestream_host::SocketAddress> read_endpoint_cell(const gamestream_host::ReflexiveSlot& cell) {
  std::lock_guard l(cell.mu);
  return cell.address;
}

runtime::Task<std::optional<gamestream_host::Registration>> collect_registration_addresses() {
  if (!ready_host()) co_return std::nullopt;

  const auto deadline = runtime::Clock::now() + std::chrono::seconds(5);
  while (gamestream_host::UPNP_MAPPING_STARTED.load() && !gamestream_host::UPNP_MAPPING_DONE.load() &&
         runtime::Clock::now() < deadline)
    co_await runtime::sleep(std::chrono::milliseconds(25));

  auto local = local_outbound_ipv4();
  if (!local) co_return std::nullopt;
  const std::string local_text = local->to_string();

  std::string cert;
  {
    auto host = ready_host();
    if (!host || !host->tls_identity) co_return std::nullopt;
    cert = host->tls_identity->certificate_sha256;
  }
  std::uint16_t port = 0;
  {
    auto host = ready_host();
    if (!host) co_return std::nullopt;
    auto block = network_of(*host);
    if (!block) co_return std::nullopt;
    port = block->tcp_port;
  }

  gamestream_host::Registration out;
  out.certificate_sha256 = std::move(cert);
  if (auto external = gamestream_host::upnp_external_endpoint())
    out.addresses.push_back(fmt::format("{}:{}", external->first, external->second));
  out.addresses.push_back(fmt::format("{}:{}", local_text, port));

  std::vector<Triple> derived;
  for (const auto& a : out.addresses)
    if (auto t = triple_for(a)) derived.push_back(std::move(*t));

  if (auto host = ready_host()) {
    if (auto block = network_of(*host)) {
      auto v = read_endpoint_cell(*block->video.reflexive);
      auto a = read_endpoint_cell(*block->audio.reflexive);
      auto c = read_endpoint_cell(*block->control.reflexive);
      if (v && a && c)
        push_unique(out.udp_candidates, gamestream_host::endpoint_text(*v), gamestream_host::endpoint_text(*a),
                    gamestream_host::endpoint_text(*c));
    }
  }
  for (auto& t : derived) push_unique(out.udp_candidates, std::move(t.video), std::move(t.audio), std::move(t.control));
  co_return out;
}

}  // namespace signaling
