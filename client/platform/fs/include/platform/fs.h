#pragma once
// File operations the privileged host relies on: atomic replacement that never follows links,
// and readers that accept only regular files.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

inline constexpr std::size_t kDefaultMaxFileSize = 16u << 20;

// Writes `data` to a new temporary file in the target's folder (O_EXCL, O_NOFOLLOW, `mode`),
// syncs it, renames it over `target` and syncs the folder. A link at `target` is replaced,
// never followed. On any failure the temporary file is removed and the target is unchanged.
base::Status write_file_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode = 0600);

// Reads a regular file; links (O_NOFOLLOW), FIFOs, devices and folders are refused, and so are
// files larger than `max_size`.
base::Result<std::string> read_regular_file(const std::filesystem::path& path,
                                            std::size_t max_size = kDefaultMaxFileSize);
// The same, with nullopt when nothing exists at `path`.
base::Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& path,
                                                                      std::size_t max_size = kDefaultMaxFileSize);

// Whether a trusted file may have more than one name. In a folder others may write, a hard
// link can put a file of root's under the name that is looked at, so there it is refused.
enum class HardLinks { allowed, refused };

// Accepts a file worth acting on: a regular file, not a link, owned by root or `allowed_uid`,
// not writable by group or others (and with one name only, when hard links are refused).
base::Status check_trusted_file(const std::filesystem::path& path, uid_t allowed_uid,
                                HardLinks links = HardLinks::allowed);
// Opens, checks as above on the opened file, and reads it, so nothing can be swapped between.
base::Result<std::string> read_trusted_file(const std::filesystem::path& path, uid_t allowed_uid,
                                            std::size_t max_size = kDefaultMaxFileSize,
                                            HardLinks links = HardLinks::allowed);

namespace detail {
// write_file_atomic with a given temporary name (in the target's folder), for tests.
base::Status write_file_atomic_via(const std::filesystem::path& target, std::string_view data, mode_t mode,
                                   const std::string& temp_name);
}  // namespace detail

}  // namespace platform
