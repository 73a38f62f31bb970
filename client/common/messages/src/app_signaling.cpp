#include "messages/app_signaling.h"

#include <type_traits>

#include "messages/record.h"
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
  field("device_name", &T::device_name), field("device_id", &T::device_id)
VELMORA_RECORD_END

VELMORA_APP_PAYLOAD(RegisterHost)
  field("device_name", &T::device_name), field("device_id", &T::device_id),
  field("persistent_device_id", &T::persistent_device_id, ReadRule::Required, WR::OmitAbsent),
  field("gamestream_addresses", &T::gamestream_addresses),
  field("gamestream_port", &T::gamestream_port, ReadRule::Required, WR::NullAbsent),
  field("gamestream_cert_sha256", &T::gamestream_cert_sha256, ReadRule::Required, WR::NullAbsent),
  field("gamestream_udp_candidates", &T::gamestream_udp_candidates)
VELMORA_RECORD_END

VELMORA_APP_PAYLOAD(IceCandidate)
  field("target_id", &T::target_id), field("candidate", &T::candidate),
  field("sdp_mid", &T::sdp_mid, ReadRule::Required, WR::NullAbsent),
  field("sdp_m_line_index", &T::sdp_m_line_index, ReadRule::Required, WR::NullAbsent),
  field("connection_id", &T::connection_id, ReadRule::Required, WR::OmitAbsent)
VELMORA_RECORD_END

VELMORA_APP_PAYLOAD(StartFileTransport)
  field("target_id", &T::target_id)
VELMORA_RECORD_END

VELMORA_APP_PAYLOAD(StartDataTransport)
  field("target_id", &T::target_id)
VELMORA_RECORD_END

VELMORA_APP_PAYLOAD(GameStreamControlRequest)
  field("target_id", &T::target_id), field("request_id", &T::request_id), field("path", &T::path),
  field("query", &T::query)
VELMORA_RECORD_END

#undef VELMORA_APP_PAYLOAD

}  // namespace messages

namespace signaling::app {

namespace {

template <class V>
constexpr bool kHostForm = std::is_same_v<V, msg::SdpOffer> || std::is_same_v<V, msg::SdpAnswer> ||
                           std::is_same_v<V, msg::GameStreamControlResponse>;

void write_optional(messages::Writer& w, const auto& v) { messages::Codec<std::decay_t<decltype(v)>>::write(w, v); }

// An admission: every key, absent values as null.
void write_admission(messages::Writer& w, const msg::ConnectionResponse& v) {
  w.begin_object();
  w.key("viewer_id");
  w.string(v.viewer_id);
  w.key("accepted");
  w.boolean(true);
  w.key("gamestream_launch_token");
  write_optional(w, v.gamestream_launch_token);
  w.key("gamestream_expires_at_ms");
  write_optional(w, v.gamestream_expires_at_ms);
  w.key("gamestream_host_id");
  write_optional(w, v.gamestream_host_id);
  w.end_object();
}

template <class V>
void write_payload(messages::Writer& w, const V& v) {
  if constexpr (std::is_empty_v<V>) w.null();
  else if constexpr (std::is_same_v<V, msg::ConnectionResponse>) write_admission(w, v);
  else messages::write_record(w, v);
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

std::string_view type_name(const AppMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, msg::ConnectionResponse>) return "ConnectionResponse";
        else if constexpr (std::is_same_v<V, msg::SdpOffer>) return "SdpOffer";
        else if constexpr (std::is_same_v<V, msg::SdpAnswer>) return "SdpAnswer";
        else if constexpr (std::is_same_v<V, msg::GameStreamControlResponse>) return "GameStreamControlResponse";
        else return V::kType;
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
