#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "base/utf8.h"
#include "file_transfer/file_transfer.h"
#include "file_transfer/path_rules.h"
#include "platform/paths.h"

namespace file_transfer {
namespace {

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

std::vector<FileListEntry> list_directory(std::string_view path) {
  std::vector<FileListEntry> out;
  if (path.empty()) {
    // The one root, in the form a drive takes.
    FileListEntry root;
    root.name = "/";
    root.path = "/";
    root.is_directory = true;
    out.push_back(std::move(root));
    return out;
  }
  if (!file_paths::is_absolute(path)) return out;
  const std::string dir(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (dfd < 0) return out;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return out;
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
    entry.modified_time = format_modified_time(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  sort_listing(out);
  return out;
}

}  // namespace file_transfer
