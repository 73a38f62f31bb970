#pragma once
// The signaling messages: one per WebSocket text frame, in the {"type":..,"payload":..} envelope.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "messages/decode_error.h"
#include "messages/record.h"
#include "messages/value.h"

namespace signaling {

// The GameStream host's UDP endpoints ("a.b.c.d:port"); entries at one index belong together.
struct GameStreamUdpCandidates {
  std::vector<std::string> video;
  std::vector<std::string> audio;
  std::vector<std::string> control;

  bool empty() const { return video.empty() && audio.empty() && control.empty(); }
  friend bool operator==(const GameStreamUdpCandidates&, const GameStreamUdpCandidates&) = default;
};

// One struct per variant, in declaration order.
namespace msg {

struct RegisterHost {
  std::string device_name;
  std::string device_id;
  std::optional<std::string> persistent_device_id;
  std::vector<std::string> gamestream_addresses;
  std::optional<uint16_t> gamestream_port;
  std::optional<std::string> gamestream_cert_sha256;
  GameStreamUdpCandidates gamestream_udp_candidates;
  friend bool operator==(const RegisterHost&, const RegisterHost&) = default;
};

struct Registered {
  std::string client_id;
  std::optional<std::string> connection_code;
  std::optional<std::string> device_id;
  friend bool operator==(const Registered&, const Registered&) = default;
};

struct RegisterDevice {
  std::string device_name;
  std::optional<std::string> device_id;
  std::vector<std::string> gamestream_addresses;
  std::optional<uint16_t> gamestream_port;
  std::optional<std::string> gamestream_cert_sha256;
  GameStreamUdpCandidates gamestream_udp_candidates;
  friend bool operator==(const RegisterDevice&, const RegisterDevice&) = default;
};

struct DeviceRegistered {
  std::string client_id;
  std::string device_id;
  friend bool operator==(const DeviceRegistered&, const DeviceRegistered&) = default;
};

struct ConnectionRequest {
  std::string viewer_id;
  std::string viewer_name;
  std::optional<std::string> codec;
  bool gamestream_authorized = false;
  bool gamestream_first = false;
  friend bool operator==(const ConnectionRequest&, const ConnectionRequest&) = default;
};

struct ConnectionResponse {
  std::string viewer_id;
  bool accepted = false;
  std::optional<std::string> gamestream_launch_token;
  std::optional<int64_t> gamestream_expires_at_ms;
  std::optional<std::string> gamestream_host_id;
  friend bool operator==(const ConnectionResponse&, const ConnectionResponse&) = default;
};

struct ConnectionAccepted {
  std::string host_id;
  friend bool operator==(const ConnectionAccepted&, const ConnectionAccepted&) = default;
};

struct StartWebRtcFallback {
  std::string viewer_id;
  std::optional<std::string> reason;
  std::optional<std::string> codec;
  // The sender, when the server names it for a message relayed from a peer; absent on the
  // server's own messages.
  std::optional<std::string> from_id;
  friend bool operator==(const StartWebRtcFallback&, const StartWebRtcFallback&) = default;
};

struct StartFileTransport {
  std::string viewer_id;
  // The sender, when the server names it for a message relayed from a peer; absent on the
  // server's own messages.
  std::optional<std::string> from_id;
  friend bool operator==(const StartFileTransport&, const StartFileTransport&) = default;
};

struct StartDataTransport {
  std::string viewer_id;
  // The sender, when the server names it for a message relayed from a peer; absent on the
  // server's own messages.
  std::optional<std::string> from_id;
  friend bool operator==(const StartDataTransport&, const StartDataTransport&) = default;
};

struct GameStreamControlRequest {
  std::optional<std::string> target_id;
  std::optional<std::string> from_id;
  std::string request_id;
  std::string path;
  std::map<std::string, std::string> query;
  friend bool operator==(const GameStreamControlRequest&, const GameStreamControlRequest&) = default;
};

struct GameStreamControlResponse {
  std::optional<std::string> target_id;
  std::optional<std::string> from_id;
  std::string request_id;
  uint16_t status_code = 0;
  std::string body;
  friend bool operator==(const GameStreamControlResponse&, const GameStreamControlResponse&) = default;
};

struct SdpOffer {
  std::string target_id;
  std::string sdp;
  std::optional<std::string> connection_id;
  std::optional<std::string> from_id;
  friend bool operator==(const SdpOffer&, const SdpOffer&) = default;
};

struct SdpAnswer {
  std::optional<std::string> target_id;
  std::string sdp;
  std::optional<std::string> connection_id;
  std::optional<std::string> from_id;
  friend bool operator==(const SdpAnswer&, const SdpAnswer&) = default;
};

struct IceCandidate {
  std::optional<std::string> target_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_m_line_index;
  std::optional<std::string> connection_id;
  std::optional<std::string> from_id;
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct PeerDisconnected {
  std::string peer_id;
  // The sender, when the server names it for a message relayed from a peer; absent on the
  // server's own messages.
  std::optional<std::string> from_id;
  friend bool operator==(const PeerDisconnected&, const PeerDisconnected&) = default;
};

struct RequestLogs {
  std::string request_id;
  std::string upload_url;
  std::string upload_token;
  // The sender, when the server names it for a message relayed from a peer; absent on the
  // server's own messages.
  std::optional<std::string> from_id;
  friend bool operator==(const RequestLogs&, const RequestLogs&) = default;
};

struct Disconnect {
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace msg

// The alternatives stand in declaration order; index() is the variant's number minus one.
using SignalingMessage =
    std::variant<msg::RegisterHost, msg::Registered, msg::RegisterDevice, msg::DeviceRegistered, msg::ConnectionRequest,
                 msg::ConnectionResponse, msg::ConnectionAccepted, msg::StartWebRtcFallback, msg::StartFileTransport,
                 msg::StartDataTransport, msg::GameStreamControlRequest, msg::GameStreamControlResponse, msg::SdpOffer,
                 msg::SdpAnswer, msg::IceCandidate, msg::PeerDisconnected, msg::RequestLogs, msg::Disconnect, msg::Ping,
                 msg::Pong, msg::Error>;

inline constexpr size_t kVariantCount = 21;
// The wire names, in declaration order.
inline constexpr std::array<std::string_view, kVariantCount> kVariantNames = {"RegisterHost",
                                                                              "Registered",
                                                                              "RegisterDevice",
                                                                              "DeviceRegistered",
                                                                              "ConnectionRequest",
                                                                              "ConnectionResponse",
                                                                              "ConnectionAccepted",
                                                                              "StartWebRtcFallback",
                                                                              "StartFileTransport",
                                                                              "StartDataTransport",
                                                                              "GameStreamControlRequest",
                                                                              "GameStreamControlResponse",
                                                                              "SdpOffer",
                                                                              "SdpAnswer",
                                                                              "IceCandidate",
                                                                              "PeerDisconnected",
                                                                              "RequestLogs",
                                                                              "Disconnect",
                                                                              "Ping",
                                                                              "Pong",
                                                                              "Error"};

// The variant's wire name.
std::string_view variant_name(const SignalingMessage& m);

// The compact JSON text of the message; "type" first, "payload" only for variants with fields.
std::string encode_message(const SignalingMessage& m);

// One received text frame to a message, or the decode error with its position.
messages::Decoded<SignalingMessage> decode_message(std::string_view text);

// A payload already parsed into a generic value, read as the given variant (index into
// kVariantNames). Accepts what the straight reading accepts; errors carry no position.
messages::Decoded<SignalingMessage> decode_payload(size_t variant, const messages::Value& payload);

// Whose rules a Registered answer is read by. The host service's are the envelope's: `client_id`
// is required, and a member of another type fails the message. The app's (the viewer and the
// in-app host alike): a member that is not a text is not sent, an id that is empty or only
// Unicode white space counts as none (an empty `client_id`), the code is kept as sent, and
// nothing fails; what is missing is the caller's.
enum class RegisteredRules { HostService, App };
// A Registered payload already parsed (none: the message had no object payload), by the one
// field table of the message, under the given rules.
messages::Decoded<msg::Registered> read_registered(const messages::Value* payload, RegisteredRules rules);

// The variant a name stands for, or the unknown-variant text listing all 21 names.
base::Result<size_t> match_variant(std::string_view name);

// The one-line form for the log ("Received: {}"): every field, except that credentials, ICE
// passwords inside SDP, relayed GameStream reply bodies and connection codes are masked.
std::string log_form(const SignalingMessage& m);

// Replaces the value of every "a=ice-pwd:" line of an SDP text with a mask.
std::string mask_sdp_secrets(std::string_view sdp);
// GameStream query keys whose values are credentials or pairing secrets (any case).
bool is_secret_query_key(std::string_view key);

// A received frame's raw text made fit for a log line (also when it does not parse): the string
// values of the credential keys (upload_token, gamestream_launch_token, launch_token,
// connection_code, access_token, refresh_token) and of "body" are masked, and so are ICE
// passwords inside any string. Everything else is kept as it stands.
std::string mask_raw_text(std::string_view text);

}  // namespace signaling

// The candidates record: all three lists default to empty; the array form takes them in order.
template <>
struct messages::Record<signaling::GameStreamUdpCandidates> {
  static constexpr std::string_view expecting = "struct GameStreamUdpCandidates";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("video", &signaling::GameStreamUdpCandidates::video, ReadRule::Default),
                      field("audio", &signaling::GameStreamUdpCandidates::audio, ReadRule::Default),
                      field("control", &signaling::GameStreamUdpCandidates::control, ReadRule::Default));
};

template <>
struct messages::Codec<signaling::GameStreamUdpCandidates> {
  using T = signaling::GameStreamUdpCandidates;
  static bool read(Reader& r, T& out) { return read_record(r, out); }
  static bool read(const Value& v, T& out, DecodeError& e) { return read_record(v, out, e); }
  static void write(Writer& w, const T& v) { write_record(w, v); }
  static bool empty(const T& v) { return v.empty(); }
};
