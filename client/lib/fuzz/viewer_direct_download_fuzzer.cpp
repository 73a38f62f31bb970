// Any bytes a host's direct file server answers a download with, split into reads as they
// come: the reader takes the 8-byte size, refuses one past the listing's, hands on exactly the
// file's bytes and ends the reading only where the size says, or fails.
// Input: 8 bytes of the listed size (little-endian), then records of a 16-bit little-endian
// length and that many bytes of one read.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tcp_file_transfer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t listed = 0;
  for (int i = 7; i >= 0; --i) listed = (listed << 8) | data[i];
  const auto limit = static_cast<std::int64_t>(listed >> 1);
  app::DirectDownloadReader reader([limit](std::int64_t announced) -> std::optional<QString> {
    if (announced > limit) return QStringLiteral("past the listing");
    return std::nullopt;
  });
  std::int64_t handedOn = 0;
  bool failed = false, over = false;
  for (std::size_t at = 8; at + 2 <= size && !failed && !over;) {
    const std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    QByteArray packet(reinterpret_cast<const char*>(data + at + 2), static_cast<qsizetype>(n));
    at += 2 + n;
    base::Result<bool> fed = reader.feed(packet);
    if (!fed.ok()) {
      // A refused size is refused before any byte is handed on.
      if (fed.kind() == app::kHostRefusal) check(reader.size() == std::nullopt);
      failed = true;
      continue;
    }
    over = *fed;
    handedOn += packet.size();
    check(handedOn == reader.received());
    if (reader.size()) check(*reader.size() >= 1 && *reader.size() <= limit);
    if (over) check(reader.received() >= *reader.size());
  }
  if (failed) return 0;
  const bool complete = reader.finish().ok();
  check(complete == (reader.size() && reader.received() == *reader.size()));
  return 0;
}
