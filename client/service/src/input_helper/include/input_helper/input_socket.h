#pragma once
// The input helper's socket, as its server and both of its writers (the host's input sender and
// the capture helper's fallback) open it: a byte stream of 16-byte records, which the helper
// reassembles. A writer of another kind is refused by the kernel, so there is one kind here.

#include "platform/local_socket.h"

namespace input_helper {

inline constexpr platform::local_socket::Kind kInputSocketKind = platform::local_socket::Kind::stream;
// The socket of a helper started without a channel id.
inline constexpr const char* kDefaultInputSocket = "VelmoraInputPipe";

}  // namespace input_helper
