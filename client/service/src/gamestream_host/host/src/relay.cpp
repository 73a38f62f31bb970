#include "gamestream_host/relay.h"

#include <charconv>

#include "base/utf8.h"
#include "gamestream_host/host_state.h"
#include "gamestream_host/nvhttp_head.h"
#include "gamestream_host/revocation.h"

namespace gamestream_host {
namespace {

constexpr std::string_view kIdentityMismatch = "GameStream control request viewer identity mismatch";

std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

base::Result<NativeResponse> split_native_reply(std::string_view reply) {
  std::string_view first = reply.substr(0, reply.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  const auto words = base::split_unicode_space(first);
  std::optional<std::uint16_t> status;
  if (!reply.empty() && words.size() >= 2) status = parse_u16(words[1]);
  if (!status) return base::Err("Native GameStream response has an invalid status line");
  const std::size_t blank = reply.find("\r\n\r\n");
  if (blank == std::string_view::npos) return base::Err("Native GameStream response is missing its body separator");
  return NativeResponse{*status, std::string(reply.substr(blank + 4))};
}

runtime::Task<base::Result<NativeResponse>> handle_native_request(std::shared_ptr<GameStreamHost> host,
                                                                  std::string viewer_id, std::string path,
                                                                  std::map<std::string, std::string> query) {
  auto uniqueid = query.find("uniqueid");
  if (!is_valid_id(viewer_id) || uniqueid == query.end() || uniqueid->second != viewer_id) {
    co_return base::Err(kIdentityMismatch);
  }
  if (!host || !host->control || !host->ready->load()) co_return base::Err("GameStream host is not ready");
  std::shared_ptr<GameStreamPortBlock> block;
  {
    std::lock_guard l(host->udp_network_mu);
    block = host->udp_network;
  }
  if (!block) co_return base::Err("GameStream listener block is unavailable");

  std::string reply;
  if (path == "/launch") {
    reply = co_await host->control->launch->handle_launch(SocketAddress(boost::asio::ip::address_v4::any(), 0),
                                                          std::move(query));
  } else if (path == "/cancel") {
    bool has_session = false;
    {
      auto sessions = co_await host->media->sessions->lock();
      for (const auto& [id, s] : *sessions) {
        if (s.client_id == viewer_id) {
          has_session = true;
          break;
        }
      }
    }
    if (!has_session) {
      reply = xml_response(401, xml_body("<root status_code=\"401\"><cancel>0</cancel><error>Client not authorized</error></root>"));
    } else {
      co_await revoke_client(host, viewer_id);
      reply = xml_response(200, xml_body("<root status_code=\"200\"><cancel>1</cancel></root>"));
    }
  } else if (path == "/serverinfo") {
    reply = co_await host->control->launch->serverinfo_response(std::move(query), block->tcp_port);
  } else {
    co_return base::Err("Unsupported GameStream control request path");
  }
  co_return split_native_reply(reply);
}

}  // namespace gamestream_host
