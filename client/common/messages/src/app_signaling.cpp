#include "messages/app_signaling.h"

#include <cmath>
#include <type_traits>

#include "messages/record.h"
#include "signaling_records.h"
#include "messages/writer.h"

namespace messages {

using WR = WriteRule;

// The query is an object whose members keep the caller's order.
template <>
struct Codec<std::vector<std::pair<std::string, std::string>>> {
  static void write(Writer& w, const std::vector<std::pair<std::string, std::string>>& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      w.key(key);
      w.string(value);
    }
    w.end_object();
  }
};

#define VELMORA_APP_PAYLOAD(Type) VELMORA_RECORD(signaling::app, "AppMessage", Type, false)

VELMORA_APP_PAYLOAD(RegisterViewer)
field("device_name", &T::device_name),
    field("device_id", &T::device_id) VELMORA_RECORD_END

    VELMORA_APP_PAYLOAD(IceCandidate) field("target_id", &T::target_id),
    field("candidate", &T::candidate), field("sdp_mid", &T::sdp_mid, ReadRule::Required, WR::NullAbsent),
    field("sdp_m_line_index", &T::sdp_m_line_index, ReadRule::Required, WR::NullAbsent),
    field("connection_id", &T::connection_id, ReadRule::Required, WR::OmitAbsent) VELMORA_RECORD_END

    VELMORA_APP_PAYLOAD(StartFileTransport) field("target_id", &T::target_id) VELMORA_RECORD_END

    VELMORA_APP_PAYLOAD(StartDataTransport) field("target_id", &T::target_id) VELMORA_RECORD_END

    VELMORA_APP_PAYLOAD(GameStreamControlRequest) field("target_id", &T::target_id),
    field("request_id", &T::request_id), field("path", &T::path), field("query", &T::query) VELMORA_RECORD_END

#undef VELMORA_APP_PAYLOAD

}  // namespace messages

namespace signaling::app {

namespace {

template <class V>
constexpr bool kHostForm = std::is_same_v<V, msg::SdpOffer> || std::is_same_v<V, msg::SdpAnswer> ||
                           std::is_same_v<V, msg::GameStreamControlResponse>;

// A member by its type's codec: an absent optional as null.
void write_member(messages::Writer& w, std::string_view key, const auto& v) {
  w.key(key);
  messages::Codec<std::decay_t<decltype(v)>>::write(w, v);
}

void write_registration(messages::Writer& w, const msg::RegisterHost& v) {
  w.begin_object();
  write_member(w, "device_name", v.device_name);
  write_member(w, "device_id", v.device_id);
  if (v.persistent_device_id) write_member(w, "persistent_device_id", *v.persistent_device_id);
  write_member(w, "gamestream_addresses", v.gamestream_addresses);
  write_member(w, "gamestream_port", v.gamestream_port);
  write_member(w, "gamestream_cert_sha256", v.gamestream_cert_sha256);
  write_member(w, "gamestream_udp_candidates", v.gamestream_udp_candidates);
  w.end_object();
}

// An admission: every key, absent values as null.
void write_admission(messages::Writer& w, const msg::ConnectionResponse& v) {
  w.begin_object();
  write_member(w, "viewer_id", v.viewer_id);
  write_member(w, "accepted", true);
  write_member(w, "gamestream_launch_token", v.gamestream_launch_token);
  write_member(w, "gamestream_expires_at_ms", v.gamestream_expires_at_ms);
  write_member(w, "gamestream_host_id", v.gamestream_host_id);
  w.end_object();
}

template <class V>
void write_payload(messages::Writer& w, const V& v) {
  if constexpr (std::is_empty_v<V>)
    w.null();
  else if constexpr (std::is_same_v<V, msg::RegisterHost>)
    write_registration(w, v);
  else if constexpr (std::is_same_v<V, msg::ConnectionResponse>)
    write_admission(w, v);
  else
    messages::write_record(w, v);
}

messages::Value envelope_value(std::string_view type, messages::Value payload) {
  messages::Value out = messages::Value::object();
  out.set("type", type);
  out.set("payload", std::move(payload));
  return out;
}

}  // namespace

messages::Value direct_connect_request(std::string target_device_id, std::string pin, std::string codec,
                                       bool gamestream_first) {
  messages::Value payload = messages::Value::object();
  payload.set("target_device_id", std::move(target_device_id));
  payload.set("pin", std::move(pin));
  payload.set("codec", std::move(codec));
  payload.set("gamestream_first", gamestream_first);
  return envelope_value("DirectConnectRequest", std::move(payload));
}

messages::Value viewer_webrtc_fallback(std::string target_id, std::string reason, std::string codec) {
  messages::Value payload = messages::Value::object();
  payload.set("target_id", std::move(target_id));
  payload.set("reason", std::move(reason));
  payload.set("codec", std::move(codec));
  return envelope_value("StartWebRtcFallback", std::move(payload));
}

namespace {

// Absent or null: none; a string: its text; another kind fails.
bool optional_text(const messages::Value* payload, std::string_view key, std::optional<std::string>& out,
                   std::string& error) {
  out.reset();
  const messages::Value* v = payload ? payload->find(key) : nullptr;
  if (!v || v->is_null()) return true;
  if (!v->is_string()) {
    error = "field \"" + std::string(key) + "\" is not a string";
    return false;
  }
  out = v->as_string();
  return true;
}

const std::string* text_member(const messages::Value* payload, std::string_view key) {
  const messages::Value* v = payload ? payload->find(key) : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

base::Result<ServerError> read_server_error(const messages::Value* payload) {
  ServerError out;
  std::string error;
  if (!optional_text(payload, "code", out.code, error) || !optional_text(payload, "message", out.message, error))
    return base::Err(error);
  return out;
}

base::Result<ControlReply> read_control_reply(const messages::Value* payload) {
  ControlReply out;
  std::string error;
  if (!optional_text(payload, "from_id", out.from_id, error) ||
      !optional_text(payload, "request_id", out.request_id, error) || !optional_text(payload, "body", out.body, error))
    return base::Err(error);
  const messages::Value* status = payload ? payload->find("status_code") : nullptr;
  if (status && !status->is_null() && !status->is_number()) return base::Err("field \"status_code\" is not a number");
  if (status && status->is_u64())
    out.status_code = static_cast<double>(status->as_u64());
  else if (status && status->is_i64())
    out.status_code = static_cast<double>(status->as_i64());
  else if (status && status->is_f64())
    out.status_code = std::trunc(status->as_f64());
  return out;
}

bool relayed_from_peer(const messages::Value* payload) {
  const messages::Value* from = payload ? payload->find("from_id") : nullptr;
  return from && !from->is_null();
}

std::optional<LogRequest> read_log_request(const messages::Value* payload) {
  if (relayed_from_peer(payload)) return std::nullopt;
  const std::string* id = text_member(payload, "request_id");
  const std::string* url = text_member(payload, "upload_url");
  const std::string* token = text_member(payload, "upload_token");
  if (!id || !url || !token) return std::nullopt;
  return LogRequest{*id, *url, *token};
}

base::Result<Incoming> read_incoming(const messages::Value& message) {
  if (!message.is_object()) return base::Err("not a JSON object");
  Incoming in;
  if (const messages::Value* t = message.find("type"); t && !t->is_null()) {
    if (!t->is_string()) return base::Err("\"type\" is not a string");
    in.type = t->as_string();
  }
  const std::string_view type = in.type;
  const messages::Value* payload = message.find("payload");
  const bool readsPayload =
      type == "Registered" || type == "RequestLogs" || type == "GameStreamControlResponse" || type == "Error";
  if (readsPayload && payload && !payload->is_null() && !payload->is_object())
    return base::Err("\"payload\" is not an object");
  if (payload && !payload->is_object()) payload = nullptr;
  if (type == "Registered")
    in.kind = *read_registered(payload, RegisteredRules::App);
  else if (type == "Pong")
    in.kind = incoming::Pong{};
  else if (type == "RequestLogs")
    in.kind = incoming::RequestLogs{relayed_from_peer(payload), read_log_request(payload)};
  else if (type == "SdpOffer")
    in.kind = incoming::SdpOffer{};
  else if (type == "IceCandidate")
    in.kind = incoming::IceCandidate{};
  else if (type == "GameStreamControlResponse")
    in.kind = incoming::GameStreamControlResponse{read_control_reply(payload)};
  else if (type == "Error")
    in.kind = incoming::Error{read_server_error(payload)};
  else
    in.kind = incoming::Other{};
  return in;
}

std::string_view type_name(const AppMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, msg::RegisterHost>)
          return "RegisterHost";
        else if constexpr (std::is_same_v<V, msg::ConnectionResponse>)
          return "ConnectionResponse";
        else if constexpr (std::is_same_v<V, msg::SdpOffer>)
          return "SdpOffer";
        else if constexpr (std::is_same_v<V, msg::SdpAnswer>)
          return "SdpAnswer";
        else if constexpr (std::is_same_v<V, msg::GameStreamControlResponse>)
          return "GameStreamControlResponse";
        else
          return V::kType;
      },
      m);
}

std::string encode_app_message(const AppMessage& m) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (kHostForm<V>) return encode_message(SignalingMessage(v));
        if constexpr (std::is_same_v<V, msg::ConnectionResponse>) {
          if (!v.accepted) return encode_message(SignalingMessage(v));
        }
        std::string out;
        out.reserve(128);
        messages::Writer w(out);
        w.begin_object();
        w.key("type");
        w.string(type_name(m));
        w.key("payload");
        write_payload(w, v);
        w.end_object();
        return out;
      },
      m);
}

}  // namespace signaling::app
