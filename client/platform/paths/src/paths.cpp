#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/utf8.h"

namespace platform {
namespace {

// The variable's value when set and valid UTF-8 (and non-empty unless `allow_empty`).
std::optional<std::string> env(const char* name, bool allow_empty) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!valid_utf8(s) || (s.empty() && !allow_empty)) return std::nullopt;
  return std::string(s);
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept { return base::valid_utf8(s); }

std::filesystem::path program_data_dir() {
  if (auto v = env("ProgramData", true)) return *v;
  return "/var/lib";
}

std::filesystem::path temp_dir() {
  // TMPDIR is this system's own name for it, after the two the product reads.
  for (const char* name : {"TEMP", "TMP", "TMPDIR"})
    if (auto v = env(name, false)) return *v;
  return "/tmp";
}

std::optional<std::filesystem::path> user_profile_dir() {
  if (auto v = env("USERPROFILE", false)) return std::filesystem::path(*v);
  if (auto v = env("HOME", false)) return std::filesystem::path(*v);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::string computer_name() {
  if (auto v = env("COMPUTERNAME", false)) return *v;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::filesystem::path product_dir() { return program_data_dir() / "VelmoraRemote"; }

std::filesystem::path logs_dir() { return product_dir() / "logs"; }

std::optional<std::filesystem::path> client_logs_dir() {
  if (auto v = env("ProgramData", false)) return std::filesystem::path(*v) / "VelmoraRemote" / "logs";
  if (auto v = env("XDG_STATE_HOME", false)) return std::filesystem::path(*v) / "VelmoraRemote" / "logs";
  auto home = user_profile_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "state" / "VelmoraRemote" / "logs";
}

std::filesystem::path requests_dir() { return product_dir() / "requests"; }

std::filesystem::path runtime_dir() {
  const char* v = std::getenv("VELMORA_RUNTIME_DIR");
  if (v != nullptr && v[0] != '\0') return v;
  return "/run/velmora";
}

std::filesystem::path runtime_path(std::string_view name) { return runtime_dir() / std::string(name); }

base::Result<DirMade> ensure_product_dir() { return ensure_private_dir(product_dir(), 0755, DirLink::replace); }

base::Result<DirMade> ensure_logs_dir() {
  VR_TRY(DirMade product, ensure_product_dir());
  VR_TRY(DirMade logs, ensure_private_dir(logs_dir(), 0755, DirLink::replace));
  return product == DirMade::replaced_link ? product : logs;
}

base::Result<std::filesystem::path> ensure_runtime_dir() {
  auto dir = runtime_dir();
  VR_TRY_STATUS(ensure_private_dir(dir, 0700, DirLink::refuse));
  return dir;
}

}  // namespace platform
