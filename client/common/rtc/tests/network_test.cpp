// Network settings (address filter, one-port range, 1:1 NAT) and the release of closed
// connections.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>

#include "rtc/peer_connection.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "test_util.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::vector<std::string> tokens(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

TEST(Network, OnePortAndAnAddressFilterGiveTheHostCandidateAndTheAnnouncedReflexiveOne) {
  const std::uint16_t port = free_udp_port();
  const auto local = IpAddress::v4(127, 0, 0, 1);
  MediaEngine engine;
  ASSERT_TRUE(engine.register_default_codecs().ok());
  SettingEngine settings;
  settings.set_ip_filter([local](const IpAddress& a) { return a.is_v4() && a == local; });
  settings.set_ephemeral_udp_port_range(port, port);
  settings.set_nat_1to1_ips({"203.0.113.7"}, CandidateType::ServerReflexive);
  Api pinned(std::move(engine), {}, std::move(settings));

  ThreadExecutor ex_a, ex_b;
  auto a = pinned.new_peer_connection({}, ex_a.executor()).value();
  SettingEngine loopback_only;
  loopback_only.set_ip_filter([local](const IpAddress& a) { return a == local; });
  MediaEngine engine_b;
  ASSERT_TRUE(engine_b.register_default_codecs().ok());
  auto b = Api(std::move(engine_b), {}, std::move(loopback_only)).new_peer_connection({}, ex_b.executor()).value();
  // Media and data on one transport: every section shares the single port.
  auto track = std::make_shared<TrackLocalStaticSample>(
      RtpCodecCapability{kMimeTypeOpus, 48000, 2, "minptime=10;useinbandfec=0", {}}, "audio", "system-audio");
  ASSERT_TRUE(a->add_track(track).ok());
  auto ch = a->create_data_channel("file").value();

  test::Waiter w;
  std::mutex m;
  std::vector<IceCandidateInit> gathered;
  bool complete = false;
  a->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
    std::lock_guard lk(m);
    if (c) {
      gathered.push_back(*c);
      b->add_ice_candidate(*c, [](base::Status s) { EXPECT_TRUE(s.ok()) << s.error(); });
    } else {
      complete = true;
    }
    w.notify();
  });
  std::atomic<bool> open{false};
  ch->on_open([&] {
    open = true;
    w.notify();
  });
  std::vector<IceCandidateInit> from_b;
  bool a_has_answer = false;
  b->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
    std::lock_guard lk(m);
    if (!c) return;
    if (a_has_answer) {
      a->add_ice_candidate(*c, [](base::Status s) { EXPECT_TRUE(s.ok()) << s.error(); });
    } else {
      from_b.push_back(*c);
    }
  });

  auto offer = test::create_offer(*a);
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(test::set_remote(*b, *offer).ok());  // before a gathers, so b takes every candidate
  ASSERT_TRUE(test::set_local(*a, *offer).ok());
  auto answer = test::create_answer(*b);
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(test::set_local(*b, *answer).ok());
  ASSERT_TRUE(test::set_remote(*a, *answer).ok());
  {
    std::lock_guard lk(m);
    a_has_answer = true;
    for (auto& c : from_b) a->add_ice_candidate(c, [](base::Status s) { EXPECT_TRUE(s.ok()) << s.error(); });
  }
  ASSERT_TRUE(w.wait(
      [&] {
        std::lock_guard lk(m);
        return complete;
      },
      15s))
      << "gathering did not complete";

  std::lock_guard lk(m);
  ASSERT_EQ(gathered.size(), 2u);
  auto host = tokens(gathered[0].candidate), srflx = tokens(gathered[1].candidate);
  ASSERT_GE(host.size(), 8u);
  ASSERT_GE(srflx.size(), 12u);
  EXPECT_EQ(host[4], "127.0.0.1");
  EXPECT_EQ(host[5], std::to_string(port));
  EXPECT_EQ(host[7], "host");
  EXPECT_EQ(srflx[4], "203.0.113.7");
  EXPECT_EQ(srflx[5], std::to_string(port));
  EXPECT_EQ(srflx[7], "srflx");
  EXPECT_EQ(srflx[9], "127.0.0.1");
  EXPECT_EQ(srflx[11], std::to_string(port));
  EXPECT_NE(host[0], srflx[0]) << "distinct foundations";
  EXPECT_EQ(gathered[0].sdp_mid, gathered[1].sdp_mid);
  // The announced candidate is part of the local description too.
  auto desc = a->local_description();
  ASSERT_TRUE(desc);
  EXPECT_NE(desc->sdp.find("203.0.113.7 " + std::to_string(port) + " typ srflx"), std::string::npos) << desc->sdp;
  m.unlock();
  EXPECT_TRUE(w.wait([&] { return open.load(); }, 15s)) << "no connection over the pinned port";
  // A pair between host candidates names the peer's own address.
  auto report = test::stats(*b);
  EXPECT_EQ(report.selected_remote_type(), "host");
  EXPECT_EQ(report.selected_peer_address(), "127.0.0.1");
  m.lock();
  a->close();
  b->close();
}

TEST(Network, AFilterThatRefusesEveryAddressGathersNothing) {
  SettingEngine settings;
  settings.set_ip_filter([](const IpAddress&) { return false; });
  MediaEngine engine;
  ASSERT_TRUE(engine.register_default_codecs().ok());
  Api api(std::move(engine), {}, std::move(settings));
  ThreadExecutor ex;
  auto pc = api.new_peer_connection({}, ex.executor()).value();
  ASSERT_TRUE(pc->create_data_channel("x").ok());
  test::Waiter w;
  std::atomic<int> candidates{0};
  std::atomic<bool> complete{false};
  pc->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
    if (c) {
      ++candidates;
      ADD_FAILURE() << c->candidate;
    } else {
      complete = true;
    }
    w.notify();
  });
  auto offer = test::create_offer(*pc);
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(test::set_local(*pc, *offer).ok());
  w.wait([&] { return complete.load(); }, 3s);
  EXPECT_EQ(candidates.load(), 0);
}

// coturn on loopback with one long-term credential, for as long as the object lives.
// Whether a STUN server answers a binding request on 127.0.0.1:port within a moment.
bool stun_answers(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  timeval wait{0, 200'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  unsigned char answer[512];
  bool up = recv(fd, answer, sizeof answer, 0) >= 20 && answer[0] == 0x01 && answer[1] == 0x01;
  close(fd);
  return up;
}

// coturn on a free loopback UDP port. A port the kernel called free can be taken again before
// coturn binds it (or its neighbour, which coturn also takes), so an instance that never answers
// is replaced by one on another port.
class TurnServer {
 public:
  TurnServer() {
    for (int attempt = 0; attempt < 4 && !ready_; ++attempt) {
      port_ = free_udp_port();
      turn_ = std::make_unique<test_support::ChildProcess>(
          std::vector<std::string>{
              "/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
              "--listening-port=" + std::to_string(port_), "--min-port=" + std::to_string(40000 + port_ % 10000),
              "--max-port=" + std::to_string(40100 + port_ % 10000), "--lt-cred-mech", "--user=velmora:s3cr3t",
              "--realm=velmora.test", "--no-tls", "--no-dtls", "--no-tcp", "--allow-loopback-peers", "--no-cli",
              "--pidfile=" + (dir_.path / "turn.pid").string()},
          test_support::ChildOptions{.pipe_stdin = false, .pipe_stdout = false, .quiet_stdout = true});
      ready_ = turn_->started() && test_support::eventually([&] { return stun_answers(port_); }, 5s, 20ms);
    }
  }
  bool ready() const { return ready_; }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

 private:
  std::uint16_t port_ = 0;
  test_support::TempDir dir_{"velmora-rtc-turn"};
  std::unique_ptr<test_support::ChildProcess> turn_;
  bool ready_ = false;
};

struct RelayRun {
  int relay_candidates = 0, other_candidates = 0;
  bool open = false;
  // What the offering side's stats say of its selected pair once open.
  std::optional<std::string> selected_type, selected_address, peer_address;
};

RelayRun run_relayed(const TurnServer& turn, const std::string& password) {
  Configuration config;
  config.ice_servers = {IceServer{{turn.url()}, "velmora", password}};
  config.ice_transport_policy = IceTransportPolicy::Relay;
  ThreadExecutor ex_a, ex_b;
  // The relay listens on loopback, so the agents allocate from loopback too.
  MediaEngine engine;
  EXPECT_TRUE(engine.register_default_codecs().ok());
  SettingEngine settings;
  settings.set_ip_filter([](const IpAddress& a) { return a.is_v4() && a.is_loopback(); });
  Api api(std::move(engine), {}, std::move(settings));
  auto a = api.new_peer_connection(config, ex_a.executor()).value();
  auto b = api.new_peer_connection(config, ex_b.executor()).value();
  auto ch = a->create_data_channel("clipboard").value();
  test::Waiter w;
  std::mutex m;
  RelayRun run;
  bool a_complete = false, b_ready = false, a_ready = false;
  std::vector<IceCandidateInit> to_a, to_b;
  a->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
    std::lock_guard lk(m);
    if (!c) {
      a_complete = true;
    } else {
      (c->candidate.find(" typ relay") != std::string::npos ? run.relay_candidates : run.other_candidates)++;
      if (b_ready)
        b->add_ice_candidate(*c, [](base::Status) {});
      else
        to_b.push_back(*c);
    }
    w.notify();
  });
  b->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
    std::lock_guard lk(m);
    if (!c) return;
    if (a_ready)
      a->add_ice_candidate(*c, [](base::Status) {});
    else
      to_a.push_back(*c);
  });
  std::atomic<bool> open{false};
  ch->on_open([&] {
    open = true;
    w.notify();
  });
  auto offer = test::create_offer(*a);
  EXPECT_TRUE(test::set_local(*a, *offer).ok());
  EXPECT_TRUE(test::set_remote(*b, *offer).ok());
  {
    std::lock_guard lk(m);
    b_ready = true;
    for (auto& c : to_b) b->add_ice_candidate(c, [](base::Status) {});
  }
  auto answer = test::create_answer(*b);
  EXPECT_TRUE(test::set_local(*b, *answer).ok());
  EXPECT_TRUE(test::set_remote(*a, *answer).ok());
  {
    std::lock_guard lk(m);
    a_ready = true;
    for (auto& c : to_a) a->add_ice_candidate(c, [](base::Status) {});
  }
  w.wait(
      [&] {
        std::lock_guard lk(m);
        return a_complete && (open || password != "s3cr3t");
      },
      15s);
  if (open) {
    auto report = test::stats(*a);
    run.selected_type = report.selected_remote_type();
    run.selected_address = report.selected_remote_address();
    run.peer_address = report.selected_peer_address();
  }
  std::lock_guard lk(m);
  run.open = open;
  return run;
}

TEST(Network, TurnWithCredentialsRelaysAndAWrongPasswordGetsNoRelay) {
  if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  TurnServer turn;
  ASSERT_TRUE(turn.ready());
  auto good = run_relayed(turn, "s3cr3t");
  EXPECT_GE(good.relay_candidates, 1);
  EXPECT_EQ(good.other_candidates, 0) << "relay policy";
  EXPECT_TRUE(good.open) << "no connection through the relay";
  // Found by attack: a host offering only relayed candidates had the viewer's direct file route
  // connect to the TURN server. The pair runs over the relay, and names no peer address.
  EXPECT_EQ(good.selected_type, "relay");
  EXPECT_EQ(good.selected_address, "127.0.0.1");
  EXPECT_EQ(good.peer_address, std::nullopt);
  auto bad = run_relayed(turn, "wrong");
  EXPECT_EQ(bad.relay_candidates, 0);
  EXPECT_FALSE(bad.open);
}

// libnice's type names and the W3C ones; only a host or server-reflexive candidate names the peer.
TEST(Network, OnlyAHostOrServerReflexivePairNamesThePeersAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"host", true},           {"srflx", true},  {"serverreflexive", true}, {"prflx", false},
      {"peerreflexive", false}, {"relay", false}, {"relayed", false},        {"", false},
  };
  for (const auto& [type, named] : cases) {
    StatsReport report;
    Stats pair{.id = "p", .type = "candidate-pair"};
    pair.values = {{"state", std::string("succeeded")}, {"nominated", true}, {"remoteCandidateId", std::string("r")}};
    Stats remote{.id = "r", .type = "remote-candidate"};
    remote.values = {{"address", std::string("192.0.2.9")}, {"candidateType", std::string(type)}};
    report.stats = {pair, remote};
    EXPECT_EQ(report.selected_remote_address(), "192.0.2.9") << type;
    EXPECT_EQ(report.selected_peer_address().has_value(), named) << type;
  }
  // A peer-reflexive pair (the peer's checks came before its candidate) names the peer when the
  // peer announced that address as a host or server-reflexive one, not as a relayed one.
  const std::tuple<const char*, const char*, bool> announced[] = {
      {"192.0.2.9", "host", true},
      {"192.0.2.9", "srflx", true},
      {"192.0.2.9", "relay", false},
      {"192.0.2.10", "host", false},
  };
  for (const auto& [address, type, named] : announced) {
    StatsReport report;
    Stats pair{.id = "p", .type = "candidate-pair"};
    pair.values = {{"state", std::string("succeeded")}, {"nominated", true}, {"remoteCandidateId", std::string("r")}};
    Stats remote{.id = "r", .type = "remote-candidate"};
    remote.values = {{"address", std::string("192.0.2.9")}, {"candidateType", std::string("prflx")}};
    Stats other{.id = "a", .type = "remote-candidate"};
    other.values = {{"address", std::string(address)}, {"candidateType", std::string(type)}};
    report.stats = {pair, remote, other};
    EXPECT_EQ(report.selected_peer_address().has_value(), named) << address << " " << type;
  }
}

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// One full life of a connection: tracks, a channel, an offer that starts gathering, close.
void open_and_close(const Api& api, const Executor& ex) {
  auto pc = api.new_peer_connection({}, ex).value();
  auto video = std::make_shared<TrackLocalStaticSample>(
      RtpCodecCapability{
          kMimeTypeH264, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
      "video", "screen");
  ASSERT_TRUE(pc->add_track(video).ok());
  ASSERT_TRUE(pc->create_data_channel("input-reliable").ok());
  auto offer = test::create_offer(*pc);
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(test::set_local(*pc, *offer).ok());
  std::promise<void> closed;
  auto f = closed.get_future();
  pc->close([&] { closed.set_value(); });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(video->write_sample({}).ok()) << "a closed connection's track refuses samples";
}

TEST(Network, FiftyConnectionsInARowLeaveNoThreadsOrDescriptorsBehind) {
  ThreadExecutor ex;
  Api api = Api::with_defaults();
  for (int i = 0; i < 3; ++i) open_and_close(api, ex.executor());  // process-wide threads start here
  const auto threads = count_entries("/proc/self/task"), fds = count_entries("/proc/self/fd");
  for (int i = 0; i < 50; ++i) open_and_close(api, ex.executor());
  EXPECT_EQ(live_pipeline_count(), 0u);
  // The GStreamer task pool may keep a spare thread or two between runs.
  // Their threads and sockets go a moment after the last close reports, later on a busy machine.
  EXPECT_TRUE(test_support::eventually([&] { return count_entries("/proc/self/task") <= threads + 2; }, 10s))
      << count_entries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(test_support::eventually([&] { return count_entries("/proc/self/fd") <= fds; }, 10s))
      << count_entries("/proc/self/fd") << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace rtc
