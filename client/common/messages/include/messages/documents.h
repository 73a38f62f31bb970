#pragma once
// The service shell's two documents: the stored always-on configuration and the update
// manifest, read and written by the shared JSON rules.

#include <cstdint>
#include <string>
#include <string_view>

#include "messages/decode_error.h"

namespace messages {

struct AlwaysOnConfig {
  std::string signaling_url;
  std::string access_token;
  std::string refresh_token;
  std::string device_name;
  friend bool operator==(const AlwaysOnConfig&, const AlwaysOnConfig&) = default;
};

struct UpdateManifest {
  std::string version;
  std::string url;
  uint64_t size = 0;
  std::string sha256;
  std::string signature;
  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// The stored form: two-space indented, members in table order. Holds credentials: callers
// write it with owner-only permissions.
std::string encode_always_on_config(const AlwaysOnConfig& c);
// An object with the four strings once each (any order), or an array of the four in order.
Decoded<AlwaysOnConfig> decode_always_on_config(std::string_view text);

std::string encode_update_manifest(const UpdateManifest& m);
// The manifest body (raw bytes, checked for UTF-8): an object or the array of five values.
Decoded<UpdateManifest> decode_update_manifest(std::string_view body);

}  // namespace messages
