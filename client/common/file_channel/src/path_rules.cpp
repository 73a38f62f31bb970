#include "file_channel/path_rules.h"

namespace file_paths {
namespace {

template <class F>
bool each_component(std::string_view path, F f) {
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i && !f(path.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

}  // namespace

bool is_absolute(std::string_view path, bool allow_dot) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  return each_component(path, [&](std::string_view c) { return c != ".." && (allow_dot || c != "."); });
}

std::optional<std::string> bare_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return std::nullopt;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::pair<std::string, std::string>> split_file_path(std::string_view path) {
  if (!is_absolute(path, false)) return std::nullopt;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  auto name = bare_name(path.substr(slash + 1));
  if (!name) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::pair{parent.empty() ? std::string("/") : std::string(parent), std::move(*name)};
}

bool is_transfer_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace file_paths
