// The control channel task over real loopback UDP: clients on 127.0.0.1 and 127.0.0.2 send
// tagged datagrams, the host's socket answers. Time is the paused clock, so "the last control
// activity was renewed" is an exact comparison. A datagram that must go unanswered is followed
// by a heartbeat of a second session from its own socket: the channel handles datagrams in order,
// so once that heartbeat is acknowledged the first one's answer would already be queued.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/byte_order.h"
#include "base/clock.h"
#include "base/hex.h"
#include "gamestream_host/control_channel.h"
#include "gamestream_host/media_ports.h"
#include "gamestream_host/peer_table.h"
#include "logging/setup.h"
#include "messages/json.h"
#include "packets.h"
#include "platform/input/recording.h"
#include "recording_sender.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "built_paths.h"

namespace {

using namespace gamestream_host;
using namespace std::chrono_literals;
using gs_test::Bytes;
namespace asio = boost::asio;
using asio::ip::udp;

SessionKey bytes_from(std::uint8_t first) {
  SessionKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first * 7 + i * 13);
  return k;
}

TEST(ReplayWindow, AcceptsEachSequenceOnceWithinSixtyFourBack) {
  struct Step {
    std::uint32_t sequence;
    bool fresh;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"any first sequence", {{1000, true}, {1000, false}}},
      {"one back, once", {{1000, true}, {999, true}, {999, false}}},
      {"63 back is inside", {{1000, true}, {937, true}, {937, false}}},
      {"64 back is too old", {{1000, true}, {936, false}}},
      {"64 ahead starts anew", {{1000, true}, {1064, true}, {1000, false}, {1001, true}, {1063, true}}},
      {"a jump of 63 keeps the old highest", {{1000, true}, {1063, true}, {1000, false}, {999, false}}},
      {"wrap", {{4294967295u, true}, {0, true}, {4294967295u, false}, {4294967294u, true}}},
      {"2^31 ahead is old", {{5, true}, {5u + 2147483648u, false}, {5u + 2147483647u, true}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (const auto& s : c.steps) EXPECT_EQ(w.accept(s.sequence), s.fresh) << c.name << ": " << s.sequence;
  }
}

struct Answer {
  std::uint8_t type = 0;
  std::uint32_t sequence = 0;
  Bytes body;  // without the tag
};

class ControlChannel : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSession = 7;
  static constexpr std::uint32_t kFenceSession = 8;

  void SetUp() override {
    host_socket_ = std::make_shared<udp::socket>(rt_.context());
    host_socket_->open(udp::v4());
    host_socket_->bind({asio::ip::make_address("127.0.0.1"), 0});
    network_->control.socket = host_socket_;
    network_->peer_registry = std::make_shared<MediaPeerTable>();
    add_session(kSession, 3);
    add_session(kFenceSession, 11);
    for (auto* s : {&a_, &a2_, &b_, &fence_}) s->open(udp::v4());
    a_.bind({asio::ip::make_address("127.0.0.1"), 0});
    a2_.bind({asio::ip::make_address("127.0.0.1"), 0});
    b_.bind({asio::ip::make_address("127.0.0.2"), 0});
    fence_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  void TearDown() override {
    running_->store(false);
    if (task_) {
      task_->abort();
      (void)rt_.block_on(task_->join());
    }
  }

  void add_session(std::uint32_t id, std::uint8_t seed) {
    GameStreamSession s;
    s.session_id = id;
    s.client_id = "client-" + std::to_string(id);
    s.session_key = bytes_from(seed);
    s.iv = bytes_from(seed + 1);
    s.width = 1920;
    s.height = 1080;
    s.fps = 60;
    s.bitrate_kbps = 20000;
    s.quality_protocol = 2;
    s.last_control_activity = base::SteadyClock::now();
    keys_[id] = control_mac_key(s);
    rt_.block_on([](std::shared_ptr<HostMedia> media, GameStreamSession s) -> runtime::Task<void> {
      auto sessions = co_await media->sessions->lock();
      (*sessions)[s.session_id] = s;
    }(media_, s));
    network_->peer_registry->insert(id, PeerEntry{});
  }

  void start() {
    ControlChannelContext ctx;
    ctx.socket = host_socket_;
    ctx.network = network_;
    ctx.running = running_;
    ctx.media = media_;
    ctx.active_client = active_;
    ctx.keyframe_request = keyframe_;
    ctx.display = display_;
    task_.emplace(rt_.spawn(run_control_channel(std::move(ctx))));
  }

  udp::endpoint host_at() const { return host_socket_->local_endpoint(); }

  void send_raw(udp::socket& from, const Bytes& datagram) { from.send_to(asio::buffer(datagram), host_at()); }
  void send(udp::socket& from, const Bytes& body, std::uint32_t session = kSession) {
    send_raw(from, control_mac(body, keys_.at(session)));
  }
  // The next answer on `to`, its tag checked under the session's key.
  Answer answer(udp::socket& to, std::uint32_t session = kSession) {
    std::array<std::uint8_t, 2048> buf{};
    udp::endpoint from;
    const std::size_t n = to.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(from, host_at());
    Bytes d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_TRUE(crypto::verify_control_datagram(d, keys_.at(session)));
    if (d.size() < kMinControlDatagram) return {};
    Answer out;
    out.type = d[0];
    out.sequence = base::load_le<std::uint32_t>(&d[1]);
    out.body.assign(d.begin(), d.end() - crypto::kControlTagBytes);
    return out;
  }
  // Everything sent before has been handled once this returns.
  void fence() {
    send(fence_, gs_test::control(4, ++fence_sequence_), kFenceSession);
    auto ack = answer(fence_, kFenceSession);
    ASSERT_EQ(ack.sequence, fence_sequence_);
  }
  bool quiet(udp::socket& s) {
    fence();
    return s.available() == 0;
  }

  GameStreamSession record(std::uint32_t id = kSession) {
    return rt_.block_on([](std::shared_ptr<HostMedia> media, std::uint32_t id) -> runtime::Task<GameStreamSession> {
      auto sessions = co_await media->sessions->lock();
      auto it = sessions->find(id);
      co_return it == sessions->end() ? GameStreamSession{} : it->second;
    }(media_, id));
  }
  bool has_record(std::uint32_t id) { return record(id).session_id == id; }

  bool logged(const std::string& message) {
    return test_support::eventually([&] {
      for (const auto& e : log_.sink().events())
        if (e.message.find(message) != std::string::npos) return true;
      return false;
    });
  }
  std::size_t count_logged(const std::string& message) {
    std::size_t n = 0;
    for (const auto& e : log_.sink().events())
      if (e.message.find(message) != std::string::npos) ++n;
    return n;
  }

  // Fresh datagrams renew the activity, retransmissions do not: one second between sends.
  bool renewed_by(udp::socket& from, std::uint32_t sequence, std::uint8_t type = 4) {
    clock_.advance(1s);
    send(from, gs_test::control(type, sequence));
    auto ack = answer(from);
    EXPECT_EQ(ack.type, 16);
    EXPECT_EQ(ack.sequence, sequence);
    return record().last_control_activity == base::SteadyClock::now();
  }

  logging::ScopedCapture log_{"debug"};
  base::PausedClock clock_;
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  asio::io_context client_io_;
  udp::socket a_{client_io_}, a2_{client_io_}, b_{client_io_}, fence_{client_io_};
  std::shared_ptr<udp::socket> host_socket_;
  std::shared_ptr<GameStreamPortBlock> network_ = std::make_shared<GameStreamPortBlock>();
  std::shared_ptr<HostMedia> media_ = std::make_shared<HostMedia>();
  std::shared_ptr<ActiveClientSlot> active_ = std::make_shared<ActiveClientSlot>();
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> keyframe_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<platform::input::RecordingDisplaySettings> display_ =
      std::make_shared<platform::input::RecordingDisplaySettings>();
  std::map<std::uint32_t, crypto::ControlMacKey> keys_;
  std::optional<runtime::JoinHandle<void>> task_;
  std::uint32_t fence_sequence_ = 0;
};

TEST_F(ControlChannel, ReplayCasesOverTheWire) {
  start();
  // Every case is answered; only fresh ones renew the session.
  struct Step {
    const char* name;
    std::uint32_t sequence;
    bool fresh;
  } steps[] = {
      {"first hello at 1000", 1000, true},  {"999 once", 999, true},     {"999 again", 999, false},
      {"937, 63 back", 937, true},         {"936, 64 back", 936, false}, {"1064 starts anew", 1064, true},
      {"1000 is now too old", 1000, false},
  };
  for (const auto& s : steps) EXPECT_EQ(renewed_by(a_, s.sequence), s.fresh) << s.name;

  // A retransmission from another port of the same IP is answered; one from another IP is not.
  clock_.advance(1s);
  send(a2_, gs_test::control(4, 1064));
  EXPECT_EQ(answer(a2_).sequence, 1064u);
  send(b_, gs_test::control(4, 1064));
  EXPECT_TRUE(quiet(b_));
  EXPECT_TRUE(logged("Replayed control packet cannot rebind the UDP peer"));
  EXPECT_NE(record().last_control_activity, base::SteadyClock::now());
}

TEST_F(ControlChannel, SequenceWrapsAroundAndSessionsHaveTheirOwnWindows) {
  start();
  EXPECT_TRUE(renewed_by(a_, 4294967295u));
  EXPECT_TRUE(renewed_by(a_, 0));
  EXPECT_FALSE(renewed_by(a_, 4294967295u));
  // The fence session's sequences 1, 2, ... never touch this one's window.
  fence();
  EXPECT_TRUE(renewed_by(a_, 1));
}

TEST_F(ControlChannel, FreshDatagramsMoveTheClientAddressAndANewIpEmptiesTheMediaCells) {
  start();
  EXPECT_TRUE(renewed_by(a_, 1));
  auto entry = network_->peer_registry->find(kSession);
  ASSERT_TRUE(entry && entry->client_ip);
  EXPECT_EQ(*entry->control_endpoint, a_.local_endpoint());
  const SocketAddress media_at{asio::ip::make_address("127.0.0.1"), 5000};
  entry->video->set(media_at);
  entry->audio->set(media_at);

  EXPECT_TRUE(renewed_by(a2_, 2));  // a new port only
  entry = network_->peer_registry->find(kSession);
  EXPECT_EQ(*entry->control_endpoint, a2_.local_endpoint());
  EXPECT_EQ(entry->video->get(), media_at);

  EXPECT_TRUE(renewed_by(b_, 3));  // a fresh datagram may come from a new IP
  entry = network_->peer_registry->find(kSession);
  EXPECT_EQ(*entry->control_endpoint, b_.local_endpoint());
  EXPECT_EQ(entry->client_ip->to_string(), "127.0.0.2");
  EXPECT_FALSE(entry->video->get());
  EXPECT_FALSE(entry->audio->get());
}

TEST_F(ControlChannel, RefusedDatagramsAreNeitherAnsweredNorActedOn) {
  // Session 9 shares session 7's keys: what verifies under both is ambiguous.
  add_session(9, 3);
  start();
  struct Case {
    const char* name;
    Bytes datagram;
    const char* error;  // nullptr: no log line at all
  } cases[] = {
      {"empty", {}, nullptr},
      {"20 bytes", Bytes(20, 0x04), "Authenticated control packet is truncated"},
      {"another key", control_mac(gs_test::control(4, 1), control_mac_key(SessionKeyCopy{})),
       "Control packet authentication failed"},
      {"two sessions verify", control_mac(gs_test::control(2, 1), keys_.at(kSession)),
       "Control packet ambiguously matches multiple sessions"},
  };
  for (const auto& c : cases) {
    log_.sink().clear();
    send_raw(a_, c.datagram);
    EXPECT_TRUE(quiet(a_)) << c.name;
    if (c.error) {
      EXPECT_TRUE(logged(c.error)) << c.name;
    } else {
      EXPECT_EQ(count_logged("Control message error"), 0u) << c.name;
    }
  }
  EXPECT_FALSE(keyframe_->load());
}

TEST_F(ControlChannel, DatagramsThatFailKeepTheWindowOpenForTheirRetransmission) {
  start();
  // A resolution of 0 x 1080 fails every time; nothing is applied or answered.
  Bytes zero = gs_test::control(7, 5);
  gs_test::put16(zero, 0);
  gs_test::put16(zero, 1080);
  for (int i = 0; i < 2; ++i) {
    log_.sink().clear();
    send(a_, zero);
    EXPECT_TRUE(quiet(a_));
    EXPECT_TRUE(logged("Display resolution must be positive"));
  }
  EXPECT_TRUE(display_->changes.empty());

  // Type 9 fresh is unknown; once its sequence was taken by a heartbeat it is dropped silently.
  log_.sink().clear();
  send(a_, gs_test::control(9, 6));
  EXPECT_TRUE(quiet(a_));
  EXPECT_TRUE(logged("Unknown control message type 9"));
  EXPECT_TRUE(renewed_by(a_, 6));
  log_.sink().clear();
  send(a_, gs_test::control(9, 6));
  EXPECT_TRUE(quiet(a_));
  EXPECT_EQ(count_logged("Control message error"), 0u);

  // A valid resolution is applied once and answered; its retransmission applies it again.
  Bytes size = gs_test::control(7, 7);
  gs_test::put16(size, 1280);
  gs_test::put16(size, 720);
  for (int i = 0; i < 2; ++i) {
    send(a_, size);
    auto result = answer(a_);
    EXPECT_EQ(result.type, 18);
    EXPECT_EQ(result.sequence, 7u);
  }
  EXPECT_EQ(display_->changes.size(), 2u);
}

TEST_F(ControlChannel, IdrRequestsInputAndQualityReachTheHost) {
  gs_test::RecordingSender rec;
  ASSERT_TRUE(register_input_sender(*media_->input, kSession, 1, rec.sender));
  start();
  send(a_, gs_test::control(2, 1));
  EXPECT_EQ(answer(a_).type, 16);
  EXPECT_TRUE(keyframe_->exchange(false));

  send(a_, gs_test::key(true, 0x1E, 2));
  EXPECT_EQ(answer(a_).sequence, 2u);
  send(a_, gs_test::key(true, 0x1E, 2));  // answered again, not injected again
  EXPECT_EQ(answer(a_).sequence, 2u);
  send(a_, gs_test::key(false, 0x1E, 3));
  EXPECT_EQ(answer(a_).sequence, 3u);
  EXPECT_EQ(rec.events().size(), 2u);

  Bytes q = gs_test::quality_v2(1, 8000, 30, 1280, 720);
  q[1] = 4;  // sequence 4
  send(a_, q);
  auto commit = answer(a_);
  EXPECT_EQ(commit.type, 19);
  EXPECT_EQ(commit.sequence, 4u);
  send(a_, q);
  EXPECT_EQ(answer(a_).body, commit.body);  // the retransmission commits the same size again
  EXPECT_FALSE(keyframe_->load());
}

TEST_F(ControlChannel, TerminateIsAcknowledgedOnceCarriedOutAndReaped) {
  rt_.block_on([](std::shared_ptr<ActiveClientSlot> a) -> runtime::Task<void> {
    auto slot = co_await a->lock();
    *slot = "client-7";
  }(active_));
  start();
  EXPECT_TRUE(renewed_by(a_, 10));
  send(a_, gs_test::control(5, 11));
  EXPECT_EQ(answer(a_).sequence, 11u);
  EXPECT_TRUE(logged("Authenticated GameStream terminate received for session 7"));
  EXPECT_EQ(record().state, SessionState::Terminated);
  EXPECT_FALSE(network_->peer_registry->find(kSession)->active);

  send(a_, gs_test::control(5, 11));  // the retransmission is acknowledged again
  EXPECT_EQ(answer(a_).sequence, 11u);
  log_.sink().clear();
  for (std::uint8_t type : {4, 5}) {  // nothing new, not even a second terminate
    send(a_, gs_test::control(type, 12 + type));
    EXPECT_TRUE(quiet(a_));
  }
  EXPECT_TRUE(logged("Closed GameStream session accepts only a replayed terminate"));
  EXPECT_EQ(count_logged("Authenticated GameStream terminate received"), 0u);

  // The active client passes to the remaining active session.
  auto active = rt_.block_on([](std::shared_ptr<ActiveClientSlot> a) -> runtime::Task<std::optional<std::string>> {
    auto slot = co_await a->lock();
    co_return *slot;
  }(active_));
  EXPECT_EQ(active, "client-8");

  runtime::testing::settle(rt_);
  runtime::testing::advance(rt_, kReapDelay);
  EXPECT_TRUE(test_support::eventually([&] { return !has_record(kSession); }));
  EXPECT_FALSE(network_->peer_registry->find(kSession));
}

TEST_F(ControlChannel, StunAnswersAreNeverControlDatagrams) {
  // A STUN "server" on loopback: its datagrams, even tagged ones, are never handled as control.
  udp::socket server{client_io_};
  server.open(udp::v4());
  server.bind({asio::ip::make_address("127.0.0.1"), 0});
  network_->stun_server = server.local_endpoint();
  start();
  send(server, gs_test::control(2, 1));
  fence();
  EXPECT_FALSE(keyframe_->load());
  EXPECT_EQ(server.available(), 0u);

  // 15 s on, the refresh goes out; its answer fills the control port's reflexive slot.
  runtime::testing::settle(rt_);
  runtime::testing::advance(rt_, kStunKeepAlive);
  std::array<std::uint8_t, 64> req{};
  udp::endpoint from;
  ASSERT_EQ(server.receive_from(asio::buffer(req), from), 20u);
  EXPECT_EQ(from, host_at());
  Bytes resp{0x01, 0x01, 0x00, 0x0C};
  resp.insert(resp.end(), req.begin() + 4, req.begin() + 20);
  // XOR-MAPPED-ADDRESS 203.0.113.5:40000
  const std::uint16_t xport = 40000 ^ 0x2112;
  const std::array<std::uint8_t, 4> ip{203, 0, 113, 5}, cookie{0x21, 0x12, 0xA4, 0x42};
  resp.insert(resp.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(xport >> 8),
                           static_cast<std::uint8_t>(xport)});
  for (int i = 0; i < 4; ++i) resp.push_back(ip[i] ^ cookie[i]);
  server.send_to(asio::buffer(resp), host_at());
  EXPECT_TRUE(test_support::eventually([&] {
    std::lock_guard l(network_->control.reflexive->mu);
    return network_->control.reflexive->address.has_value();
  }));
  std::lock_guard l(network_->control.reflexive->mu);
  EXPECT_EQ(endpoint_text(*network_->control.reflexive->address), "203.0.113.5:40000");
}

TEST_F(ControlChannel, TheProbeWrittenFromTheFormatIsAnsweredAsAClient) {
  GameStreamSession s = record();
  test_support::ChildProcess probe({"/usr/bin/python3", VELMORA_CONTROL_PROBE, "--session-key",
                                    base::hex_lower(s.session_key), "--iv", base::hex_lower(s.iv)});
  auto read = [&] {
    auto line = probe.read_line();
    if (!line) return messages::Value{};
    auto v = messages::parse_json_value(*line);
    return v ? *v : messages::Value{};
  };
  auto num = [](const messages::Value& v, const char* key) -> std::uint64_t {
    const auto* f = v.find(key);
    return f != nullptr && f->is_u64() ? f->as_u64() : 0xDEADBEEF;
  };
  ASSERT_NE(num(read(), "port"), 0u);
  start();
  // ControlHello, IdrRequest, a retransmitted heartbeat: each acknowledged under the session key.
  struct Step {
    int type;
    std::uint32_t sequence;
  } steps[] = {{0, 1000}, {2, 1001}, {4, 1002}, {4, 1002}};
  for (const auto& st : steps) {
    probe.write_line(fmt::format(R"({{"op":"send","port":{},"type":{},"seq":{},"payload":""}})", host_at().port(),
                                 st.type, st.sequence));
    EXPECT_GT(num(read(), "sent"), 0u);
    probe.write_line(R"({"op":"recv","timeout":10})");
    auto ack = read();
    const auto* verified = ack.find("verified");
    EXPECT_TRUE(verified != nullptr && verified->is_bool() && verified->as_bool());
    EXPECT_EQ(num(ack, "type"), 16u);
    EXPECT_EQ(num(ack, "seq"), st.sequence);
  }
  EXPECT_TRUE(keyframe_->load());
  EXPECT_TRUE(logged("Post-handshake IDR request from authenticated GameStream session 7"));
}

}  // namespace
