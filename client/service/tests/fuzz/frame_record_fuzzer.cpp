// Any bytes on the capture helper's frame socket: the host's reader checks each record and
// either hands on a frame whose sizes match its header or stops with an error, never more.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "capture_helper/frame_record.h"
#include "capture_helper/log_record.h"
#include "capture_receiver/capture_receiver.h"

namespace cr = capture_receiver;
namespace ls = platform::local_socket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The record headers decode from any bytes and survive their encoding.
  if (size >= capture_helper::kFrameHeaderSize) {
    auto h = capture_helper::decode_frame_header(
        std::span<const std::uint8_t, capture_helper::kFrameHeaderSize>(data, capture_helper::kFrameHeaderSize));
    if (capture_helper::decode_frame_header(capture_helper::encode_frame_header(h)) != h) std::abort();
    auto l = capture_helper::decode_log_header(
        std::span<const std::uint8_t, capture_helper::kLogHeaderSize>(data, capture_helper::kLogHeaderSize));
    if (capture_helper::decode_log_header(capture_helper::encode_log_header(l)) != l) std::abort();
  }

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int buf = static_cast<int>(size + 4096);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  std::size_t put = 0;
  while (put < size) {
    ssize_t n = ::write(fds[1], data + put, size - put);
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  if (put < size) {
    ::close(fds[0]);
    return 0;
  }
  ls::Connection conn(fds[0], ls::Kind::stream);

  cr::RunState run;
  run.running = std::make_shared<std::atomic<bool>>(true);
  auto cancel = ls::Canceller::create();
  if (!cancel) return 0;
  run.cancel = *cancel;
  // Room for every frame the input could hold, so that the reader never waits.
  auto [tx, rx] = cr::frame_channel(size / (capture_helper::kFrameHeaderSize + 1) + 2);
  (void)cr::read_frame_records(conn, tx, run);
  if (rx.len() > size / (capture_helper::kFrameHeaderSize + 1)) std::abort();
  return 0;
}
