#pragma once
// File operations the privileged host relies on: atomic replacement that never follows links,
// and readers that accept only regular files.

#include <sys/stat.h>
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

// Accepts a file worth acting on: a regular file, not a link, with no other hard link, owned by
// root or `allowed_uid`, not writable by group or others.
base::Status check_trusted_file(const std::filesystem::path& path, uid_t allowed_uid);
// Opens, checks as above on the opened file, and reads it, so nothing can be swapped between.
// `info`, when given, receives the opened file's status (its mode, for one).
base::Result<std::string> read_trusted_file(const std::filesystem::path& path, uid_t allowed_uid,
                                            std::size_t max_size = kDefaultMaxFileSize, struct stat* info = nullptr);

// What to do with a symbolic link found where one of our folders belongs.
enum class DirLink {
  refuse,   // someone else's place, or one that is never a link: report it
  replace,  // our own place: remove the link (never its target) and make the folder
};
enum class DirMade { existing, created, replaced_link };
// How the mode of an accepted folder is brought to the one asked for.
enum class DirPerm {
  at_most,  // permission bits beyond it removed (set-id and sticky bits left as they are)
  exact,    // set to it, special bits included: for a folder others must be able to write
};

// Makes `path` a real folder for the host's files, never following a link at its name: created
// with `mode` (whatever the umask) when missing (its parent must exist); a link handled as
// `on_link` says; anything else that is not a folder, or a folder owned by neither root nor the
// effective uid, refused and left as it is. An accepted folder's mode is fitted as `perm` says.
base::Result<DirMade> ensure_private_dir(const std::filesystem::path& path, mode_t mode,
                                         DirLink on_link = DirLink::refuse, DirPerm perm = DirPerm::at_most);
// Accepts a folder whose files are worth reading: a real folder, not a link, owned by root or
// `allowed_uid`, not writable by group or others. A missing folder fails with ENOENT's text.
base::Status check_real_dir(const std::filesystem::path& path, uid_t allowed_uid);

namespace detail {
// write_file_atomic with a given temporary name (in the target's folder), for tests.
base::Status write_file_atomic_via(const std::filesystem::path& target, std::string_view data, mode_t mode,
                                   const std::string& temp_name);
}  // namespace detail

}  // namespace platform
