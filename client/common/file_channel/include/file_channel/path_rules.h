#pragma once
// The host's rules for the paths viewers send. The wire carries POSIX paths: "/" is the root and
// the default folder, "/" the only separator. Pure functions, no file-system access.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace file_paths {

inline constexpr std::string_view kDefaultPath = "/";
inline constexpr std::size_t kMaxNameBytes = 255;

// A control character (C0 with NUL, DEL, C1) or a line or paragraph separator (U+2028, U+2029)
// in UTF-8 text; bytes that are not UTF-8 count as they stand.
bool has_control_character(std::string_view text);

// Absolute: begins with "/", holds no control character and no ".." component. With allow_dot false a "."
// component is refused as well (the direct TCP port's rule); otherwise it is simply dropped.
bool is_absolute(std::string_view path, bool allow_dot = true);

// A bare file name: 1 to 255 bytes, one component, no control character, not "." or "..". Separators at its
// end are dropped ("a.txt/" is "a.txt"); any other separator refuses it.
std::optional<std::string> bare_name(std::string_view name);

// dir + "/" + name, without doubling a separator at the end of dir.
std::string join(std::string_view dir, std::string_view name);

// The parent folder and the final name of an absolute path that ends in a bare file name
// ("/a/b.txt" gives "/a" and "b.txt"; "/x" gives "/" and "x"); nullopt otherwise.
std::optional<std::pair<std::string, std::string>> split_file_path(std::string_view path);

// 36 characters: hexadecimal digits with hyphens at positions 9, 14, 19 and 24 (from 1).
bool is_transfer_id(std::string_view id);

}  // namespace file_paths
