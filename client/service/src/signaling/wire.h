#pragma once
// What the signaling client needs of the message formats, in one place: decoding a received
// frame, encoding an outgoing message, the masked log form and the few fields the reader acts on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "messages/value.h"

namespace signaling {

// Stand-in for the message formats' SignalingMessage until that type lands: the variant name and
// its payload as a generic value.
struct SignalingMessage {
  std::string type;
  messages::Value payload;
};

// Stand-in for the message formats' GameStreamUdpCandidates: three parallel endpoint lists.
struct GameStreamUdpCandidates {
  std::vector<std::string> video;
  std::vector<std::string> audio;
  std::vector<std::string> control;
  friend bool operator==(const GameStreamUdpCandidates&, const GameStreamUdpCandidates&) = default;
};

namespace wire {

// One received text frame; the error is the decode error's display text.
base::Result<SignalingMessage> decode(std::string_view text);
base::Result<std::string> encode(const SignalingMessage& message);
// The one-line log form; credentials are masked.
std::string log_form(const SignalingMessage& message);

SignalingMessage ping();

struct Registered {
  std::string client_id;
  std::optional<std::string> connection_code;
  std::optional<std::string> device_id;
};
struct DeviceRegistered {
  std::string client_id;
  std::string device_id;
};
struct ConnectionRequest {
  std::string viewer_id;
  std::string viewer_name;
};

std::optional<Registered> as_registered(const SignalingMessage& m);
std::optional<DeviceRegistered> as_device_registered(const SignalingMessage& m);
std::optional<ConnectionRequest> as_connection_request(const SignalingMessage& m);
// The text of an `Error` message.
std::optional<std::string> as_error(const SignalingMessage& m);
bool is_pong(const SignalingMessage& m);
bool is_ping(const SignalingMessage& m);

}  // namespace wire
}  // namespace signaling
