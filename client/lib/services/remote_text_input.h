// Text typed into the remote view's hidden field, turned into remote Backspace taps and text.
#pragma once

#include <QString>

#include <array>

namespace app {

// The field's anchor: a zero-width space, so a Backspace on a field that looks empty changes it.
inline const QString kImeAnchor = QStringLiteral("\u200b");

struct RemoteTextDelta {
  int backspaceCount = 0;
  QString insertText;
  friend bool operator==(const RemoteTextDelta&, const RemoteTextDelta&) = default;
};

// Counted in user-perceived characters (extended grapheme clusters).
RemoteTextDelta computeRemoteTextDelta(const QString& previous, const QString& current);

// The field's text without its leading anchor.
QString remoteTextFromImeValue(const QString& text);

enum class RemoteEditingKey { backspace, enter };

struct RemoteKeyRecord {
  bool pressed;
  int scanCode;
  int vkCode;
  friend bool operator==(const RemoteKeyRecord&, const RemoteKeyRecord&) = default;
};

// The key pressed, then released.
std::array<RemoteKeyRecord, 2> remoteKeyTap(RemoteEditingKey key);

}  // namespace app
