// The session output on real loopback sockets: every datagram is received, opened with the
// stream's key and nonce and read back into the frame or packet; the layouts of the packetiser,
// the audio datagram, the destination rules and the punches.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <random>

#include "base/byte_order.h"
#include "base/clock.h"
#include "crypto/fec.h"
#include "crypto/gcm.h"
#include "gamestream_host/media_datagrams.h"
#include "gamestream_host/video_packetizer.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"

namespace stream_output {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Bytes = std::vector<std::uint8_t>;

SecretBytes secret(std::uint8_t seed) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 17);
  return SecretBytes(b);
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A socket of the test that receives what the host sends; its queue is made large enough for
// the largest frame.
struct Sink {
  explicit Sink(boost::asio::io_context& io, const char* ip = "127.0.0.1")
      : socket(io, boost::asio::ip::udp::endpoint(make_address(ip), 0)) {
    int big = 64 << 20;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  }
  SocketAddress endpoint() const { return socket.local_endpoint(); }
  std::vector<Bytes> drain() {
    std::vector<Bytes> out;
    for (;;) {
      Bytes b(2048);
      ssize_t n = ::recv(socket.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
      if (n < 0) return out;
      b.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(b));
    }
  }
  boost::asio::ip::udp::socket socket;
};

struct Fixture : ::testing::Test {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<UdpSocket> video = bound();
  std::shared_ptr<UdpSocket> audio = bound();
  Sink sink{rt.context()};
  GameStreamOutputConfig config;
  GameStreamOutput out;

  std::shared_ptr<UdpSocket> bound() {
    auto s = std::make_shared<UdpSocket>(rt.context(), boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
    int big = 64 << 20;
    ::setsockopt(s->native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    return s;
  }

  // An output whose peer cells name the sink.
  void attach(bool fec, bool multi, std::uint8_t percent = 20) {
    config.client_endpoint = sink.endpoint();
    config.video_key = secret(1);
    config.audio_key = secret(2);
    config.iv = secret(3);
    config.fec_enabled = fec;
    config.multi_block_fec = multi;
    config.fec_parity_percent = percent;
    log_fec_active(out, config);
    auto vc = std::make_shared<PeerCell>(), ac = std::make_shared<PeerCell>();
    vc->set(sink.endpoint());
    ac->set(sink.endpoint());
    ASSERT_TRUE(split_output(out, video, audio, vc, ac));
  }

  base::Status send(const Bytes& payload, std::uint64_t index, bool key, std::uint64_t capture_us = 1000000) {
    return rt.block_on(send_video_frame(out, VideoFrameIn{payload, capture_us, index, key}));
  }
};

struct Packet {
  VideoHeader h;
  Bytes payload;
};

// Opens one video datagram as a receiver would: nonce from the header, AAD = the header.
Packet open_video(const Bytes& d, const SecretBytes& key, const SecretBytes& iv) {
  Packet p;
  EXPECT_GE(d.size(), kVideoHeader + kTag);
  p.h.flags = d[0];
  p.h.frame_type = d[1];
  p.h.packet_index = base::load_le<std::uint16_t>(&d[2]);
  p.h.frame_index = base::load_le<std::uint32_t>(&d[4]);
  p.h.timestamp = base::load_le<std::uint32_t>(&d[8]);
  p.h.packet_count = base::load_le<std::uint16_t>(&d[12]);
  p.h.fec_field = base::load_le<std::uint16_t>(&d[14]);
  auto nonce = video_nonce(iv, p.h.frame_index, p.h.packet_index);
  p.payload.resize(d.size() - kVideoHeader - kTag);
  EXPECT_EQ(crypto::gcm128_open(key.data(), nonce.data(), d.data(), kVideoHeader, d.data() + kVideoHeader,
                                d.size() - kVideoHeader, p.payload.data()),
            static_cast<int>(p.payload.size()));
  return p;
}

TEST_F(Fixture, LayoutOfEveryPathAndTheFrameReadsBack) {
  struct Case {
    std::size_t len;
    bool fec, multi;
    std::size_t packets;
    std::vector<std::pair<std::size_t, std::size_t>> blocks;  // none: plain packets
  } cases[] = {
      {1, true, false, 2, {{1, 1}}},
      {1166, true, false, 2, {{1, 1}}},
      {1167, true, false, 3, {{2, 1}}},
      {100000, true, false, 104, {{86, 18}}},
      {248358, true, false, 256, {{213, 43}}},
      {297330, true, false, 256, {{255, 1}}},
      {297331, true, true, 308, {{128, 26}, {128, 26}}},
      {297331, true, false, 255, {}},
      {1000000, true, true, 1035, {{172, 35}, {172, 35}, {172, 35}, {172, 35}, {172, 35}}},
      {4222087, true, true, 3615, {}},
      {5000, false, false, 5, {}},
      {1168 * 3, false, false, 3, {}},
  };
  std::uint64_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << (c.fec ? " fec" : "") << (c.multi ? " multi" : ""));
    attach(c.fec, c.multi);
    const Bytes frame = random_bytes(c.len, static_cast<std::uint32_t>(c.len));
    const std::uint64_t capture_us = 1234567;
    ++index;
    ASSERT_TRUE(send(frame, index, index % 2 == 0, capture_us));
    auto got = sink.drain();
    ASSERT_EQ(got.size(), c.packets);
    const bool multi = c.blocks.size() > 1;
    Bytes rebuilt;
    std::size_t i = 0;
    for (std::size_t b = 0; b < std::max<std::size_t>(c.blocks.size(), 1); ++b) {
      const std::size_t d = c.blocks.empty() ? c.packets : c.blocks[b].first;
      const std::size_t p = c.blocks.empty() ? 0 : c.blocks[b].second;
      std::vector<Bytes> shards;
      for (std::size_t place = 0; place < d + p; ++place, ++i) {
        const Packet pk = open_video(got[i], config.video_key, config.iv);
        const std::uint8_t edge = (i == 0 ? 0x01 : 0) | (i + 1 == c.packets ? 0x02 : 0);
        EXPECT_EQ(pk.h.flags, (multi ? 0x0C : 0x04) | edge) << i;
        EXPECT_EQ(pk.h.frame_type, index % 2 == 0 ? 1 : 2);
        EXPECT_EQ(pk.h.packet_index, multi ? b * 512 + place : i);
        EXPECT_EQ(pk.h.frame_index, index);
        EXPECT_EQ(pk.h.timestamp, capture_us * 90 / 1000);
        EXPECT_EQ(pk.h.packet_count, c.packets);
        EXPECT_EQ(pk.h.fec_field, c.blocks.empty() ? 0 : multi ? d | p << 8 : d);
        if (c.blocks.empty()) {
          rebuilt.insert(rebuilt.end(), pk.payload.begin(), pk.payload.end());
        } else {
          EXPECT_EQ(got[i].size(), kVideoDatagram);
          shards.push_back(pk.payload);
        }
      }
      if (c.blocks.empty()) break;
      // The data shards carry their bytes with a length prefix; the parity is the code's.
      for (std::size_t s = 0; s < d; ++s) {
        const auto n = base::load_le<std::uint16_t>(shards[s].data());
        ASSERT_LE(n, kShardPayload);
        rebuilt.insert(rebuilt.end(), shards[s].begin() + 2, shards[s].begin() + 2 + n);
      }
      std::vector<const std::uint8_t*> dp;
      std::vector<Bytes> parity(p, Bytes(kPacketPayload));
      std::vector<std::uint8_t*> pp;
      for (std::size_t s = 0; s < d; ++s) dp.push_back(shards[s].data());
      for (auto& q : parity) pp.push_back(q.data());
      ASSERT_EQ(crypto::fec::encode(kPacketPayload, d, p, dp.data(), pp.data()), 0);
      for (std::size_t q = 0; q < p; ++q) EXPECT_EQ(parity[q], shards[d + q]) << "parity " << q;
    }
    EXPECT_EQ(rebuilt, frame);
  }
}

TEST_F(Fixture, RefusedFramesSendNothing) {
  attach(false, false);
  struct Case {
    std::size_t len;
    std::uint64_t index;
    const char* error;  // null: sent
  } cases[] = {
      {0, 1, "Cannot send an empty video frame"},
      {4784129, 1, "Video frame requires too many packets: 4097 (maximum 4096)"},
      {4784128, 2, nullptr},
      {10, 4294967296ull, "Video frame index exhausted; re-key"},
      {10, 4294967295ull, nullptr},
  };
  for (const auto& c : cases) {
    auto sent = send(random_bytes(c.len, 9), c.index, false);
    auto got = sink.drain();
    if (c.error) {
      ASSERT_FALSE(sent) << c.len;
      EXPECT_EQ(sent.error(), c.error);
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_EQ(got.size(), (c.len + 1167) / 1168);
      EXPECT_EQ(open_video(got.back(), config.video_key, config.iv).h.frame_index, static_cast<std::uint32_t>(c.index));
    }
  }
  out.clear();
  auto sent = send(random_bytes(10, 1), 3, false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Video socket not initialized");
}

TEST_F(Fixture, EqualShardCountsPrepareOneEncoderAndTheTooLargeLineIsLogged) {
  logging::ScopedCapture logs("debug");
  attach(true, false);
  ASSERT_TRUE(send(random_bytes(100000, 1), 1, false));
  ASSERT_TRUE(send(random_bytes(99990, 2), 2, false));  // still 86 + 18
  EXPECT_EQ(out.fec_cache.prepared, 1u);
  ASSERT_TRUE(send(random_bytes(1000, 3), 3, false));
  EXPECT_EQ(out.fec_cache.prepared, 2u);
  ASSERT_TRUE(send(random_bytes(297331, 4), 4, false));
  sink.drain();
  const std::string line =
      "DEBUG velmora_host::stream_output: Video frame of 297331 bytes needs 256 data shards, beyond the 256-shard "
      "Reed-Solomon block; sending without FEC";
  auto lines = logs.short_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
}

// A plain key frame of 10 packets pauses once, after the 8th: toward a public client by a 1 ms
// sleep (it waits for the clock), toward the local network by a yield (it does not).
TEST_F(Fixture, TenPacketKeyframePausesAfterTheEighth) {
  base::PausedClock clock;
  for (bool routable : {false, true}) {
    SCOPED_TRACE(routable);
    attach(false, false);
    out.config.client_publicly_routable = routable;
    const Bytes frame = random_bytes(10 * 1168, 5);
    // The task holds the frame by reference and runs after this statement: it must outlive it.
    const VideoFrameIn in{frame, 0, 1, true};
    auto task = rt.spawn(send_video_frame(out, in));
    runtime::testing::settle(rt);
    if (routable) {
      EXPECT_FALSE(task.is_finished());
      EXPECT_EQ(sink.drain().size(), 8u);
      runtime::testing::advance(rt, 1ms);
      runtime::testing::settle(rt);
      EXPECT_EQ(sink.drain().size(), 2u);
    } else {
      EXPECT_EQ(sink.drain().size(), 10u);
    }
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(rt.block_on(task.join()));
  }
}

TEST(Pacing, PausesByLayoutFrameAndRoute) {
  struct Case {
    Layout layout;
    bool key, routable;
    std::size_t n;
    std::vector<std::pair<std::size_t, Pause>> at;  // k and the pause after it
  } cases[] = {
      {Layout::OneBlock, true, false, 20, {{7, Pause::None}, {8, Pause::Yield}, {16, Pause::Yield}, {20, Pause::None}}},
      {Layout::SeveralBlocks, true, true, 308, {{8, Pause::Sleep}, {9, Pause::None}}},
      {Layout::OneBlock, false, true, 256, {{8, Pause::None}}},
      {Layout::Plain, true, true, 10, {{8, Pause::Sleep}, {10, Pause::None}}},
      {Layout::Plain, true, false, 10, {{8, Pause::Yield}}},
      {Layout::Plain, true, false, 257, {{8, Pause::Yield}, {32, Pause::Sleep}, {40, Pause::Yield}}},
      {Layout::Plain, false, true, 257, {{8, Pause::Sleep}, {9, Pause::None}}},
      {Layout::Plain, false, true, 256, {{8, Pause::None}}},
      {Layout::Plain, false, false, 257, {{8, Pause::None}, {32, Pause::Sleep}}},
      {Layout::Plain, false, false, 256, {{32, Pause::None}}},
      {Layout::Plain, true, false, 256, {{32, Pause::Yield}, {256, Pause::None}}},
  };
  for (const auto& c : cases)
    for (auto [k, want] : c.at)
      EXPECT_EQ(pause_after(c.layout, c.key, c.routable, k, c.n), want)
          << static_cast<int>(c.layout) << " key " << c.key << " routable " << c.routable << " n " << c.n << " k " << k;
}

TEST_F(Fixture, AudioDatagramSizesNoncesAndTheSequenceWrap) {
  attach(false, false);
  auto send_audio = [&](std::size_t n, std::uint64_t t) {
    return rt.block_on(send_audio_packet(out, random_bytes(n, static_cast<std::uint32_t>(n)), t));
  };
  ASSERT_TRUE(send_audio(1168, 20000));
  auto got = sink.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 1192u);
  auto fail = send_audio(1169, 40000);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error(), "Encoded audio packet is too large: 1169 bytes (maximum 1168)");
  EXPECT_TRUE(sink.drain().empty());
  EXPECT_EQ(out.audio_sequence, 1);  // a refused packet uses no number

  // Header fields, and the datagram opens with the audio key under IV[0..5] | BE ts | BE seq.
  auto check = [&](const Bytes& d, std::uint16_t seq, std::uint32_t ts) {
    EXPECT_EQ(base::load_le<std::uint16_t>(&d[0]), seq);
    EXPECT_EQ(base::load_le<std::uint32_t>(&d[2]), ts);
    EXPECT_EQ(d[6], 0x13);
    EXPECT_EQ(d[7], 0x00);
    auto nonce = audio_nonce(config.iv, ts, seq);
    Bytes plain(d.size() - 24);
    EXPECT_EQ(crypto::gcm128_open(config.audio_key.data(), nonce.data(), d.data(), 8, d.data() + 8, d.size() - 8,
                                  plain.data()),
              static_cast<int>(plain.size()));
  };
  check(got[0], 0, 960);
  const Bytes small = {1, 2, 3};
  auto rest = [&]() -> runtime::Task<int> {
    int failed = 0;
    for (int i = 1; i < 65536; ++i) {
      failed += !(co_await send_audio_packet(out, small, 20000));
      if (i % 1024 == 0) sink.drain();  // the sink's queue stays short
    }
    co_return failed;
  };
  EXPECT_EQ(rt.block_on(rest()), 0);
  sink.drain();
  EXPECT_EQ(out.audio_sequence, 0);
  ASSERT_TRUE(send_audio(3, 1000000));
  got = sink.drain();
  ASSERT_EQ(got.size(), 1u);
  check(got[0], 0, 48000);

  out.clear();
  fail = send_audio(3, 0);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error(), "Audio socket not initialized");
  EXPECT_EQ(out.config.client_endpoint, sink.endpoint());
  ASSERT_TRUE(split_output(out, video, audio, nullptr, nullptr));
  EXPECT_TRUE(out.audio_cipher);
}

TEST_F(Fixture, SplitOutputAttachesOnceAndRefusesEqualKeys) {
  attach(false, false);
  auto* sealer = out.video_cipher.get();
  auto other = bound();
  ASSERT_TRUE(split_output(out, other, other, nullptr, nullptr));
  EXPECT_EQ(out.video_cipher.get(), sealer);
  EXPECT_EQ(out.video_socket, video);

  GameStreamOutput same;
  GameStreamOutputConfig c = config;
  c.audio_key = c.video_key;
  log_fec_active(same, c);
  auto r = split_output(same, video, audio, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Video and audio encryption keys must be distinct");
  EXPECT_FALSE(same.video_socket);
  EXPECT_FALSE(same.video_cipher);

  GameStreamOutputConfig capped = config;
  capped.fec_parity_percent = 80;
  log_fec_active(same, capped);
  EXPECT_EQ(capped.fec_parity_percent, 50);
  EXPECT_EQ(same.config.fec_parity_percent, 50);
}

// The split by media kind: an output without its sockets and sealers is refused; a keyed one
// gives an audio part on the same sockets and peers, with sealers of its own, whose datagrams
// open under the audio key.
TEST_F(Fixture, SplitByMediaKindNeedsAKeyedOutputAndSharesItsSockets) {
  GameStreamOutput bare;
  log_fec_active(bare, config);
  auto refused = split_by_media_kind(bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot split an uninitialized GameStream output");

  attach(false, false);
  auto split = split_by_media_kind(out);
  ASSERT_TRUE(split) << split.error();
  GameStreamOutput& part = *split;
  EXPECT_EQ(part.video_socket, out.video_socket);
  EXPECT_EQ(part.audio_socket, out.audio_socket);
  EXPECT_EQ(part.audio_peer, out.audio_peer);
  ASSERT_TRUE(part.audio_cipher);
  EXPECT_NE(part.audio_cipher.get(), out.audio_cipher.get());
  ASSERT_TRUE(rt.block_on(send_audio_packet(part, Bytes{1, 2, 3}, 20000)));
  auto got = sink.drain();
  ASSERT_EQ(got.size(), 1u);
  auto nonce = audio_nonce(config.iv, 960, 0);
  Bytes plain(3);
  EXPECT_EQ(crypto::gcm128_open(config.audio_key.data(), nonce.data(), got[0].data(), 8, got[0].data() + 8,
                                got[0].size() - 8, plain.data()),
            3);
  EXPECT_EQ(plain, (Bytes{1, 2, 3}));
  EXPECT_EQ(out.audio_sequence, 0);  // the video part's own count is untouched

  out.clear();
  EXPECT_EQ(split_by_media_kind(out).error(), "Cannot split an uninitialized GameStream output");
}

// Before any punch, video goes to the client's IP at 47998 and audio at 48000, whatever the
// host's ports; the punches on a private socket then move the destination.
TEST_F(Fixture, DestinationsAndPunchesOnPrivateSockets) {
  logging::ScopedCapture logs("info");
  config.client_endpoint = SocketAddress(make_address("127.0.0.1"), 5555);
  config.video_key = secret(1);
  config.audio_key = secret(2);
  log_fec_active(out, config);
  auto host_video =
      std::make_shared<UdpSocket>(rt.context(), boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  auto host_audio =
      std::make_shared<UdpSocket>(rt.context(), boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_TRUE(attach_private(out, host_video, host_audio));
  EXPECT_EQ(*choose_destination(out, true), SocketAddress(make_address("127.0.0.1"), 47998));
  EXPECT_EQ(*choose_destination(out, false), SocketAddress(make_address("127.0.0.1"), 48000));

  // Punches from the client's IP (the sink) and from another address of the loopback.
  Sink other(rt.context(), "127.0.0.2");
  auto punch = [&](Sink& from, Bytes bytes) {
    ::sendto(from.socket.native_handle(), bytes.data(), bytes.size(), 0, host_video->local_endpoint().data(),
             static_cast<socklen_t>(host_video->local_endpoint().size()));
  };
  const std::string seen =
      "INFO velmora_host::stream_output: GameStream video P2P endpoint observed at " + endpoint_text(sink.endpoint());
  punch(sink, {0x00, 0x00});
  punch(sink, {0x01, 1, 0, 0, 0});
  punch(other, {0x00});
  sink.drain();
  EXPECT_EQ(*choose_destination(out, true), SocketAddress(make_address("127.0.0.1"), 47998));
  punch(sink, {0x00});
  punch(sink, {0x00, 7, 0, 0, 0});  // the same endpoint again: no second line
  EXPECT_EQ(*choose_destination(out, true), sink.endpoint());
  auto lines = logs.short_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), seen), 1);
  // A frame now goes to the punched endpoint.
  ASSERT_TRUE(send(random_bytes(100, 1), 1, false));
  EXPECT_EQ(sink.drain().size(), 1u);

  // Without the client's address there is no destination at all.
  config.client_endpoint.reset();
  out.config.client_endpoint.reset();
  auto none = choose_destination(out, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Client address not set");
}

TEST(Wire, TimestampsNoncesAndEndpoints) {
  EXPECT_EQ(media_timestamp(1000, 90), 90u);
  EXPECT_EQ(media_timestamp(1011, 90), 90u);  // 90.99 rounded down
  EXPECT_EQ(media_timestamp(47721858845ull, 90), static_cast<std::uint32_t>(47721858845ull * 90 / 1000));
  EXPECT_EQ(media_timestamp(~0ull, 48),
            static_cast<std::uint32_t>((static_cast<unsigned __int128>(~0ull) * 48) / 1000));
  auto n = video_nonce(secret(3), 0x01020304, 0x0506);
  const SecretBytes iv = secret(3);
  EXPECT_TRUE(std::equal(n.begin(), n.begin() + 6, iv.bytes.begin()));
  EXPECT_EQ((Bytes(n.begin() + 6, n.end())), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(endpoint_text(SocketAddress(make_address("::1"), 9)), "[::1]:9");
  EXPECT_EQ(endpoint_text(SocketAddress(make_address("10.1.2.3"), 47998)), "10.1.2.3:47998");
}

}  // namespace
}  // namespace stream_output
