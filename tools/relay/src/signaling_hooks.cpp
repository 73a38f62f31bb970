// Signaling test hooks (--test-hooks): a test reaches into one live WebSocket of the relay to
// hand it a frame of its own making, to cut its socket, or to have the server ask it for logs.

#include <boost/json.hpp>

#include "logging/log.h"
#include "relay_state.h"

namespace relay {
namespace json = boost::json;

namespace {
constexpr const char* kTarget = "velmora_relay";

HttpReply hook_json(unsigned status, const json::value& v) {
  return HttpReply{status, "application/json", json::serialize(v)};
}
HttpReply hook_error(unsigned status, const std::string& text) {
  return hook_json(status, json::object{{"error", text}});
}

std::string text_of(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}
}  // namespace

std::optional<HttpReply> RelayState::handle_signaling_hook(const std::string& method, const std::string& target,
                                                           const std::string& body) {
  std::string path = target.substr(0, target.find('?'));
  if (!options_.test_hooks || path.rfind("/test/ws/", 0) != 0) return std::nullopt;
  if (method != "POST") return hook_error(405, "method not allowed");
  json::object request;
  boost::system::error_code ec;
  if (json::value v = json::parse(body, ec); !ec && v.is_object()) request = std::move(v.get_object());
  std::string client_id = text_of(request, "client_id");
  auto it = connections_.find(client_id);
  if (it == connections_.end()) return hook_error(404, "no such connection");

  if (path == "/test/ws/send") {
    // {client_id, text}: the text goes out as one frame, exactly as given.
    it->second.sink.send(text_of(request, "text"));
    VLOG_INFO(kTarget, "test hook: frame to {}", client_id);
    return hook_json(200, json::object{{"ok", true}});
  }
  if (path == "/test/ws/drop") {
    // {client_id}: the socket closes without a close frame, as a lost network would.
    it->second.sink.drop();
    VLOG_INFO(kTarget, "test hook: dropped {}", client_id);
    return hook_json(200, json::object{{"ok", true}});
  }
  if (path == "/test/ws/request-logs") {
    // {client_id, request_id?}: one RequestLogs from the server, with a single-use upload token
    // for this relay's own upload address.
    std::string request_id = text_of(request, "request_id");
    if (request_id.empty()) request_id = "logs-" + random_hex(8);
    std::string token = "lu-" + random_hex(24);
    signaling_upload_tokens_[token] = request_id;
    send(client_id, json::object{{"type", "RequestLogs"},
                                 {"payload", json::object{{"request_id", request_id},
                                                          {"upload_url", options_.origin + "/api/logs/upload"},
                                                          {"upload_token", token}}}});
    return hook_json(200, json::object{{"request_id", request_id}, {"upload_token", token}});
  }
  return hook_error(404, "no such test hook");
}

}  // namespace relay
