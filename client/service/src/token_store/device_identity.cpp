#include <cstdint>

#include "base/error.h"

#include "stored_file.h"
#include "token_store/token_store.h"

namespace token_store {
namespace {

using detail::kTarget;

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!hex(c)) return false;
  return true;
}

bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

// Length of the Unicode white-space character that starts (or, with `back`, ends) s; 0 if none.
std::size_t white_space_len(std::string_view s, bool back) {
  static constexpr std::string_view kMultiByte[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  if (s.empty()) return 0;
  char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto ws : kMultiByte) {
    if (back ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_len(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_len(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::filesystem::path device_identity_path() { return platform::product_dir() / "device_identity"; }

bool is_valid_device_identity(std::string_view t) {
  switch (t.size()) {
    case 32: return all_hex(t);
    case 36: return hyphenated(t);
    case 38: return t.front() == '{' && t.back() == '}' && hyphenated(t.substr(1, 36));
    case 45: return t.starts_with("urn:uuid:") && hyphenated(t.substr(9));
    default: return false;
  }
}

std::optional<std::string> load_device_identity() {
  auto text = detail::read_stored_file(device_identity_path(), "device identity");
  if (!text) return std::nullopt;
  std::string_view id = trim(*text);
  if (!is_valid_device_identity(id)) return std::nullopt;
  return std::string(id);
}

void persist_device_identity(const std::string& device_id) {
  if (!is_valid_device_identity(device_id)) {
    VLOG_WARN(kTarget, "Refusing to persist an invalid device identity");
    return;
  }
  auto path = device_identity_path();
  if (auto dir = detail::ready_product_folder(); !dir) {
    VLOG_ERROR(kTarget, "Failed to create device identity directory: {}", dir.error());
    return;
  }
  // Replaced through a temporary file so a crash never leaves a half-written identity.
  auto st = platform::write_file_atomic(path, device_id, 0644);
  if (!st) {
    VLOG_ERROR(kTarget, "Failed to persist device identity: {}", st.error());
    return;
  }
  VLOG_INFO(kTarget, "Canonical device identity persisted");
}

}  // namespace token_store
