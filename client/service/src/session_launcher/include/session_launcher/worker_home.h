#pragma once
// The root worker's own folder and its copy of the session's X authority. The worker never
// reads anything through a path the session's user controls: HOME is this folder, and the X
// authority is a copy taken once through an opened descriptor.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace session_launcher {

// An X authority holds a few cookies; anything much larger is not one.
inline constexpr std::size_t kMaxXauthoritySize = 64 * 1024;
// The copy's name in the worker's home.
inline constexpr const char* kWorkerXauthority = "Xauthority";

// <product folder>/home, created 0700 when missing. It must be a real folder (not a link)
// owned by the effective uid; a wider mode is narrowed to 0700.
base::Result<std::filesystem::path> ensure_worker_home();

// Reads `from` once through one descriptor: no link is followed and a FIFO is not waited on;
// it must be a regular file owned by `owner` of at most kMaxXauthoritySize bytes. The bytes
// are written to `copy` (mode 0600, replaced atomically).
base::Status copy_xauthority(const std::filesystem::path& from, std::uint32_t owner, const std::filesystem::path& copy);

}  // namespace session_launcher
