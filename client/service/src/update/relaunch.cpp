#include "update/relaunch.h"

#include <unistd.h>

#include <system_error>

#include "logging/log.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "session_launcher/session_launcher.h"

namespace update {
namespace {
constexpr const char* kLogTarget = "velmora_host";
}  // namespace

RelaunchDeps default_relaunch_deps(platform::SessionSource& sessions) {
  RelaunchDeps d;
  d.sessions = &sessions;
  d.program_path = platform::current_exe;
  d.service_uid = ::geteuid();
  d.launch = [&sessions](const std::string& path, const std::vector<std::string>& args, const std::string& id) {
    return session_launcher::launch_as_user(sessions, path, args, id);
  };
  return d;
}

bool relaunch_viewer(const RelaunchDeps& deps) {
  namespace fs = std::filesystem;
  const auto product = platform::product_dir();
  const auto marker = product / "app.relaunch";
  std::error_code ec;
  // A marker in a linked or foreign folder is no marker of ours, and nothing there is removed.
  if (auto real = platform::check_real_dir(product, deps.service_uid); !real) {
    if (fs::exists(fs::symlink_status(product, ec)))
      VLOG_WARN(kLogTarget, "Relaunch marker not looked at: {}", real.error());
    return true;
  }
  auto st = fs::symlink_status(marker, ec);
  if (ec || !fs::exists(st)) return true;
  auto read = platform::read_trusted_file(marker, deps.service_uid, 4096);
  if (!read) {
    // Anything but our own marker is no request to start a program as the session user.
    if (::unlink(marker.c_str()) == 0) VLOG_WARN(kLogTarget, "Removed untrusted relaunch marker: {}", read.error());
    return !fs::exists(fs::symlink_status(marker, ec));
  }
  const std::string content = *read;

  auto own = deps.program_path();
  if (!own) return false;
  const fs::path dir = fs::path(*own).parent_path();
  if (dir.empty()) return false;
  const fs::path client = dir / kClientProgram;
  if (!fs::exists(fs::status(client, ec))) return false;

  auto session = deps.sessions->active_console_session();
  if (!session) {
    VLOG_WARN(kLogTarget, "No active console session; viewer relaunch remains pending");
    return false;
  }
  // Only one of two concurrent callers can delete the marker; the other stops here.
  if (!fs::remove(marker, ec) || ec) return false;

  auto pid = deps.launch(client.string(), {}, session->id);
  if (!pid) {
    (void)platform::write_file_atomic(marker, content, 0644);
    VLOG_WARN(kLogTarget, "Failed to relaunch viewer app after update: {}", pid.error());
    return false;
  }
  VLOG_INFO(kLogTarget, "Viewer app relaunched after update (pid {})", *pid);
  return true;
}

}  // namespace update
