// Any bytes the host's control port answers with, split into reads as they come: the client's
// reader takes length-prefixed replies (4 bytes little-endian, then JSON) and the frames that
// follow a Frame reply, and ends the connection on a length or frame out of its bounds without
// holding more than one message.
// Input: records of a 16-bit little-endian length, then that many bytes of one read.
#include <QCoreApplication>
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "capture_service_client.h"
#include "clock.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  app::Clock clock;
  app::CaptureServiceClient client(clock, 1);
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    client.handleData(QByteArray(reinterpret_cast<const char*>(data + at + 2), static_cast<qsizetype>(n)));
    at += 2 + n;
  }
  return 0;
}
