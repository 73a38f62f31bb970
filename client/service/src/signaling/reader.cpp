#include "base/excerpt.h"
#include "logging/log.h"
#include "runtime/time.h"
#include "signaling/client.h"
#include "signaling/device_identity.h"

namespace signaling {
namespace {

runtime::Task<void> store(const TextCell& cell, std::optional<std::string> value) {
  auto guard = co_await cell->lock();
  *guard = std::move(value);
}

// The server's texts reach the log only as excerpts.
std::string cut(std::string_view s) { return base::excerpt(s, 256); }

void log_arrival(const SignalingMessage& m) {
  if (auto* req = std::get_if<msg::ConnectionRequest>(&m)) {
    VLOG_INFO(kLogTarget, ">>> ConnectionRequest from {} ({})", cut(req->viewer_name), cut(req->viewer_id));
  } else if (auto* dev = std::get_if<msg::DeviceRegistered>(&m)) {
    VLOG_INFO(kLogTarget, ">>> DeviceRegistered: client={}, device={}", cut(dev->client_id), cut(dev->device_id));
  } else if (auto* err = std::get_if<msg::Error>(&m)) {
    VLOG_WARN(kLogTarget, ">>> Server Error: {}", cut(err->message));
  } else if (std::holds_alternative<msg::Pong>(m)) {
    VLOG_TRACE(kLogTarget, "Received: Pong");
  } else if (logging::enabled(logging::Level::Info, kLogTarget)) {
    VLOG_INFO(kLogTarget, "Received: {}", log_form(m));
  }
}

}  // namespace

std::string masked_excerpt(std::string_view frame) {
  constexpr std::size_t kMax = 64;
  std::string out = fmt::format("{} bytes ", frame.size());
  std::string containers;  // '{' and '[' of the open containers
  bool expect_key = false, in_string = false, is_key = false, escaped = false;
  auto printable = [](unsigned char c) { return c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?'; };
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
      // Object keys stay readable; every string value is masked.
      out.push_back(is_key ? printable(c) : '*');
      continue;
    }
    if (c >= '0' && c <= '9') {
      // Numbers are values too: a wrong-typed credential must not show.
      out.push_back('*');
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        is_key = !containers.empty() && containers.back() == '{' && expect_key;
        break;
      case '{':
        containers.push_back('{');
        expect_key = true;
        break;
      case '[': containers.push_back('['); break;
      case '}':
      case ']':
        if (!containers.empty()) containers.pop_back();
        expect_key = false;
        break;
      case ',': expect_key = !containers.empty() && containers.back() == '{'; break;
      case ':': expect_key = false; break;
      default: break;
    }
    out.push_back(printable(c));
  }
  if (frame.size() > kMax) out += "...";
  return out;
}

runtime::Task<void> run_reader(std::unique_ptr<WsReadHalf> read, runtime::broadcast::Sender<SignalingMessage> publish,
                               TextCell client_id, TextCell connection_code, ClosedFlag transport_closed,
                               std::shared_ptr<gamestream_host::GameStreamApi> gamestream) {
  for (;;) {
    // The keepalive makes the server answer; a server silent for longer is gone.
    auto next = co_await runtime::timeout(kServerSilenceLimit, read->next());
    if (!next.ok()) {
      VLOG_WARN(kLogTarget, "No frame from the signaling server for {} s", kServerSilenceLimit.count());
      break;
    }
    WsItem item = std::move(*next);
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

    auto decoded = decode_message(item.data);
    if (!decoded.ok()) {
      // Never the whole frame: it may carry credentials.
      VLOG_WARN(kLogTarget, "Failed to parse message: {} - raw: {}", decoded.error().display(),
                masked_excerpt(item.data));
      continue;
    }
    SignalingMessage message = std::move(*decoded);
    log_arrival(message);

    if (auto* reg = std::get_if<msg::Registered>(&message)) {
      co_await store(client_id, reg->client_id);
      co_await store(connection_code, reg->connection_code);
      if (reg->device_id) persist_device_identity(*reg->device_id);
      co_await gamestream->signaling_host_id(reg->client_id);
      // The connection code lets anyone reach this host: the log shows only whether there is one.
      VLOG_INFO(kLogTarget, "Registered with ID: {}, code: {}", cut(reg->client_id),
                reg->connection_code ? "Some(<masked>)" : "None");
    } else if (auto* dev = std::get_if<msg::DeviceRegistered>(&message)) {
      persist_device_identity(dev->device_id);
      co_await gamestream->signaling_host_id(dev->client_id);
    }

    auto sent = publish.send(std::move(message));
    if (sent.ok())
      VLOG_TRACE(kLogTarget, "Broadcast to {} receivers", *sent);
    else
      VLOG_ERROR(kLogTarget, "Broadcast failed (no receivers): {}", sent.error());
  }
  transport_closed->store(true);
  VLOG_WARN(kLogTarget, "Signaling WebSocket reader stopped");
}

}  // namespace signaling
