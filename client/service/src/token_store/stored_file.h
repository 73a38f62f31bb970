#pragma once
// Reading the module's files only when they are ours to trust.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "logging/log.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace token_store::detail {

inline constexpr const char* kTarget = "velmora_host::token_store";

// The file's text, or nothing. Missing files and files that are not UTF-8 are silent; files
// that are links, not regular, owned by another user or writable by others are ignored with a
// WARN, since another user could plant credentials or an identity for the service to act on.
inline std::optional<std::string> read_stored_file(const std::filesystem::path& path, const char* what) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = platform::read_trusted_file(path, ::geteuid(), 1u << 20);
  if (!text) {
    VLOG_WARN(kTarget, "Ignoring {}: {}", what, text.error());
    return std::nullopt;
  }
  if (!platform::valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

}  // namespace token_store::detail
