// Any run of video datagrams, in either reception mode: the frame assembler keeps its bounds
// (3 frames, 32 MiB), delivers only what arrived, and the hand-off gate takes what it delivers.
// Input: records of a 16-bit little-endian length, a time step in milliseconds, then that many
// datagram bytes. The "seal" is the last 16 bytes, refused when its last byte is 0xFF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/fec.h"
#include "reception/gamestream_reception.h"

namespace {

void run(app::GameStreamFrameAssembler::Mode mode, const std::uint8_t* data, std::size_t size) {
  std::size_t accepted = 0;
  app::GameStreamVideoHandoffGate gate;
  app::GameStreamFrameAssembler::Callbacks cb;
  cb.decrypt = [](const std::uint8_t*, const std::uint8_t* sealed, std::size_t len, std::uint32_t, std::uint16_t,
                  std::uint8_t* out) {
    if (len < 16 || sealed[len - 1] == 0xFF) return -1;
    std::memcpy(out, sealed, len - 16);
    return static_cast<int>(len - 16);
  };
  cb.reconstruct = [](int d, int p, int shardSize, std::uint8_t* shards, const std::uint8_t* present) {
    return crypto::fec::reconstruct(static_cast<std::size_t>(shardSize), static_cast<std::size_t>(d),
                                    static_cast<std::size_t>(p), shards, present) == 0;
  };
  cb.deliver = [&](app::GsAssembledFrame f) {
    if (!f.data || f.data->size() > accepted) std::abort();  // a frame is made of what arrived
    auto u = gate.offer({std::move(f.data), f.frameIndex, f.timestamp, f.keyFrame, f.packetCount, 0});
    if (u.dispatch) gate.acknowledge(u.dispatch->id, (u.dispatch->frame.frameIndex & 1) == 0);
  };
  app::GameStreamFrameAssembler a(mode, std::move(cb));
  std::int64_t nowUs = 0;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::size_t length = static_cast<std::size_t>(data[at] | data[at + 1] << 8);
    const int stepMs = data[at + 2];
    nowUs += stepMs * 1000;
    at += 3;
    const std::size_t n = length < size - at ? length : size - at;
    if (n >= 32) accepted += n - 32;
    a.processDatagram(data + at, n, nowUs);
    at += n;
    if (a.bufferedFrames() > static_cast<std::size_t>(app::kGsMaxBufferedFrames) ||
        a.bufferedBytes() > app::kGsMaxBufferedBytes)
      std::abort();
    if (stepMs >= 50) a.expire(nowUs);  // the thread's tick came in the meantime
  }
  a.cleanOldFrames(nowUs + 1000000);
  if (a.bufferedFrames() != 0) std::abort();  // everything is past its age by then
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run(app::GameStreamFrameAssembler::Mode::worker, data, size);
  run(app::GameStreamFrameAssembler::Mode::session, data, size);
  return 0;
}
