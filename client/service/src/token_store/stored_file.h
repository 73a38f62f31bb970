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
// that are links, not regular, hard-linked elsewhere, owned by another user or writable by
// others are ignored with a WARN, since another user could plant credentials or an identity for
// the service to act on. So is a file under a product folder that is a link or not ours.
// `mode`, when given, receives the file's permission bits.
inline std::optional<std::string> read_stored_file(const std::filesystem::path& path, const char* what,
                                                   mode_t* mode = nullptr) {
  struct stat st;
  const auto dir = path.parent_path();
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  if (auto real = platform::check_real_dir(dir, ::geteuid()); !real) {
    VLOG_WARN(kTarget, "Ignoring {}: {}", what, real.error());
    return std::nullopt;
  }
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = platform::read_trusted_file(path, ::geteuid(), 1u << 20, &st);
  if (!text) {
    VLOG_WARN(kTarget, "Ignoring {}: {}", what, text.error());
    return std::nullopt;
  }
  if (mode) *mode = st.st_mode & 07777;
  if (!platform::valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

// The product folder made ready for a write: a WARN when a link had to be replaced; the
// failure text when it cannot be had.
inline base::Status ready_product_folder() {
  auto made = platform::ensure_product_dir();
  if (!made) return base::Err(made.error());
  if (*made == platform::DirMade::replaced_link) {
    VLOG_WARN(kTarget, "Replaced a symbolic link at {} with a new folder", platform::product_dir().string());
  }
  return base::ok();
}

}  // namespace token_store::detail
