#include <cstdint>

#include "base/error.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "base/uuid.h"

#include "stored_file.h"
#include "token_store/token_store.h"

namespace token_store {
namespace {

using detail::kTarget;

bool all_hex(std::string_view s) {
  for (char c : s)
    if (base::hex_value(c) < 0) return false;
  return true;
}

}  // namespace

std::filesystem::path device_identity_path() { return platform::product_dir() / "device_identity"; }

bool is_valid_device_identity(std::string_view t) {
  switch (t.size()) {
    case 32: return all_hex(t);
    case 36: return base::is_hyphenated_uuid(t);
    case 38: return t.front() == '{' && t.back() == '}' && base::is_hyphenated_uuid(t.substr(1, 36));
    case 45: return t.starts_with("urn:uuid:") && base::is_hyphenated_uuid(t.substr(9));
    default: return false;
  }
}

std::optional<std::string> load_device_identity() {
  auto text = detail::read_stored_file(device_identity_path(), "device identity");
  if (!text) return std::nullopt;
  std::string_view id = base::trim_unicode_space(*text);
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
