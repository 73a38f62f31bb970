#include "main_host/unit_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "base/error.h"
#include "firewall/firewall.h"
#include "logging/log.h"
#include "platform/command_runner.h"
#include "platform/fs.h"
#include "log_target.h"

namespace main_host {
namespace {

std::string command_failure(const base::Result<platform::CommandResult>& r) {
  if (!r) return r.error();
  std::string why = r->stderr_text.empty() ? r->stdout_text : r->stderr_text;
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
  std::string code = r->exit_code ? fmt::format("exit code {}", *r->exit_code) : fmt::format("signal {}", r->signal);
  return why.empty() ? code : fmt::format("{} ({})", why, code);
}

bool ran_ok(const base::Result<platform::CommandResult>& r) { return r && r->success(); }

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The value with its control characters shown as \xNN, so that an error text stays one line.
std::string visible(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (is_control(c)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// systemd reads a unit line by line: a line break, carriage return or NUL in a value would end
// it and start a setting of the writer's choosing.
base::Status check_unit_value(std::string_view what, std::string_view value) {
  for (char c : value) {
    if (is_control(c))
      return base::Err(
          fmt::format("Refusing to write the service unit: the {} contains the control character "
                      "0x{:02x}: {}",
                      what, static_cast<unsigned char>(c), visible(value)));
  }
  return base::ok();
}

// A plain setting value: specifiers are expanded there too.
std::string unit_text_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

std::filesystem::path unit_dir() {
  const char* v = std::getenv(kUnitDirEnv);
  if (v && v[0] == '/') return v;
  return "/etc/systemd/system";
}

std::string exec_start_word(std::string_view path) {
  std::string body;
  bool quote = false;
  for (char c : path) {
    switch (c) {
      case '%': body += "%%"; break;
      case '\\':
        body += "\\\\";
        quote = true;
        break;
      case '"':
        body += "\\\"";
        quote = true;
        break;
      case ' ':
      case '\t':
      case '\'':
      case ';':
        body += c;
        quote = true;
        break;
      default: body += c;
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

base::Result<std::string> unit_file_text(std::string_view exe_path) {
  VR_TRY_STATUS(check_unit_value("description", kServiceDescription));
  VR_TRY_STATUS(check_unit_value("display name", kServiceDisplayName));
  VR_TRY_STATUS(check_unit_value("program path", exe_path));
  // systemd refuses to start a command whose path holds these, however they are escaped.
  if (auto bad = exe_path.find_first_of("\\\"'"); bad != std::string_view::npos)
    return base::Err(
        fmt::format("Refusing to write the service unit: the program path contains {}, which systemd "
                    "does not accept in a command: {}",
                    exe_path[bad], exe_path));
  // Anything else would be read as a command searched for, or as ExecStart's prefixes ("-", "@", "+").
  if (!exe_path.starts_with('/'))
    return base::Err(fmt::format("Refusing to write the service unit: the program path is not absolute: {}", exe_path));
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={}\n"
      // The service ends its worker itself; whatever is left afterwards is killed.
      "KillMode=mixed\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceDescription, unit_text_value(kServiceDisplayName), exec_start_word(exe_path));
}

base::Status install_service(platform::CommandRunner& runner, const std::filesystem::path& dir,
                             const std::string& exe_path, const std::string& systemctl) {
  auto unit = dir / kUnitFileName;
  auto text = unit_file_text(exe_path);
  if (!text) return base::Err(text.error());
  struct stat st {};
  if (::lstat(unit.c_str(), &st) == 0)
    return base::Err(fmt::format("The specified service already exists: {} ({})", kServiceName, unit.string()));
  if (errno != ENOENT) return base::last_os_error(fmt::format("stat {}", unit.string()));
  VR_TRY_STATUS(platform::write_file_atomic(unit, *text, 0644));

  auto enable = runner.run({systemctl, "enable", kUnitFileName});
  if (!ran_ok(enable)) return base::Err(fmt::format("systemctl enable failed: {}", command_failure(enable)));
  auto reload = runner.run({systemctl, "daemon-reload"});
  if (!ran_ok(reload)) VLOG_WARN(kLogTarget, "systemctl daemon-reload failed: {}", command_failure(reload));
  return base::ok();
}

base::Status uninstall_service(platform::CommandRunner& runner, const std::filesystem::path& dir,
                               const std::string& systemctl) {
  auto unit = dir / kUnitFileName;
  struct stat st {};
  if (::lstat(unit.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return base::Err(fmt::format("The specified service does not exist as an installed service: {} ({})",
                                   kServiceName, unit.string()));
    return base::last_os_error(fmt::format("stat {}", unit.string()));
  }
  auto disable = runner.run({systemctl, "disable", kUnitFileName});
  if (!ran_ok(disable)) return base::Err(fmt::format("systemctl disable failed: {}", command_failure(disable)));
  if (::unlink(unit.c_str()) != 0) return base::last_os_error(fmt::format("remove {}", unit.string()));
  auto reload = runner.run({systemctl, "daemon-reload"});
  if (!ran_ok(reload)) VLOG_WARN(kLogTarget, "systemctl daemon-reload failed: {}", command_failure(reload));
  return base::ok();
}

base::Status uninstall_host(platform::CommandRunner& runner, const std::filesystem::path& dir,
                            const std::string& systemctl) {
  auto st = uninstall_service(runner, dir, systemctl);
  firewall::remove_inbound_rule(runner);
  return st;
}

}  // namespace main_host
