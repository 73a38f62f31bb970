#pragma once
// The signaling WebSocket address built from the configured base URL and the access token.

#include <optional>
#include <string>
#include <string_view>

namespace signaling {

// "https://" becomes "wss://", "http://" becomes "ws://" (case-sensitive prefixes), anything
// else stays; then "/ws" is appended. Nothing is trimmed or normalised.
std::string websocket_url(std::string_view signaling_url);

// The WebSocket URL, plus "?token=" and the token percent-encoded over its UTF-8 bytes.
std::string full_url(std::string_view signaling_url, const std::optional<std::string>& access_token);

// An error text with the query of every URL in it removed ("ws://h/ws?token=x: refused" becomes
// "ws://h/ws: refused").
std::string strip_url_queries(std::string_view text);

}  // namespace signaling
