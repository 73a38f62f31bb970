#pragma once
// The host's stored always-on credentials (always_on_state.json) with the start-up token
// refresh, and the device identity the server assigned (device_identity), both in the product
// folder. Every operation only logs its outcome.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "messages/documents.h"

namespace token_store {

using messages::AlwaysOnConfig;

// <product folder>/always_on_state.json, built anew on every call.
std::filesystem::path always_on_state_path();

// Replaces the file atomically (mode 0600, links at the target replaced, never followed).
void save_always_on_config(const AlwaysOnConfig& config);

// Removes the stored record (a missing file is fine), so the worker no longer restores always-on.
void remove_always_on_config();

// The stored record; nothing when the file is missing, not UTF-8, not ours to trust (WARN) or
// not a valid record (WARN).
std::optional<AlwaysOnConfig> load_always_on_config();

// The "exp" claim of a JSON Web Token, when it has one that is a signed 64-bit integer.
std::optional<std::int64_t> access_token_expiry(std::string_view access_token);

// True when more than 60 s are left before `expiry` at `now` (seconds since 1970).
bool token_still_valid(std::int64_t expiry, std::int64_t now);

// The refresh endpoint: signaling_url without its trailing "/", then "/api/auth/refresh".
std::string refresh_url(std::string_view signaling_url);

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// POSTs the stored refresh token; https, or http only to a loopback address.
boost::asio::awaitable<std::optional<TokenPair>> refresh_access_token(const AlwaysOnConfig& stored);

// Once per worker start: the stored record, the record with renewed tokens (saved), or nothing.
boost::asio::awaitable<std::optional<AlwaysOnConfig>> load_and_refresh();

// <product folder>/device_identity, built anew on every call.
std::filesystem::path device_identity_path();

// A UUID as 32 hex digits, the hyphenated 36 form, that in braces, or with "urn:uuid:" before it.
bool is_valid_device_identity(std::string_view text);

// The stored identity exactly as written (white space around it removed), or nothing.
std::optional<std::string> load_device_identity();

// Stores a valid identity as given; fits signaling::DeviceIdentitySink.
void persist_device_identity(const std::string& device_id);

}  // namespace token_store
