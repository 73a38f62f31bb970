// Any run of the host's clipboard image chunks, with the clock moving between them: the
// reassembler keeps at most its four transfers, hands out only whole images of the size their
// chunks declared, and forgets what expired.
// Input: records of a 16-bit little-endian length, one byte of clock steps (x 1 s), then that
// many bytes of JSON text. "@0".."@3" in the text stand for four transfer ids.
#include <QCoreApplication>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "messages/json.h"
#include "clipboard_sync.h"
#include "clock.h"

namespace {

const char* const kIds[4] = {"5d1e36c4-0000-4000-8000-00000000000a", "5d1e36c4-0000-4000-8000-00000000000b",
                             "5d1e36c4-0000-4000-8000-00000000000c", "5d1e36c4-0000-4000-8000-00000000000d"};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  app::Clock clock;
  clock.pause();
  app::ClipboardImageChunkReassembler chunks;
  for (std::size_t at = 0; at + 3 <= size;) {
    const std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 3);
    clock.advance(static_cast<std::int64_t>(data[at + 2]) * 1000);
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + at + 3), static_cast<qsizetype>(n));
    at += 3 + n;
    for (int i = 0; i < 4; ++i) text.replace(QStringLiteral("@%1").arg(i), QLatin1String(kIds[i]));
    const QByteArray utf8 = text.toUtf8();
    auto parsed = messages::parse_json_value(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (!parsed || !parsed->is_object()) continue;
    const messages::Value& m = *parsed;
    app::ClipboardImageChunkResult r = chunks.add(m, clock.nowMs());
    check(chunks.size() <= 4);
    if (r.status == app::ClipboardImageChunkStatus::complete) {
      check(!r.png.empty() && r.png.size() <= app::kClipboardPngMax);
      check(m.find("total_bytes")->is_u64() && r.png.size() == m.find("total_bytes")->as_u64());
      check(!chunks.has(QString::fromStdString(m.find("transfer_id")->as_string())));
    } else if (r.status == app::ClipboardImageChunkStatus::rejected) {
      check(!r.reason.isEmpty());
    }
    chunks.discardExpired(clock.nowMs());
  }
  // Past every expiry nothing is held.
  clock.advance(31000);
  chunks.discardExpired(clock.nowMs());
  check(chunks.size() == 0);
  return 0;
}
