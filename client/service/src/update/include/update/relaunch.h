#pragma once
// Brings the client back on the console user's desktop after an update closed it. The marker
// `app.relaunch` in the product folder says a relaunch is pending; it is consumed when the
// client has been started and kept while that is not possible yet. It counts only as a trusted
// file (regular, not a link, root's or the service's, not writable by group or others); anything
// else at its name is removed with a WARN and nothing is started. In a product folder that is
// a link, another account's or writable by others nothing is looked at (a WARN says why).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {
class SessionSource;
}

namespace update {

// The client program's file name, beside the host program.
inline constexpr const char* kClientProgram = "velmora_remote";

struct RelaunchDeps {
  platform::SessionSource* sessions = nullptr;
  // Our own executable; the client is looked for in its folder.
  std::function<base::Result<std::string>()> program_path;
  // Starts a program as the session's user; the real one is session_launcher::launch_as_user.
  std::function<base::Result<std::uint32_t>(const std::string& path, const std::vector<std::string>& args,
                                            const std::string& session_id)>
      launch;
  // The account the service runs as; its files count as its own markers, beside root's.
  uid_t service_uid = 0;
};

RelaunchDeps default_relaunch_deps(platform::SessionSource& sessions);

// True when nothing is pending any more (no marker, or the client was started); false when the
// relaunch should be tried again later.
bool relaunch_viewer(const RelaunchDeps& deps);

}  // namespace update
