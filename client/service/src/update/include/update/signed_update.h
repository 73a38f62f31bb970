#pragma once
// The checks that decide whether an update offer is genuine and acceptable: the signature under
// the build's update-signing key, the installer URL pinned to the update server, the limits on
// version, size and digest, and the highest version ever accepted, which refuses downgrades.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "messages/documents.h"

namespace update {

using messages::UpdateManifest;

// Who an offer must come from: the update server's host and the public key (base64 modulus and
// exponent). The build's values by default; tests bring their own pair.
struct UpdateTrust {
  std::string host;
  std::string modulus_b64;
  std::string exponent_b64;
};
const UpdateTrust& build_update_trust();

// "version\nurl\nsize\nsha256-in-lower-case\n", the text the publisher signs.
std::string signed_update_message(const UpdateManifest& m);

base::Status verify_signed_update(const UpdateManifest& m);
base::Status verify_signed_update(const UpdateManifest& m, const UpdateTrust& trust);

// Two to four unsigned 64-bit components separated by ".".
base::Result<std::vector<std::uint64_t>> parse_version(std::string_view text);

// Refuses an offer older than `highest.version` in `folder`. No file: no bar; a file that
// exists but cannot be read refuses too, so a damaged record never lifts the bar.
base::Status check_highest_accepted_version(const std::filesystem::path& folder, std::string_view version);
// Replaces `highest.version` atomically (a rename over it, never a delete first).
base::Status store_highest_accepted_version(const std::filesystem::path& folder, std::string_view version);

// Standard base64 with canonical padding.
base::Result<std::string> decode_base64(std::string_view in);

}  // namespace update
