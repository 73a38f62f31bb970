#include "host_control/host_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "logging/log.h"
#include "platform/command_runner.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace host_control {
namespace {

void write_marker(const char* name, const char* ok_line, const char* fail_line) {
  auto status = platform::write_file_atomic(marker_dir() / name, "1", 0600);
  if (status) {
    VLOG_INFO(kLogTarget, "{}", ok_line);
  } else {
    VLOG_WARN(kLogTarget, fmt::runtime(fail_line), status.error());
  }
}

// True when the marker was there, trusted, and is now deleted.
bool take_marker(const std::filesystem::path& path, uid_t service_uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto trusted = platform::check_trusted_file(path, service_uid);
  if (!trusted) {
    // Logged once: after the removal the marker is gone.
    if (::unlink(path.c_str()) == 0)
      VLOG_WARN(kLogTarget, "host_control: removed untrusted marker {}: {}", path.string(), trusted.error());
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

// Markers are only as safe as their folder: it must be ours and closed to everyone else.
bool private_folder(const std::filesystem::path& dir, uid_t service_uid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != service_uid) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::filesystem::path marker_dir() { return platform::runtime_dir(); }

void request_restart() {
  write_marker(kRestartMarker, "host_control: restart requested (marker written)",
               "host_control: failed to write restart marker: {}");
}

void request_sas() {
  write_marker(kSasMarker, "host_control: SAS requested (marker written)",
               "host_control: failed to write SAS marker: {}");
}

void handle_markers(const std::filesystem::path& dir, platform::CommandRunner& runner, uid_t service_uid) {
  // The service reports a bad runtime folder when it prepares it; here it is only skipped.
  if (!private_folder(dir, service_uid)) return;
  if (take_marker(dir / kSasMarker, service_uid)) {
    // There is no secure attention sequence here; the request is noted and dropped.
    VLOG_INFO(kLogTarget, "host_control: secure attention sequence requested; not available on this system, ignored");
  }
  if (take_marker(dir / kRestartMarker, service_uid)) {
    auto r = runner.run({kShutdownProgram, "-r", "now"});
    if (!r) {
      VLOG_WARN(kLogTarget, "host_control: restart failed to launch shutdown: {}", r.error());
    } else if (!r->success()) {
      std::string why = r->stderr_text.empty() ? r->stdout_text : r->stderr_text;
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
      VLOG_WARN(kLogTarget, "host_control: restart failed: shutdown exited with {}: {}",
                r->exit_code ? std::to_string(*r->exit_code) : "signal " + std::to_string(r->signal), why);
    } else {
      VLOG_INFO(kLogTarget, "host_control: system restart requested (shutdown -r now)");
    }
  }
}

}  // namespace host_control
