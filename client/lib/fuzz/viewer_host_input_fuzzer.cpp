// Any run of what a host sends on the viewer's input channels (cursor positions and shapes,
// display modes, statistics, results): every message is handled or dropped whole, and a cursor
// shape the session keeps is drawn only within its bounds.
// Input: messages separated by newlines, each one input-channel text.
#include <QCoreApplication>
#include <QImage>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "async_task.h"
#include "remote_cursor.h"
#include "clock.h"
#include "remote_session_service.h"
#include "viewer_context.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static app::Clock clock;
  static app::ViewerContext context(clock);
  auto session = std::make_shared<app::RemoteSessionNotifier>(QStringLiteral("host-1"), context);
  int cursors = 0;
  session->setCursorSink(session.get(), [&cursors](const app::CursorData& c) {
    ++cursors;
    if (auto image = app::createCursorImage(c)) {
      check(image->width() >= 1 && image->width() <= app::kMaxCursorSide);
      check(image->height() >= 1 && image->height() <= app::kMaxCursorSide);
    }
  });
  std::size_t at = 0;
  while (at < size) {
    std::size_t end = at;
    while (end < size && data[end] != '\n') ++end;
    session->handleInputChannelMessage(
        QString::fromUtf8(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(end - at)));
    at = end + 1;
  }
  for (const auto& mode : session->input().hostDisplayModes()) check(mode.width >= 1 && mode.height >= 1);
  session->dispose();
  // The disposal's clean-up runs to its end before the next input.
  for (int i = 0; i < 4; ++i) {
    app::drainMicrotasks();
    QCoreApplication::processEvents();
  }
  return 0;
}
