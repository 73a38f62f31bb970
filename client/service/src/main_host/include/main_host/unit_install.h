#pragma once
// Registering the host as the systemd unit VelmoraHostService.service.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/command_runner.h"

namespace platform {
class CommandRunner;
}

namespace main_host {

inline constexpr const char* kServiceName = "VelmoraHostService";
inline constexpr const char* kServiceDisplayName = "Velmora Remote Host Service";
inline constexpr const char* kServiceDescription = "Manages Velmora Remote screen capture in the active user session";
inline constexpr const char* kUnitFileName = "VelmoraHostService.service";
// Override for tests: the unit folder (absolute paths only). The systemctl program is
// platform::systemctl_path(), shared with the client.
inline constexpr const char* kUnitDirEnv = "VELMORA_SYSTEMD_UNIT_DIR";
using platform::kSystemctlEnv;
using platform::systemctl_path;

// VELMORA_SYSTEMD_UNIT_DIR when set to an absolute path, else /etc/systemd/system.
std::filesystem::path unit_dir();

// A path as ExecStart's command word: quoted when needed, '%' doubled as specifiers are expanded
// there. '$' stays as it is: systemd expands variables in the arguments, not in the command.
std::string exec_start_word(std::string_view path);
// The unit text; refused when a value holds a control character (0x00-0x1f, 0x7f), or the path
// is not absolute or holds a character systemd refuses in a command (backslash, quotes).
base::Result<std::string> unit_file_text(std::string_view exe_path);

// Writes the unit (failing, and touching nothing, when it exists already or its text is refused)
// and enables it.
base::Status install_service(platform::CommandRunner& runner, const std::filesystem::path& dir,
                             const std::string& exe_path, const std::string& systemctl);
// Disables the unit and removes it; a running service keeps running until it is stopped.
base::Status uninstall_service(platform::CommandRunner& runner, const std::filesystem::path& dir,
                               const std::string& systemctl);
// The uninstall verb: uninstall_service, then our firewall table is deleted whatever became of
// the unit (a console run leaves a table without any unit). Returns the unit's outcome.
base::Status uninstall_host(platform::CommandRunner& runner, const std::filesystem::path& dir,
                            const std::string& systemctl);

}  // namespace main_host
