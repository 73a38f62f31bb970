#include "file_channel/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "base/error.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "file_channel/path_rules.h"

namespace file_channel {

using streaming::FileListEntry;

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

std::string os_text(int code) { return base::os_error_text(code); }

namespace {

// Removes a file the move made or left, noting a failure (other than its being gone) in `note`.
void remove_noting(const std::string& path, std::string& note) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  if (!note.empty()) note += "; ";
  note += path + ": " + os_text(errno);
}

base::Status copy_over(const std::string& from, const std::string& to, std::string& cleanup_error) {
  auto parts = file_paths::split_file_path(to);
  if (!parts) return base::Err(os_text(EINVAL));
  auto uuid = base::Uuid::new_v4();
  if (!uuid.ok()) return uuid.err();
  const std::string beside = file_paths::join(parts->first, ".velmora_copy_" + uuid->simple() + ".part");
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return base::Err(os_text(errno));
  OpenFile in_file(in);
  int out = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return base::Err(os_text(errno));
  base::Status st;
  {
    OpenFile out_file(out);
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = base::Err(os_text(errno));
        break;
      }
      if (n == 0) break;
      st = write_all(out, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (!st.ok()) break;
    }
    if (st.ok() && ::fsync(out) != 0) st = base::Err(os_text(errno));
  }
  if (st.ok() && ::rename(beside.c_str(), to.c_str()) != 0) st = base::Err(os_text(errno));
  if (!st.ok()) remove_noting(beside, cleanup_error);
  return st;
}

// Lower-cases by code point in a UTF-8 locale; bytes that do not decode stay as they are.
std::string lower_utf8(std::string_view s) {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (loc) cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    i += len;
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<OpenFile>> create_new_file(const std::string& path, int mode) {
  // The kernel checks the folder with the rights of the thread that asks.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Err(os_text(errno));
  return std::make_shared<OpenFile>(fd);
}

base::Result<std::size_t> read_full(int fd, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(os_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

base::Result<OpenedForRead> open_regular_file(const std::string& path) {
  OpenedForRead out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Err(os_text(errno));
  if (S_ISDIR(st.st_mode)) return base::Err(os_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Err(os_text(errno));
  auto file = std::make_shared<OpenFile>(fd);
  if (::fstat(fd, &st) != 0) return base::Err(os_text(errno));
  if (!S_ISREG(st.st_mode)) return out;  // swapped for something else since the first look
  out.file = std::move(file);
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

base::Status write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(os_text(errno));
    if (n == 0) return base::Err(os_text(EIO));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return base::ok();
}

Placed place_file(const std::string& temp, const std::string& final_path) {
  Placed p;
  if (::rename(temp.c_str(), final_path.c_str()) == 0) {
    p.ok = true;
    return p;
  }
  p.rename_error = os_text(errno);
  auto copied = copy_over(temp, final_path, p.cleanup_error);
  if (!copied.ok()) {
    p.copy_error = copied.error();
    return p;
  }
  remove_noting(temp, p.cleanup_error);
  p.ok = true;
  return p;
}

void sort_listing(std::vector<FileListEntry>& entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lower_utf8(entries[i].name), i);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_directory != entries[b].is_directory) return entries[a].is_directory;
    return keys[a].first < keys[b].first;
  });
  std::vector<FileListEntry> out;
  out.reserve(entries.size());
  for (std::size_t i : order) out.push_back(std::move(entries[i]));
  entries = std::move(out);
}

base::Result<std::vector<FileListEntry>> read_directory(std::string_view path, std::string_view home) {
  std::vector<FileListEntry> out;
  if (path.empty()) {
    // The places to start from, in the form a drive takes: the user's home, where their files
    // are, then the one root.
    auto place = [&out](std::string_view where) {
      FileListEntry entry;
      entry.name = base::lossy_utf8(where);
      entry.path = entry.name;
      entry.is_directory = true;
      out.push_back(std::move(entry));
    };
    struct stat st {};
    if (file_paths::is_absolute(home) && home != "/" && ::stat(std::string(home).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      place(home);
    place("/");
    return out;
  }
  if (!file_paths::is_absolute(path)) return base::Err(os_text(ENOENT));
  const std::string dir(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (dfd < 0) return base::Err(os_text(errno));
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    const int code = errno;
    ::close(dfd);
    return base::Err(os_text(code));
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are described, never followed: a link to a folder is not a folder here.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileListEntry entry;
    entry.name = base::lossy_utf8(name);
    entry.path = base::lossy_utf8(file_paths::join(dir, name));
    entry.is_directory = S_ISDIR(st.st_mode);
    entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    entry.modified_time =
        streaming::format_modified_time(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  sort_listing(out);
  return out;
}

std::vector<FileListEntry> host_listing(std::string_view path, std::string_view home) {
  auto listed = read_directory(path, home);
  if (!listed.ok()) return {};
  return std::move(*listed);
}

}  // namespace file_channel
