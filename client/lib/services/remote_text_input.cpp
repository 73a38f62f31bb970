#include "services/remote_text_input.h"

#include <QTextBoundaryFinder>

#include <vector>

namespace app {
namespace {

std::vector<QStringView> clusters(const QString& text) {
  std::vector<QStringView> out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
    out.push_back(QStringView(text).mid(start, next - start));
    start = next;
  }
  return out;
}

}  // namespace

RemoteTextDelta computeRemoteTextDelta(const QString& previous, const QString& current) {
  auto before = clusters(previous);
  auto after = clusters(current);
  std::size_t same = 0;
  while (same < before.size() && same < after.size() && before[same] == after[same]) ++same;
  RemoteTextDelta delta;
  delta.backspaceCount = static_cast<int>(before.size() - same);
  for (std::size_t i = same; i < after.size(); ++i) delta.insertText += after[i];
  return delta;
}

QString remoteTextFromImeValue(const QString& text) {
  return text.startsWith(kImeAnchor) ? text.mid(1) : text;
}

std::array<RemoteKeyRecord, 2> remoteKeyTap(RemoteEditingKey key) {
  int scan = key == RemoteEditingKey::backspace ? 0x0E : 0x1C;
  int vk = key == RemoteEditingKey::backspace ? 0x08 : 0x0D;
  return {RemoteKeyRecord{true, scan, vk}, RemoteKeyRecord{false, scan, vk}};
}

}  // namespace app
