#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/unique_fd.h"
#include "base/uuid.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

std::string show(const fs::path& p) { return p.string(); }

base::Status write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::last_os_error("write " + what);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::ok();
}

// Writes into an already created temporary and moves it into place; the caller removes the
// temporary when this fails.
base::Status fill_and_rename(int dirfd, base::UniqueFd& fd, const std::string& tmp_name, const std::string& name,
                             const fs::path& dir, std::string_view data, mode_t mode) {
  const std::string tmp_shown = show(dir / tmp_name);
  // The mode asked for, whatever the umask.
  if (::fchmod(fd.get(), mode) != 0) return base::last_os_error("fchmod " + tmp_shown);
  VR_TRY_STATUS(write_all(fd.get(), data, tmp_shown));
  if (::fsync(fd.get()) != 0) return base::last_os_error("fsync " + tmp_shown);
  if (fd.close() != 0) return base::last_os_error("close " + tmp_shown);
  if (::renameat(dirfd, tmp_name.c_str(), dirfd, name.c_str()) != 0) {
    return base::last_os_error("rename " + tmp_shown + " to " + show(dir / name));
  }
  return base::ok();
}

struct Target {
  fs::path dir;
  std::string name;
};

base::Result<Target> split(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return base::Err(show(target) + ": not a file path");
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return Target{dir, name};
}

base::Status write_atomic(const fs::path& target, std::string_view data, mode_t mode, const std::string* fixed_temp) {
  VR_TRY(Target t, split(target));
  base::UniqueFd dirfd(::open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return base::last_os_error("open " + show(t.dir));
  mode &= 07777;

  std::string tmp_name;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (fixed_temp) {
      tmp_name = *fixed_temp;
    } else {
      VR_TRY(base::Uuid u, base::Uuid::new_v4());
      tmp_name = "." + t.name + ".tmp-" + u.simple().substr(0, 16);
    }
    // O_EXCL with O_NOFOLLOW: anything already at this name, a link included, is left alone.
    int f = ::openat(dirfd.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f >= 0) {
      fd.reset(f);
      break;
    }
    if (errno != EEXIST || fixed_temp) return base::last_os_error("open " + show(t.dir / tmp_name));
  }
  if (fd.get() < 0) return base::Err("open " + show(t.dir) + ": no free temporary name");

  auto st = fill_and_rename(dirfd.get(), fd, tmp_name, t.name, t.dir, data, mode);
  if (!st.ok()) {
    ::unlinkat(dirfd.get(), tmp_name.c_str(), 0);
    return st;
  }
  if (::fsync(dirfd.get()) != 0) return base::last_os_error("fsync " + show(t.dir));
  return base::ok();
}

// Opens without following a final link and without blocking on a FIFO; nullopt if missing.
base::Result<std::optional<int>> open_no_follow(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return std::optional<int>(fd);
  if (errno == ENOENT) return std::optional<int>();
  if (errno == ELOOP) return base::Err(show(path) + ": is a symbolic link");
  return base::last_os_error("open " + show(path));
}

base::Status check_stat(const struct stat& st, const fs::path& path, std::optional<uid_t> allowed_uid) {
  if (S_ISLNK(st.st_mode)) return base::Err(show(path) + ": is a symbolic link");
  if (!S_ISREG(st.st_mode)) return base::Err(show(path) + ": not a regular file");
  if (allowed_uid) {
    if (st.st_uid != 0 && st.st_uid != *allowed_uid) {
      return base::Err(show(path) + ": owned by uid " + std::to_string(st.st_uid));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::Err(show(path) + ": writable by group or others");
    // Another name for the same file may sit where others can change or replace it.
    if (st.st_nlink > 1) return base::Err(show(path) + ": has other hard links");
  }
  return base::ok();
}

base::Result<std::string> read_fd(int fd, const fs::path& path, std::size_t max_size, std::optional<uid_t> allowed_uid,
                                  struct stat* info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::last_os_error("fstat " + show(path));
  VR_TRY_STATUS(check_stat(st, path, allowed_uid));
  if (info) *info = st;
  const std::string too_big = show(path) + ": larger than " + std::to_string(max_size) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_size) return base::Err(too_big);
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (true) {
    // The file may grow while read; read until end of file, within the bound.
    if (have == out.size()) {
      if (out.size() > max_size) return base::Err(too_big);
      out.resize(std::max<std::size_t>(out.size() * 2, 4096));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::last_os_error("read " + show(path));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_size) return base::Err(too_big);
  out.resize(have);
  return out;
}

base::Result<std::optional<std::string>> read_checked(const fs::path& path, std::size_t max_size,
                                                      std::optional<uid_t> allowed_uid, struct stat* info = nullptr) {
  VR_TRY(std::optional<int> fd, open_no_follow(path));
  if (!fd) return std::optional<std::string>();
  base::UniqueFd guard(*fd);
  VR_TRY(std::string data, read_fd(*fd, path, max_size, allowed_uid, info));
  return std::optional<std::string>(std::move(data));
}

}  // namespace

base::Status write_file_atomic(const fs::path& target, std::string_view data, mode_t mode) {
  return write_atomic(target, data, mode, nullptr);
}

namespace detail {
base::Status write_file_atomic_via(const fs::path& target, std::string_view data, mode_t mode,
                                   const std::string& temp_name) {
  return write_atomic(target, data, mode, &temp_name);
}
}  // namespace detail

base::Result<std::string> read_regular_file(const fs::path& path, std::size_t max_size) {
  VR_TRY(std::optional<std::string> data, read_checked(path, max_size, std::nullopt));
  if (!data) return base::os_error("open " + show(path), ENOENT);
  return std::move(*data);
}

base::Result<std::optional<std::string>> read_regular_file_if_exists(const fs::path& path, std::size_t max_size) {
  return read_checked(path, max_size, std::nullopt);
}

base::Status check_trusted_file(const fs::path& path, uid_t allowed_uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::last_os_error("lstat " + show(path));
  return check_stat(st, path, allowed_uid);
}

base::Result<std::string> read_trusted_file(const fs::path& path, uid_t allowed_uid, std::size_t max_size,
                                            struct stat* info) {
  VR_TRY(std::optional<std::string> data, read_checked(path, max_size, allowed_uid, info));
  if (!data) return base::os_error("open " + show(path), ENOENT);
  return std::move(*data);
}

base::Result<DirMade> ensure_private_dir(const fs::path& path, mode_t mode, DirLink on_link, DirPerm perm) {
  mode &= perm == DirPerm::exact ? 07777 : 0777;
  DirMade made = DirMade::existing;
  bool fresh = false;  // made by this call
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(path.c_str(), mode & 0777) == 0) {
      fresh = true;
      if (made == DirMade::existing) made = DirMade::created;
    } else if (errno != EEXIST) {
      return base::last_os_error("mkdir " + show(path));
    }
    // Checked on the opened folder, so a name swapped after the check changes nothing we hold.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      int err = errno;
      if (err != ELOOP && err != ENOTDIR) return base::os_error("open " + show(path), err);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return base::last_os_error("lstat " + show(path));
      if (!S_ISLNK(st.st_mode)) return base::Err(show(path) + ": not a folder");
      if (on_link == DirLink::refuse || attempt > 0) return base::Err(show(path) + ": is a symbolic link");
      // unlink removes the link itself; what it points at is left alone.
      if (::unlink(path.c_str()) != 0) return base::last_os_error("remove link " + show(path));
      made = DirMade::replaced_link;
      continue;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::last_os_error("fstat " + show(path));
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return base::Err(show(path) + ": owned by uid " + std::to_string(st.st_uid));
    }
    // A new folder gets its mode whatever the umask took away.
    const mode_t want = perm == DirPerm::exact || fresh ? mode : (st.st_mode & 07000) | (st.st_mode & mode);
    if ((st.st_mode & 07777) != want && ::fchmod(fd.get(), want) != 0) {
      return base::last_os_error("chmod " + show(path));
    }
    return made;
  }
  return base::Err(show(path) + ": is a symbolic link");
}

base::Status check_real_dir(const fs::path& path, uid_t allowed_uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::last_os_error("lstat " + show(path));
  if (S_ISLNK(st.st_mode)) return base::Err(show(path) + ": is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return base::Err(show(path) + ": not a folder");
  if (st.st_uid != 0 && st.st_uid != allowed_uid) {
    return base::Err(show(path) + ": owned by uid " + std::to_string(st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::Err(show(path) + ": writable by group or others");
  return base::ok();
}

}  // namespace platform
