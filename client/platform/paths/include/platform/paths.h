#pragma once
// The product's folders. Each function reads the environment anew and never touches the
// file system unless its name says so.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace platform {

// `ProgramData` when set and valid UTF-8 (an empty value is used unchanged), else "/var/lib".
std::filesystem::path program_data_dir();
// The first of `TEMP`, `TMP` and `TMPDIR` that is set, non-empty and valid UTF-8, else "/tmp".
std::filesystem::path temp_dir();
// `USERPROFILE` when set, non-empty and valid UTF-8, else $HOME, else the user database's
// home folder of the real uid; nullopt when none is known.
std::optional<std::filesystem::path> user_profile_dir();
// `COMPUTERNAME` when set, non-empty and valid UTF-8, else the host name (empty if unknown).
std::string computer_name();

// <ProgramData>/VelmoraRemote
std::filesystem::path product_dir();
// <ProgramData>/VelmoraRemote/logs
std::filesystem::path logs_dir();
// The client's log folder: <ProgramData>/VelmoraRemote/logs when ProgramData is set and not
// empty, else $XDG_STATE_HOME/VelmoraRemote/logs ($HOME/.local/state when unset), never the
// system's folder of the host; nullopt when neither is known.
std::optional<std::filesystem::path> client_logs_dir();
// <ProgramData>/VelmoraRemote/requests: the client's requests to the service and its answers
// (root's, mode 01733: anyone may leave a file, nobody may rename or remove another's).
std::filesystem::path requests_dir();

// The product folder as a real folder of ours (0755 at most), made when missing. It is the
// host's own place: a link at its name is replaced by a new folder, never followed.
base::Result<DirMade> ensure_product_dir();
// The same for the product folder and then its logs folder; replaced_link when either was a link.
base::Result<DirMade> ensure_logs_dir();

// `VELMORA_RUNTIME_DIR` when set and non-empty, else "/run/velmora".
std::filesystem::path runtime_dir();
// <runtime folder>/<name>, for local sockets.
std::filesystem::path runtime_path(std::string_view name);
// Creates the runtime folder (mode 0700) if missing and checks that it is a real folder owned
// by the effective uid (or root) that no one else can enter; a wider mode on our own folder is
// narrowed. A link at its name is refused: the folder is made afresh at every boot.
base::Result<std::filesystem::path> ensure_runtime_dir();

// True when `s` is well-formed UTF-8 (base::valid_utf8).
bool valid_utf8(std::string_view s) noexcept;

}  // namespace platform
