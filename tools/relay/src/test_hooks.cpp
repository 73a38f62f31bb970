// Test hooks (--test-hooks): paths under /test/ that let a test steer and inspect the relay. Each
// hook is one row of the table below and one member function; add a hook by adding both.

#include <boost/json.hpp>

#include "logging/log.h"
#include "relay_state.h"

namespace relay {
namespace json = boost::json;

namespace {
constexpr const char* kTarget = "velmora_relay";

HttpReply json_reply(unsigned status, const json::value& v) {
  return HttpReply{status, "application/json", json::serialize(v)};
}
HttpReply error_reply(unsigned status, const std::string& text) {
  return json_reply(status, json::object{{"error", text}});
}

json::array parsed_bodies(const std::vector<std::string>& bodies) {
  json::array out;
  for (const std::string& b : bodies) {
    boost::system::error_code ec;
    json::value v = json::parse(b, ec);
    out.push_back(ec ? json::value(b) : std::move(v));
  }
  return out;
}
}  // namespace

const std::vector<RelayState::Hook>& RelayState::hooks() {
  static const std::vector<Hook> table{
      {"GET", "/test/hooks", &RelayState::hook_list, "this list"},
      {"POST", "/test/fail", &RelayState::hook_fail,
       "{path, status, count = 1, location}: the next count requests of path are answered with status (and a "
       "Location header when given)"},
      {"GET", "/test/requests", &RelayState::hook_requests,
       "the requests seen, oldest first: [{method, path, authorization: present or not}]"},
      {"POST", "/test/requests/clear", &RelayState::hook_requests_clear, "forgets the requests seen"},
      {"GET", "/test/crash-reports", &RelayState::hook_crash_reports, "the crash reports received, as sent"},
      {"POST", "/test/log-upload-token", &RelayState::hook_upload_token,
       "{request_id}: issues a single-use token for POST /api/logs/upload"},
      {"GET", "/test/log-uploads", &RelayState::hook_log_uploads, "the log uploads accepted, as sent"},
  };
  return table;
}

std::optional<HttpReply> RelayState::handle_hook(const std::string& method, const std::string& target,
                                                 const std::string& body) {
  std::string path = target.substr(0, target.find('?'));
  if (!options_.test_hooks || path.rfind("/test/", 0) != 0) return std::nullopt;
  json::object request;
  boost::system::error_code ec;
  if (json::value v = json::parse(body, ec); !ec && v.is_object()) request = std::move(v.get_object());
  for (const Hook& h : hooks()) {
    if (path == h.path && method == h.method) return (this->*h.handler)(HookRequest{method, target, request});
  }
  return error_reply(404, "no such test hook");
}

std::optional<HttpReply> RelayState::intercept(const std::string& method, const std::string& path,
                                               bool has_authorization) {
  if (!options_.test_hooks || path.rfind("/test/", 0) == 0) return std::nullopt;
  seen_.push_back(SeenRequest{method, path, has_authorization});
  auto it = failures_.find(path);
  if (it == failures_.end()) return std::nullopt;
  HttpReply reply = error_reply(it->second.status, "failed by test hook");
  reply.location = it->second.location;
  if (--it->second.remaining <= 0) failures_.erase(it);
  VLOG_INFO(kTarget, "test hook: failing {} {} with {}", method, path, reply.status);
  return reply;
}

HttpReply RelayState::hook_list(const HookRequest&) {
  json::array list;
  for (const Hook& h : hooks()) list.push_back(json::object{{"method", h.method}, {"path", h.path}, {"what", h.what}});
  return json_reply(200, list);
}

HttpReply RelayState::hook_fail(const HookRequest& r) {
  auto path = r.body.find("path");
  auto status = r.body.find("status");
  if (path == r.body.end() || !path->value().is_string() || status == r.body.end() || !status->value().is_int64())
    return error_reply(400, "path and status required");
  std::int64_t code = status->value().get_int64();
  std::int64_t count = 1;
  if (auto c = r.body.find("count"); c != r.body.end() && c->value().is_int64()) count = c->value().get_int64();
  if (code < 100 || code > 599 || count < 0) return error_reply(400, "status 100..599 and count >= 0 required");
  std::string p(path->value().get_string());
  std::string location;
  if (auto l = r.body.find("location"); l != r.body.end() && l->value().is_string())
    location = std::string(l->value().get_string());
  if (count == 0)
    failures_.erase(p);
  else
    failures_[p] = InjectedFailure{static_cast<unsigned>(code), static_cast<int>(count), location};
  return json_reply(200, json::object{{"ok", true}});
}

HttpReply RelayState::hook_requests(const HookRequest&) {
  json::array list;
  for (const SeenRequest& s : seen_)
    list.push_back(json::object{{"method", s.method}, {"path", s.path}, {"authorization", s.authorization}});
  return json_reply(200, list);
}

HttpReply RelayState::hook_requests_clear(const HookRequest&) {
  seen_.clear();
  return json_reply(200, json::object{{"ok", true}});
}

HttpReply RelayState::hook_crash_reports(const HookRequest&) { return json_reply(200, parsed_bodies(crash_reports_)); }

HttpReply RelayState::hook_upload_token(const HookRequest& r) {
  std::string request_id;
  if (auto id = r.body.find("request_id"); id != r.body.end() && id->value().is_string())
    request_id = std::string(id->value().get_string());
  std::string token = "lu-" + random_hex(24);
  upload_tokens_[token] = request_id;
  return json_reply(200, json::object{{"upload_token", token}, {"request_id", request_id}});
}

HttpReply RelayState::hook_log_uploads(const HookRequest&) { return json_reply(200, parsed_bodies(log_uploads_)); }

// Not a hook: the upload endpoint itself, which takes only a token this relay issued, once.
HttpReply RelayState::handle_log_upload(const std::string& authorization, const std::string& body) {
  const std::string prefix = "Bearer ";
  const std::string token = authorization.rfind(prefix, 0) == 0 ? authorization.substr(prefix.size()) : std::string();
  // Tokens of the upload-token hook and of the RequestLogs the signaling hooks sent.
  if (upload_tokens_.erase(token) == 0 && signaling_upload_tokens_.erase(token) == 0)
    return error_reply(403, "upload token not valid");
  log_uploads_.push_back(body);
  VLOG_INFO(kTarget, "log upload accepted ({} bytes)", body.size());
  return HttpReply{204, "application/json", ""};
}

}  // namespace relay
