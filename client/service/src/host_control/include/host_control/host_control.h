#pragma once
// Restart and secure-attention requests. The worker leaves a marker file in the root-only
// runtime folder; the service's supervision loop deletes it and then acts. Nobody else can
// create or rename a file there, so a root-owned file of another folder cannot become a marker.

#include <sys/types.h>

#include <filesystem>

namespace platform {
class CommandRunner;
}

namespace host_control {

inline constexpr const char* kLogTarget = "velmora_host::host_control";
inline constexpr const char* kRestartMarker = "restart.request";
inline constexpr const char* kSasMarker = "sas.request";
inline constexpr const char* kShutdownProgram = "/usr/sbin/shutdown";

// The folder of the marker files (the runtime folder), built anew on every call.
std::filesystem::path marker_dir();

// Worker side: write the marker ("1"); the outcome is only logged.
void request_restart();
void request_sas();

// Service side, one wait step: the secure attention marker, then the restart marker. Nothing in
// `dir` counts unless `dir` is a real folder of root or `service_uid` that no one else may write.
// A marker counts only when it is a regular file, not a link, owned by root or `service_uid`
// and not writable by others; it is deleted before anything is done, and nothing is done when
// the deletion fails. An untrusted marker is removed without acting on it.
void handle_markers(const std::filesystem::path& dir, platform::CommandRunner& runner, uid_t service_uid);

}  // namespace host_control
