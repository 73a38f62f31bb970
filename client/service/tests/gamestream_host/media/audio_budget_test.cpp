// The audio sender's 8 ms budget on a socket that cannot be written: in a network namespace of
// its own, a token bucket on the loopback holds the datagrams, so the sender's small send buffer
// stays full. The late packet is dropped with the budget warning; once the queue is gone the next
// packet leaves normally. Its own program: the namespace is the test thread's from then on.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>

#include <cstdlib>

#include "base/clock.h"
#include "gamestream_host/senders.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "test_support/eventually.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

TEST(AudioSender, LatePacketIsDroppedAfter8msAndTheNextOneLeaves) {
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace (needs root)";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  ASSERT_EQ(std::system("tc qdisc add dev lo root tbf rate 8kbit burst 1600 limit 1000000"), 0);

  base::PausedClock clock;
  logging::ScopedCapture logs("info");
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  boost::asio::ip::udp::socket sink{rt.context(), {make_address("127.0.0.1"), 0}};
  auto socket = std::make_shared<stream_output::UdpSocket>(
      rt.context(), boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  int small = 1;  // the kernel's least
  ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  auto outputs = std::make_shared<SessionOutputs>();
  {
    auto g = *outputs->audio.try_lock();
    stream_output::GameStreamOutputConfig c;
    c.client_endpoint = sink.local_endpoint();
    c.video_key.bytes[0] = 1;
    c.audio_key.bytes[0] = 2;
    stream_output::log_fec_active(g->output, c);
    auto cell = std::make_shared<PeerCell>();
    cell->set(sink.local_endpoint());
    ASSERT_TRUE(stream_output::split_output(g->output, socket, socket, cell, cell));
  }
  // Fill the send buffer: the bucket holds what was sent, so it stays charged.
  std::vector<std::uint8_t> filler(1000, 0xEE);
  int sent = 0;
  while (::sendto(socket->native_handle(), filler.data(), filler.size(), MSG_DONTWAIT, sink.local_endpoint().data(),
                  static_cast<socklen_t>(sink.local_endpoint().size())) > 0)
    ++sent;
  ASSERT_EQ(errno, EAGAIN) << "after " << sent;

  auto [tx, rx] = audio_packet_slot();
  auto task = rt.spawn(send_audio({3, 60}, std::move(rx), outputs));
  auto packet = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(200, 1));
  ASSERT_TRUE(tx.send(SlotPacket{packet, 0, 3}));
  runtime::testing::settle(rt);
  const std::string late = "WARN velmora_host::gamestream_host: GameStream audio send exceeded latency budget; dropped";
  auto count = [&](const std::string& l) {
    auto lines = logs.short_lines();
    return std::count(lines.begin(), lines.end(), l);
  };
  EXPECT_EQ(count(late), 0);
  runtime::testing::advance(rt, 7ms);
  EXPECT_EQ(count(late), 0);
  runtime::testing::advance(rt, 1ms);
  ASSERT_TRUE(test_support::eventually([&] { return count(late) == 1; }));

  // The bucket goes, and with it what it held: the next packet is sent within its budget.
  ASSERT_EQ(std::system("tc qdisc del dev lo root"), 0);
  ASSERT_TRUE(tx.send(SlotPacket{packet, 20000, 3}));
  bool arrived = false;
  ASSERT_TRUE(test_support::eventually([&] {
    std::uint8_t b[2048];
    ssize_t n;
    while ((n = ::recv(sink.native_handle(), b, sizeof b, MSG_DONTWAIT)) >= 0)
      if (n == 8 + 200 + 16 && b[6] == 0x13) arrived = true;
    return arrived;
  }));
  EXPECT_EQ(count(late), 1);
  // The abandoned packet had used up its number: the one that left is the second.
  EXPECT_TRUE(test_support::eventually([&] {
    auto g = outputs->audio.try_lock();
    return g && (*g)->output.audio_sequence == 2;
  }));
  tx.reset();
  EXPECT_TRUE(rt.block_on(task.join()));
}

}  // namespace
}  // namespace gamestream_host
