#include <chrono>
#include <limits>

#include "base/base64.h"
#include "base/clock.h"
#include "messages/json.h"
#include "messages/writer.h"
#include "stored_file.h"
#include "token_store/token_store.h"
#include "web/http_client.h"
#include "web/url.h"

namespace token_store {
namespace {

using detail::kTarget;

std::int64_t now_seconds() {
  auto since = base::Clock::system_now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

std::filesystem::path always_on_state_path() { return platform::product_dir() / "always_on_state.json"; }

void save_always_on_config(const AlwaysOnConfig& config) {
  auto path = always_on_state_path();
  if (auto dir = detail::ready_product_folder(); !dir) {
    VLOG_ERROR(kTarget, "Failed to save always-on config: {}", dir.error());
    return;
  }
  // Replaced whole through a temporary file, so a crash or a full disk never loses the one
  // valid refresh token; 0600 because it holds live credentials.
  auto st = platform::write_file_atomic(path, messages::encode_always_on_config(config), 0600);
  if (!st) {
    VLOG_ERROR(kTarget, "Failed to save always-on config: {}", st.error());
    return;
  }
  VLOG_INFO(kTarget, "Always-on config saved");
}

void remove_always_on_config() {
  std::error_code ec;
  if (std::filesystem::remove(always_on_state_path(), ec))
    VLOG_INFO(kTarget, "Always-on config removed");
  else if (ec)
    VLOG_ERROR(kTarget, "Failed to remove always-on config: {}", ec.message());
}

std::optional<AlwaysOnConfig> load_always_on_config() {
  const auto path = always_on_state_path();
  mode_t mode = 0;
  auto text = detail::read_stored_file(path, "always-on config", &mode);
  if (!text) return std::nullopt;
  if ((mode & 077) != 0) {
    // Live credentials others could read: kept, but from now on for the service alone.
    auto st = platform::write_file_atomic(path, *text, 0600);
    if (st)
      VLOG_WARN(kTarget, "Always-on config was readable by other users (mode {:o}); rewritten with mode 600", mode);
    else
      VLOG_WARN(kTarget, "Always-on config is readable by other users (mode {:o}); rewrite failed: {}", mode,
                st.error());
  }
  auto decoded = messages::decode_always_on_config(*text);
  if (!decoded) {
    VLOG_WARN(kTarget, "Failed to parse always-on config: {}", decoded.error().display());
    return std::nullopt;
  }
  VLOG_INFO(kTarget, "Loaded always-on config from disk");
  return std::move(decoded).value();
}

std::optional<std::int64_t> access_token_expiry(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto claims = base::base64url_decode_text(token.substr(first + 1, second - first - 1));
  if (!claims) return std::nullopt;
  auto value = messages::parse_json_value(*claims);
  if (!value || !value->is_object()) return std::nullopt;
  const messages::Value* exp = value->find("exp");
  if (exp == nullptr) return std::nullopt;
  if (exp->is_i64()) return exp->as_i64();
  if (exp->is_u64() && exp->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(exp->as_u64());
  }
  return std::nullopt;
}

bool token_still_valid(std::int64_t expiry, std::int64_t now) {
  if (expiry < std::numeric_limits<std::int64_t>::min() + 60) return false;
  return now < expiry - 60;
}

std::string refresh_url(std::string_view signaling_url) {
  while (!signaling_url.empty() && signaling_url.back() == '/') signaling_url.remove_suffix(1);
  return std::string(signaling_url) + "/api/auth/refresh";
}

boost::asio::awaitable<std::optional<TokenPair>> refresh_access_token(const AlwaysOnConfig& stored) {
  std::string url = refresh_url(stored.signaling_url);
  VLOG_INFO(kTarget, "Refreshing access token via {}", web::strip_query(url));

  // The refresh token travels only over TLS, or in plain text to this machine.
  auto parsed = web::Url::parse(url);
  base::Status secure = parsed ? web::require_secure_transport(*parsed) : base::Status(base::Err(parsed.error()));
  if (!secure) {
    VLOG_WARN(kTarget, "Token refresh request failed: {}", secure.error());
    co_return std::nullopt;
  }

  web::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{\"refresh_token\":";
  messages::append_json_string(req.body, stored.refresh_token);
  req.body += "}";
  req.timeout = std::chrono::seconds(15);
  auto resp = co_await web::fetch(std::move(req));
  if (!resp) {
    VLOG_WARN(kTarget, "Token refresh request failed: {}", resp.error());
    co_return std::nullopt;
  }
  if (resp->status < 200 || resp->status > 299) {
    VLOG_WARN(kTarget, "Token refresh failed: HTTP {}", web::status_text(resp->status));
    co_return std::nullopt;
  }
  auto value = messages::parse_json_value(resp->body);
  if (!value) {
    VLOG_WARN(kTarget, "Failed to parse refresh response: {}", value.error().display());
    co_return std::nullopt;
  }
  const messages::Value* access = value->find("access_token");
  if (access == nullptr || !access->is_string()) co_return std::nullopt;
  const messages::Value* refresh = value->find("refresh_token");
  if (refresh == nullptr || !refresh->is_string()) co_return std::nullopt;
  co_return TokenPair{access->as_string(), refresh->as_string()};
}

boost::asio::awaitable<std::optional<AlwaysOnConfig>> load_and_refresh() {
  auto stored = load_always_on_config();
  if (!stored) co_return std::nullopt;

  auto expiry = access_token_expiry(stored->access_token);
  if (expiry && token_still_valid(*expiry, now_seconds())) {
    VLOG_INFO(kTarget, "Stored access token is still valid — auto-starting always-on");
    co_return stored;
  }
  VLOG_INFO(kTarget, "Stored access token expired — attempting refresh");
  auto pair = co_await refresh_access_token(*stored);
  if (!pair) {
    VLOG_WARN(kTarget,
              "Token refresh failed — always-on auto-start skipped (it starts again when the client app reconnects)");
    co_return std::nullopt;
  }
  VLOG_INFO(kTarget, "Access token refreshed successfully");
  AlwaysOnConfig renewed{stored->signaling_url, std::move(pair->access_token), std::move(pair->refresh_token),
                         stored->device_name};
  save_always_on_config(renewed);
  co_return renewed;
}

}  // namespace token_store
