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

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return true;
  }
  return false;
}

bool is_absolute(std::string_view path, bool allow_dot) {
  if (path.empty() || path.front() != '/') return false;
  // A line break in a path ends a line of whatever the path reaches.
  if (has_control_character(path)) return false;
  return each_component(path, [&](std::string_view c) { return c != ".." && (allow_dot || c != "."); });
}

std::optional<std::string> bare_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return std::nullopt;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find('/') != std::string_view::npos || has_control_character(name)) return std::nullopt;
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
