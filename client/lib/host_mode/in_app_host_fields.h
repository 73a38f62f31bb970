// Fields of the JSON messages the in-app host reads: a missing, null or mistyped field is absent.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "messages/value.h"

namespace app::host_fields {

// The connection_id of the viewer's file connection, beside its screen's.
inline const QString kFileConnection = QStringLiteral("file");

inline const messages::Value* member(const messages::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const messages::Value* v = obj.find(key);
  return v && !v->is_null() ? v : nullptr;
}

inline std::optional<QString> textField(const messages::Value& obj, const char* key) {
  const messages::Value* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return QString::fromStdString(v->as_string());
}

inline bool trueField(const messages::Value& obj, const char* key) {
  const messages::Value* v = member(obj, key);
  return v && v->is_bool() && v->as_bool();
}

// Whole numbers in the int range only: a wider one is absent, never wrapped.
inline std::optional<int> intField(const messages::Value& obj, const char* key) {
  const messages::Value* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_i64() && v->as_i64() >= INT32_MIN && v->as_i64() <= INT32_MAX) return static_cast<int>(v->as_i64());
  if (v->is_u64() && v->as_u64() <= 0x7fffffffu) return static_cast<int>(v->as_u64());
  return std::nullopt;
}

}  // namespace app::host_fields
