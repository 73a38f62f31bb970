// The media-port listeners on loopback, with the peer entries a launch and the control channel
// would write: punches from several client addresses, and the STUN keep-alive in paused time.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "gamestream_host/media_ports.h"
#include "gamestream_host/port_block.h"
#include "ports_support.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "test_support/eventually.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using testing::bound_udp;
using testing::messages;

using testing::ep;

std::vector<std::uint8_t> tagged(std::uint32_t id) {
  return {0, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 24)};
}
const std::vector<std::uint8_t> kUntagged = {0};

struct Listener : ::testing::Test {
  logging::ScopedCapture cap{"velmora_host::gamestream_host=debug,off"};
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<GameStreamPortBlock> block = std::make_shared<GameStreamPortBlock>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> media_run = std::make_shared<std::atomic<bool>>(false);
  std::vector<runtime::JoinHandle<void>> tasks;
  // One client socket per (address, n), made on first use.
  std::map<std::pair<std::string, int>, std::unique_ptr<udp::socket>> clients;
  int markers = 0;

  void SetUp() override {
    block->video = new_media_port(bound_udp(rt.context()));
    block->audio = new_media_port(bound_udp(rt.context()));
    block->peer_registry = std::make_shared<MediaPeerTable>();
  }
  void TearDown() override {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) (void)rt.block_on(t.join());
  }

  void start(bool video = true, bool audio = true) {
    if (video) tasks.push_back(rt.spawn(run_media_port_listener(block, true, running, media_run)));
    if (audio) tasks.push_back(rt.spawn(run_media_port_listener(block, false, running, media_run)));
  }
  // An entry as launch writes it, with the client address the control channel records.
  std::shared_ptr<PeerCell> add(std::uint32_t id, const char* client_ip, bool video = true) {
    PeerEntry e;
    auto cell = e.cell(video);
    block->peer_registry->insert(id, e);
    if (client_ip) block->peer_registry->record_control_source(id, ep(client_ip, 9));
    return cell;
  }
  udp::socket& client(const std::string& ip, int n) {
    auto& s = clients[{ip, n}];
    if (!s) s = std::make_unique<udp::socket>(bound_udp(rt.context(), ip.c_str()));
    return *s;
  }
  SocketAddress source(const std::string& ip, int n) { return client(ip, n).local_endpoint(); }
  void send(const std::string& ip, int n, const std::vector<std::uint8_t>& d, bool video = true) {
    client(ip, n).send_to(asio::buffer(d), (video ? block->video : block->audio).socket->local_endpoint());
  }
  // Everything sent before has been handled once a marker punch sent after it is logged.
  void settle_listener(bool video = true) {
    ++markers;
    send("127.0.0.9", markers, tagged(9), video);
    ASSERT_TRUE(test_support::eventually([&] {
      int n = 0;
      for (auto& m : messages(cap, logging::Level::Info))
        if (m.find("for session 9") != std::string::npos) ++n;
      return n == markers;
    }));
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& m : messages(cap, logging::Level::Info))
      if (m.find("for session 9") == std::string::npos && m.find("P2P") != std::string::npos) out.push_back(m);
    return out;
  }
};

TEST_F(Listener, PunchesAreMatchedAsTheRulesSay) {
  add(9, "127.0.0.9");
  auto s1 = add(1, "127.0.0.2");
  auto s2 = add(2, "127.0.0.3");
  auto s3 = add(3, "127.0.0.3");
  auto s4 = add(4, nullptr);
  start();
  const std::string a = "127.0.0.2", c = "127.0.0.3";
  auto at = [](const SocketAddress& e) {
    return "127.0.0." + std::to_string(e.address().to_v4().to_bytes()[3]) + ":" + std::to_string(e.port());
  };

  struct Step {
    const char* what;
    std::string ip;
    int n;
    std::vector<std::uint8_t> datagram;
    std::vector<std::string> logged;  // lines added by the step
  };
  const std::string v = "GameStream video P2P endpoint observed at ";
  const Step steps[] = {
      {"tagged from the expected address", a, 1, tagged(1), {v + at(source(a, 1)) + " for session 1"}},
      {"the same endpoint again", a, 1, tagged(1), {}},
      {"a new port of the same address", a, 2, tagged(1), {v + at(source(a, 2)) + " for session 1"}},
      {"unknown session", a, 1, tagged(77), {}},
      {"no expected address yet", "127.0.0.4", 1, tagged(4), {}},
      {"another address", c, 9, tagged(1), {}},
      {"two bytes", a, 3, {0, 0}, {}},
      {"five bytes starting with 1", a, 3, {1, 1, 0, 0, 0}, {}},
      {"untagged: the lower session first", c, 1, kUntagged, {v + at(source(c, 1)) + " (untagged punch)"}},
      {"untagged: then the other empty one", c, 2, kUntagged, {v + at(source(c, 2)) + " (untagged punch)"}},
      {"untagged: both hold other ports", c, 3, kUntagged, {}},
      {"untagged: one already holds it", c, 1, kUntagged, {}},
      {"untagged from an address of no session", "127.0.0.5", 1, kUntagged, {}},
  };
  std::vector<std::string> expected;
  for (const auto& s : steps) {
    send(s.ip, s.n, s.datagram);
    settle_listener();
    expected.insert(expected.end(), s.logged.begin(), s.logged.end());
    EXPECT_EQ(lines(), expected) << s.what;
  }
  EXPECT_EQ(s1->get(), source(a, 2));
  EXPECT_EQ(s2->get(), source(c, 1));
  EXPECT_EQ(s3->get(), source(c, 2));
  EXPECT_FALSE(s4->get());
  EXPECT_FALSE(block->peer_registry->find(1)->audio->get());

  // A single session on an address takes a new untagged port in place of the old one.
  auto s5 = add(5, "127.0.0.6");
  send("127.0.0.6", 1, kUntagged);
  send("127.0.0.6", 2, kUntagged);
  settle_listener();
  EXPECT_EQ(s5->get(), source("127.0.0.6", 2));

  // An ended session takes no punch.
  deactivate_session_peer(*block->peer_registry, 1);
  send(a, 4, tagged(1));
  settle_listener();
  EXPECT_FALSE(s1->get());
}

TEST_F(Listener, OnlyAStoredVideoPunchSetsTheMediaRunFlag) {
  add(9, "127.0.0.9");
  auto audio_cell = add(1, "127.0.0.2", /*video=*/false);
  start();
  send("127.0.0.2", 1, tagged(1), /*video=*/false);
  settle_listener(/*video=*/false);
  EXPECT_EQ(audio_cell->get(), source("127.0.0.2", 1));
  EXPECT_EQ(lines(), (std::vector<std::string>{"GameStream audio P2P endpoint observed at 127.0.0.2:" +
                                               std::to_string(source("127.0.0.2", 1).port()) + " for session 1"}));
  EXPECT_FALSE(media_run->load());
  send("127.0.0.2", 1, tagged(77));
  send("127.0.0.2", 1, tagged(1));
  ASSERT_TRUE(test_support::eventually([&] { return media_run->load(); }));
}

TEST_F(Listener, EndsOnTheRunningFlagOrAnAbortEvenWhenIdle) {
  start(true, false);
  start(false, true);
  runtime::testing::settle(rt);
  EXPECT_FALSE(tasks[0].is_finished());
  running->store(false);
  send("127.0.0.2", 1, {7});
  ASSERT_TRUE(test_support::eventually([&] { return tasks[0].is_finished(); }));
  EXPECT_TRUE(rt.block_on(tasks[0].join()));
  // The audio listener saw nothing: only the abort ends it.
  EXPECT_FALSE(tasks[1].is_finished());
  tasks[1].abort();
  auto joined = rt.block_on(tasks[1].join());
  EXPECT_FALSE(joined);
  tasks.clear();
}

struct KeepAlive : Listener {
  testing::StunResponder stun;
  void SetUp() override {
    Listener::SetUp();
    ASSERT_TRUE(stun.started());
    block->stun_server = stun.endpoint();
  }
  std::optional<SocketAddress> slot() {
    std::lock_guard l(block->video.reflexive->mu);
    return block->video.reflexive->address;
  }
  void set_slot(const SocketAddress& a) {
    std::lock_guard l(block->video.reflexive->mu);
    block->video.reflexive->address = a;
  }
};

TEST_F(KeepAlive, EveryFifteenSecondsTheAnswerToTheLatestRequestUpdatesTheSlot) {
  base::PausedClock paused;
  add(9, "127.0.0.9");
  ASSERT_TRUE(stun.command("reply good"));
  start(true, false);
  runtime::testing::settle(rt);
  runtime::testing::advance(rt, 14s);
  EXPECT_EQ(stun.requests(), 0);  // discovery has just asked; the first keep-alive waits 15 s
  runtime::testing::advance(rt, 1s);
  ASSERT_TRUE(test_support::eventually([&] { return stun.requests() == 1; }));
  ASSERT_TRUE(test_support::eventually([&] { return slot() == ep("203.0.113.7", 4242); }));
  EXPECT_EQ(messages(cap, logging::Level::Info),
            (std::vector<std::string>{"GameStream video RFC 8489 server-reflexive endpoint: 203.0.113.7:4242"}));

  // The same answer again: no transaction is pending any more.
  set_slot(ep("192.0.2.1", 1));
  ASSERT_TRUE(stun.command("replay"));
  settle_listener();
  EXPECT_EQ(slot(), ep("192.0.2.1", 1));

  // An answer for another id comes first: it is dropped and ends the pending transaction, so
  // the right answer behind it is no longer taken.
  ASSERT_TRUE(stun.command("reply otherid good"));
  runtime::testing::advance(rt, 15s);
  ASSERT_TRUE(test_support::eventually([&] { return stun.requests() == 2; }));
  settle_listener();
  EXPECT_EQ(slot(), ep("192.0.2.1", 1));

  // Without faults the next tick updates it again.
  ASSERT_TRUE(stun.command("reply good"));
  runtime::testing::advance(rt, 15s);
  ASSERT_TRUE(test_support::eventually([&] { return stun.requests() == 3; }));
  ASSERT_TRUE(test_support::eventually([&] { return slot() == ep("203.0.113.7", 4242); }));
}

TEST_F(Listener, AReceiveErrorIsLoggedAndTheListenerGoesOn) {
  base::PausedClock paused;
  // A STUN server that is not there: with IP_RECVERR the port-unreachable answer to each
  // keep-alive comes back as a receive error on the socket.
  auto closed = bound_udp(rt.context());
  const SocketAddress gone = closed.local_endpoint();
  block->stun_server = gone;
  closed.close();
  int on = 1;
  ASSERT_EQ(::setsockopt(block->video.socket->native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  auto cell = add(1, "127.0.0.2");
  start(true, false);
  runtime::testing::settle(rt);
  const std::string failed = "GameStream video UDP receive failed: Connection refused";
  auto debug_count = [&] {
    auto d = messages(cap, logging::Level::Debug);
    return std::count(d.begin(), d.end(), failed);
  };
  runtime::testing::advance(rt, 15s);
  ASSERT_TRUE(test_support::eventually([&] { return debug_count() == 1; }));
  // Past the pause a punch is still taken.
  send("127.0.0.2", 1, tagged(1));
  runtime::testing::advance(rt, 100ms);
  ASSERT_TRUE(test_support::eventually([&] { return cell->get() == source("127.0.0.2", 1); }));
  // Nothing more to report while no keep-alive goes out.
  for (int i = 0; i < 9; ++i) runtime::testing::advance(rt, 100ms);
  EXPECT_EQ(debug_count(), 1);
  // (A second keep-alive's error is not awaited: the kernel limits port-unreachable answers to
  // about one a second of real time, and this test's 15 s pass in paused time.)
}

TEST_F(Listener, WithoutAStunServerTicksAreOffAndEveryDatagramMayBeAPunch) {
  base::PausedClock paused;
  auto cell = add(1, "127.0.0.1");
  start(true, false);
  runtime::testing::settle(rt);
  runtime::testing::advance(rt, 31s);
  auto& s = client("127.0.0.1", 1);
  s.send_to(asio::buffer(kUntagged), block->video.socket->local_endpoint());
  ASSERT_TRUE(test_support::eventually([&] { return cell->get() == s.local_endpoint(); }));
  // Nothing came back to the client: the listener only ever answers nobody.
  EXPECT_EQ(s.available(), 0u);
}

}  // namespace
}  // namespace gamestream_host
