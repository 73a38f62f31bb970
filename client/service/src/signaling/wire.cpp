#include "signaling/wire.h"

#include <array>

#include "messages/json.h"
#include "messages/writer.h"

namespace signaling::wire {
namespace {

constexpr std::array<std::string_view, 21> kVariants = {
    "RegisterHost",      "Registered",          "RegisterDevice",           "DeviceRegistered",
    "ConnectionRequest", "ConnectionResponse",  "ConnectionAccepted",       "StartWebRtcFallback",
    "StartFileTransport", "StartDataTransport", "GameStreamControlRequest", "GameStreamControlResponse",
    "SdpOffer",          "SdpAnswer",           "IceCandidate",             "PeerDisconnected",
    "RequestLogs",       "Disconnect",          "Ping",                     "Pong",
    "Error"};

bool unit_variant(std::string_view t) { return t == "Ping" || t == "Pong" || t == "Disconnect"; }

const std::string* text(const messages::Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const messages::Value* v = payload.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<std::string> opt_text(const messages::Value& payload, std::string_view key) {
  const std::string* s = text(payload, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Masks the credentials of the log form.
messages::Value masked(const std::string& type, messages::Value payload) {
  if (!payload.is_object()) return payload;
  if (type == "RequestLogs" && payload.find("upload_token")) payload.set("upload_token", "<masked>");
  if (type == "ConnectionResponse" && payload.find("gamestream_launch_token"))
    payload.set("gamestream_launch_token", "<masked>");
  if (type == "GameStreamControlRequest") {
    if (const messages::Value* q = payload.find("query"); q && q->is_object() && q->find("launch_token")) {
      messages::Value query = *q;
      query.set("launch_token", "<masked>");
      payload.set("query", std::move(query));
    }
  }
  return payload;
}

}  // namespace

base::Result<SignalingMessage> decode(std::string_view frame) {
  auto parsed = messages::parse_json_value(frame);
  if (!parsed) return base::Err(parsed.error().display());
  const messages::Value& v = *parsed;
  if (!v.is_object()) return base::Err("invalid type, expected adjacently tagged enum SignalingMessage");
  const messages::Value* type = v.find("type");
  if (!type) return base::Err("missing field `type`");
  if (!type->is_string()) return base::Err("expected value");
  bool known = false;
  for (auto name : kVariants) known = known || name == type->as_string();
  if (!known) return base::Err("unknown variant `" + type->as_string() + "`");
  SignalingMessage m{type->as_string(), nullptr};
  if (const messages::Value* p = v.find("payload")) m.payload = *p;
  if (unit_variant(m.type) && !m.payload.is_null())
    return base::Err("invalid type: map, expected unit variant SignalingMessage::" + m.type);
  if (!unit_variant(m.type) && !m.payload.is_object())
    return base::Err("invalid type, expected struct variant SignalingMessage::" + m.type);
  return m;
}

base::Result<std::string> encode(const SignalingMessage& m) {
  std::string out;
  messages::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(m.type);
  if (!unit_variant(m.type)) {
    w.key("payload");
    w.value(m.payload);
  }
  w.end_object();
  return out;
}

std::string log_form(const SignalingMessage& m) {
  if (unit_variant(m.type)) return m.type;
  return m.type + " " + messages::to_json(masked(m.type, m.payload));
}

SignalingMessage ping() { return SignalingMessage{"Ping", nullptr}; }

std::optional<Registered> as_registered(const SignalingMessage& m) {
  if (m.type != "Registered") return std::nullopt;
  const std::string* id = text(m.payload, "client_id");
  if (!id) return std::nullopt;
  return Registered{*id, opt_text(m.payload, "connection_code"), opt_text(m.payload, "device_id")};
}

std::optional<DeviceRegistered> as_device_registered(const SignalingMessage& m) {
  if (m.type != "DeviceRegistered") return std::nullopt;
  const std::string* id = text(m.payload, "client_id");
  const std::string* dev = text(m.payload, "device_id");
  if (!id || !dev) return std::nullopt;
  return DeviceRegistered{*id, *dev};
}

std::optional<ConnectionRequest> as_connection_request(const SignalingMessage& m) {
  if (m.type != "ConnectionRequest") return std::nullopt;
  const std::string* id = text(m.payload, "viewer_id");
  const std::string* name = text(m.payload, "viewer_name");
  if (!id || !name) return std::nullopt;
  return ConnectionRequest{*id, *name};
}

std::optional<std::string> as_error(const SignalingMessage& m) {
  if (m.type != "Error") return std::nullopt;
  return opt_text(m.payload, "message");
}

bool is_pong(const SignalingMessage& m) { return m.type == "Pong"; }
bool is_ping(const SignalingMessage& m) { return m.type == "Ping"; }

}  // namespace signaling::wire
