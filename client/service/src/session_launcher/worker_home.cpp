#include "session_launcher/worker_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace session_launcher {
namespace fs = std::filesystem;
namespace {

base::Status make_folder(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::last_os_error("mkdir " + dir.string());
  return base::ok();
}

}  // namespace

base::Result<fs::path> ensure_worker_home() {
  const fs::path product = platform::product_dir();
  VR_TRY_STATUS(make_folder(product, 0755));
  const fs::path home = product / "home";
  VR_TRY_STATUS(make_folder(home, 0700));
  // Checked and narrowed through the opened folder, so a link swapped in is never acted on.
  base::UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) return base::Err(home.string() + ": not a folder");
    return base::last_os_error("open " + home.string());
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return base::last_os_error("fstat " + home.string());
  // A folder someone else made may hold anything; it is not taken over.
  if (st.st_uid != ::geteuid()) return base::Err(home.string() + ": owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & 07077) != 0 && ::fchmod(dir.get(), 0700) != 0) return base::last_os_error("chmod " + home.string());
  return home;
}

base::Status copy_xauthority(const fs::path& from, std::uint32_t owner, const fs::path& copy) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) {
    if (errno == ELOOP) return base::Err(from.string() + ": is a symbolic link");
    return base::last_os_error("open " + from.string());
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::last_os_error("fstat " + from.string());
  if (!S_ISREG(st.st_mode)) return base::Err(from.string() + ": not a regular file");
  if (st.st_uid != owner) return base::Err(from.string() + ": owned by uid " + std::to_string(st.st_uid));
  const std::string too_big = from.string() + ": larger than " + std::to_string(kMaxXauthoritySize) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > kMaxXauthoritySize) return base::Err(too_big);
  // One byte past the bound tells a file that grew since fstat.
  std::string data(kMaxXauthoritySize + 1, '\0');
  std::size_t have = 0;
  while (have < data.size()) {
    ssize_t n = ::read(in.get(), data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::last_os_error("read " + from.string());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxXauthoritySize) return base::Err(too_big);
  data.resize(have);
  return platform::write_file_atomic(copy, data, 0600);
}

}  // namespace session_launcher
