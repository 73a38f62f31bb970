#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"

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

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::filesystem::path program_data_dir() {
  if (auto v = env("ProgramData", true)) return *v;
  return "/var/lib";
}

std::filesystem::path temp_dir() {
  if (auto v = env("TEMP", false)) return *v;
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

std::filesystem::path requests_dir() { return product_dir() / "requests"; }

std::filesystem::path runtime_dir() {
  const char* v = std::getenv("VELMORA_RUNTIME_DIR");
  if (v != nullptr && v[0] != '\0') return v;
  return "/run/velmora";
}

std::filesystem::path runtime_path(std::string_view name) { return runtime_dir() / std::string(name); }

base::Result<std::filesystem::path> ensure_runtime_dir() {
  auto dir = runtime_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::last_os_error("mkdir " + dir.string());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::last_os_error("lstat " + dir.string());
  if (!S_ISDIR(st.st_mode)) return base::Err(dir.string() + ": not a folder");
  if (st.st_uid != ::geteuid()) {
    return base::Err(dir.string() + ": owned by uid " + std::to_string(st.st_uid));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::last_os_error("chmod " + dir.string());
  }
  return dir;
}

}  // namespace platform
