#include "gamestream_host/current_host.h"
#include "logging/log.h"
#include "signaling/client.h"
#include "signaling/device_identity.h"

namespace signaling {
namespace {

std::string debug_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

runtime::Task<void> store(const TextCell& cell, std::optional<std::string> value) {
  auto guard = co_await cell->lock();
  *guard = std::move(value);
}

void log_arrival(const SignalingMessage& m) {
  if (auto req = wire::as_connection_request(m)) {
    VLOG_INFO(kLogTarget, ">>> ConnectionRequest from {} ({})", req->viewer_name, req->viewer_id);
  } else if (auto dev = wire::as_device_registered(m)) {
    VLOG_INFO(kLogTarget, ">>> DeviceRegistered: client={}, device={}", dev->client_id, dev->device_id);
  } else if (auto err = wire::as_error(m)) {
    VLOG_WARN(kLogTarget, ">>> Server Error: {}", *err);
  } else if (wire::is_pong(m)) {
    VLOG_TRACE(kLogTarget, "Received: Pong");
  } else if (logging::enabled(logging::Level::Info, kLogTarget)) {
    VLOG_INFO(kLogTarget, "Received: {}", wire::log_form(m));
  }
}

}  // namespace

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(\"" + debug_escape(*value) + "\")";
}

std::string masked_excerpt(std::string_view frame) {
  constexpr std::size_t kMax = 64;
  std::string out = fmt::format("{} bytes ", frame.size());
  bool in_string = false, is_value = false, escaped = false;
  char last_structural = 0;
  std::size_t n = std::min(frame.size(), kMax);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(frame[i]);
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        out.push_back('"');
        continue;
      }
      // Keys stay readable; values (and anything not plainly a key) are masked.
      if (is_value) out.push_back('*');
      else out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
      continue;
    }
    if (c == '"') {
      in_string = true;
      is_value = last_structural != '{' && last_structural != ',';
      out.push_back('"');
      continue;
    }
    if (c == '{' || c == ',' || c == ':' || c == '[') last_structural = static_cast<char>(c);
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  if (frame.size() > kMax) out += "...";
  return out;
}

runtime::Task<void> run_reader(std::unique_ptr<WsReadHalf> read, runtime::broadcast::Sender<SignalingMessage> publish,
                               TextCell client_id, TextCell connection_code, ClosedFlag transport_closed) {
  for (;;) {
    WsItem item = co_await read->next();
    if (item.kind == WsItem::Kind::Close) {
      VLOG_INFO(kLogTarget, "WebSocket closed");
      break;
    }
    if (item.kind == WsItem::Kind::Error) {
      VLOG_ERROR(kLogTarget, "WebSocket error: {}", item.data);
      break;
    }
    if (item.kind == WsItem::Kind::End) break;
    if (item.kind != WsItem::Kind::Text) continue;

    auto decoded = wire::decode(item.data);
    if (!decoded.ok()) {
      // Never the whole frame: it may carry credentials.
      VLOG_WARN(kLogTarget, "Failed to parse message: {} - raw: {}", decoded.error(), masked_excerpt(item.data));
      continue;
    }
    SignalingMessage message = std::move(*decoded);
    log_arrival(message);

    if (auto reg = wire::as_registered(message)) {
      co_await store(client_id, reg->client_id);
      co_await store(connection_code, reg->connection_code);
      if (reg->device_id) persist_device_identity(*reg->device_id);
      co_await gamestream_host::set_signaling_host_id_if_running(reg->client_id);
      VLOG_INFO(kLogTarget, "Registered with ID: {}, code: {}", reg->client_id, debug_optional(reg->connection_code));
    } else if (auto dev = wire::as_device_registered(message)) {
      persist_device_identity(dev->device_id);
      co_await gamestream_host::set_signaling_host_id_if_running(dev->client_id);
    }

    auto sent = publish.send(std::move(message));
    if (sent.ok()) VLOG_TRACE(kLogTarget, "Broadcast to {} receivers", *sent);
    else VLOG_ERROR(kLogTarget, "Broadcast failed (no receivers): {}", sent.error());
  }
  transport_closed->store(true);
  VLOG_WARN(kLogTarget, "Signaling WebSocket reader stopped");
}

}  // namespace signaling
