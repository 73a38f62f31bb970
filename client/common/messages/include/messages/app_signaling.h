#pragma once
// The signaling messages as the client app writes them. Where the app's form matches the host's
// variant (offers, answers, a refusal, a GameStream reply) the host's record is used as it is;
// the app's own forms write an absent value as null, a unit's payload as null, name the peer in
// "target_id" where the host's form has "viewer_id", and keep a GameStream query in the order
// the caller gave it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "messages/signaling.h"
#include "messages/value.h"

namespace signaling::app {

struct RegisterViewer {
  static constexpr std::string_view kType = "RegisterViewer";
  std::string device_name;
  std::string device_id;
  friend bool operator==(const RegisterViewer&, const RegisterViewer&) = default;
};

struct IceCandidate {
  static constexpr std::string_view kType = "IceCandidate";
  std::string target_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<int> sdp_m_line_index;
  std::optional<std::string> connection_id;  // left out when absent
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct StartFileTransport {
  static constexpr std::string_view kType = "StartFileTransport";
  std::string target_id;
  friend bool operator==(const StartFileTransport&, const StartFileTransport&) = default;
};

struct StartDataTransport {
  static constexpr std::string_view kType = "StartDataTransport";
  std::string target_id;
  friend bool operator==(const StartDataTransport&, const StartDataTransport&) = default;
};

// Query members in the caller's order (duplicates kept).
struct GameStreamControlRequest {
  static constexpr std::string_view kType = "GameStreamControlRequest";
  std::string target_id;
  std::string request_id;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  friend bool operator==(const GameStreamControlRequest&, const GameStreamControlRequest&) = default;
};

struct Ping {
  static constexpr std::string_view kType = "Ping";
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Disconnect {
  static constexpr std::string_view kType = "Disconnect";
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

// Two of the host's records are written in the app's own way: a registration (msg::RegisterHost)
// always writes the addresses and the three candidate lists, and port and certificate as null
// when GameStream is not advertised; an admission (msg::ConnectionResponse) writes the three
// GameStream values, null when no launch is granted, and a refusal only "viewer_id" and
// "accepted", as the host's form.
using AppMessage = std::variant<RegisterViewer, IceCandidate, StartFileTransport, StartDataTransport,
                                GameStreamControlRequest, Ping, Disconnect, msg::RegisterHost, msg::ConnectionResponse,
                                msg::SdpOffer, msg::SdpAnswer, msg::GameStreamControlResponse>;

std::string_view type_name(const AppMessage& m);

// The viewer's requests that only the server reads, as generic values: their keys go out in byte
// order ("payload" before "type"), as they always have.
messages::Value direct_connect_request(std::string target_device_id, std::string pin, std::string codec,
                                       bool gamestream_first);
// StartWebRtcFallback as the viewer sends it: the host's id in "target_id", no "viewer_id".
messages::Value viewer_webrtc_fallback(std::string target_id, std::string reason, std::string codec);

// The compact JSON text: "type" first, then "payload".
std::string encode_app_message(const AppMessage& m);

// What the app reads itself of the server's and the host's messages, from the parsed payload
// (none when the message has no object payload). A key that is absent or null is not sent; one of
// another JSON type fails the message with the text the app logs.
struct ServerError {
  std::optional<std::string> code;
  std::optional<std::string> message;
  friend bool operator==(const ServerError&, const ServerError&) = default;
};
base::Result<ServerError> read_server_error(const messages::Value* payload);

// A relayed GameStream reply; a fractional status is cut to an integer. Ranges are the caller's.
struct ControlReply {
  std::optional<std::string> from_id;
  std::optional<std::string> request_id;
  std::optional<double> status_code;
  std::optional<std::string> body;
  friend bool operator==(const ControlReply&, const ControlReply&) = default;
};
base::Result<ControlReply> read_control_reply(const messages::Value* payload);

// A log request the server made itself (a peer's would carry "from_id"), with its three texts;
// none otherwise.
struct LogRequest {
  std::string request_id;
  std::string upload_url;
  std::string upload_token;
  friend bool operator==(const LogRequest&, const LogRequest&) = default;
};
std::optional<LogRequest> read_log_request(const messages::Value* payload);
// Whether a log request names a sender, and so came from a peer.
bool relayed_from_peer(const messages::Value* payload);

// A server message as the app's signaling service takes it, by the app's rules: the envelope
// checked, the five kinds it reads itself read, and every other type passed on unread (the
// host's variants the app does not read, and the server's own ones such as GameStreamEndpoint,
// which the host's decode_message does not know).
namespace incoming {
struct Pong {};
struct RequestLogs {
  bool relayed = false;               // named a sender, so came from a peer
  std::optional<LogRequest> request;  // when the server's and complete
};
struct GameStreamControlResponse {
  base::Result<ControlReply> reply;
};
struct Error {
  base::Result<ServerError> error;
};
// Kept for a session that has not attached yet.
struct SdpOffer {};
struct IceCandidate {};
struct Other {};
}  // namespace incoming
using IncomingKind =
    std::variant<msg::Registered, incoming::Pong, incoming::RequestLogs, incoming::GameStreamControlResponse,
                 incoming::Error, incoming::SdpOffer, incoming::IceCandidate, incoming::Other>;
struct Incoming {
  std::string type;  // "" when absent or null
  IncomingKind kind;
};
// Fails, with the text the app logs, for a message that is not an object, a "type" that is not
// a text, or a payload that is not an object where one of the four kinds with a payload has one.
base::Result<Incoming> read_incoming(const messages::Value& message);

}  // namespace signaling::app
