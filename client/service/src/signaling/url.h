#pragma once
// The signaling WebSocket address built from the configured base URL and the access token.

#include <optional>
#include <string>
#include <string_view>

namespace signaling {

// "https://" becomes "wss://", "http://" becomes "ws://" (case-sensitive prefixes), anything
// else stays; then "/ws" is appended. Nothing is trimmed or normalised.
std::string websocket_url(std::string_view signaling_url);

// Every byte of the UTF-8 text except A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// The WebSocket URL, plus "?token=" and the encoded token when there is one.
std::string full_url(std::string_view signaling_url, const std::optional<std::string>& access_token);

// The URL without its query and fragment, for logs and error texts: the query carries the token.
std::string strip_query(std::string_view url);

// An error text with the query of every URL in it removed ("ws://h/ws?token=x: refused" becomes
// "ws://h/ws: refused").
std::string strip_url_queries(std::string_view text);

}  // namespace signaling
