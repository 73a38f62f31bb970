// The control port's GameStream host in a network namespace of the test's own: a start serves
// TLS on 47989 with the fingerprint its status reports, a second start keeps the host, the stop
// frees the four ports; a failed identity ends in "GameStream listener startup failed"; a host
// that never becomes ready times out after 15 s on the paused clock, its task aborted 2 s later;
// with fakes, a stale host replaced without waiting out the 2 s and a new host adopting the
// WebRTC capture that runs.

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <future>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "base/clock.h"
#include "capture_frames/encoded_frame.h"
#include "gamestream_host/capabilities.h"
#include "gamestream_host/capture_registry.h"
#include "gamestream_host/control_port.h"
#include "gamestream_host/host_state.h"
#include "gamestream_host/launch.h"
#include "gamestream_host/revocation.h"
#include "base/base64.h"
#include "base/hex.h"
#include "messages/json.h"
#include "test_support/child_process.h"
#include "gamestream_host/tls_identity.h"
#include "logging/setup.h"
#include "platform/net/outbound.h"
#include "ports_support.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "test_support/eventually.h"
#include "test_support/lines.h"
#include "test_support/scoped_env.h"
#include "built_paths.h"

namespace gamestream_host {
using test_support::count_with;

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// The DER fingerprint the TLS handshake on `port` presents, and the reply to one request.
std::pair<std::string, std::string> fetch(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  ssl::context tls(ssl::context::tls_client);
  ssl::stream<tcp::socket> s(io, tls);
  s.set_verify_mode(ssl::verify_none);
  s.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  s.handshake(ssl::stream_base::client);
  X509* cert = SSL_get1_peer_certificate(s.native_handle());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string print = der_sha256_hex(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  X509_free(cert);
  asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\n\r\n"));
  std::string reply;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return {print, reply};
}

struct HostStart : ::testing::Test {
  testing::Netns ns{"vgsh"};
  test_support::ScopedEnv stun1{platform::net::kStunHost1Env, "stun-one.invalid"};
  test_support::ScopedEnv stun2{platform::net::kStunHost2Env, "stun-two.invalid"};

  void SetUp() override {
    if (!ns.failure().empty()) GTEST_SKIP() << ns.failure();
  }
  static ControlPortHost::Seams seams() {
    ControlPortHost::Seams s;
    s.codec_probe = [] { return std::vector{gpu_pipeline::VideoCodec::H264, gpu_pipeline::VideoCodec::AV1}; };
    return s;
  }
  // Media that lasts as long as the host, so sessions stay as launched.
  static ControlPortHost::Seams lasting_media() {
    auto s = seams();
    s.prepare = [](GameStreamHost& h) {
      h.control->session_media = [](MediaContext ctx, GameStreamSession) -> runtime::Task<base::Status> {
        while (ctx.running->load()) co_await runtime::sleep(20ms);
        co_return base::ok();
      };
    };
    return s;
  }
};

TEST_F(HostStart, AStartServesTlsASecondKeepsItAndTheStopFreesThePorts) {
  logging::ScopedCapture logs("velmora_host::gamestream_host=info,off");
  ns.run([&] {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    ControlPortHost control(seams());
    auto started = rt.block_on(control.start(std::string("Desk")));
    ASSERT_TRUE(started) << started.error();
    auto status = rt.block_on(control.status());
    ASSERT_TRUE(status && status->certificate_sha256);
    EXPECT_TRUE(status->running);
    EXPECT_EQ(status->local_ip, *started);
    auto host = current_host();
    ASSERT_TRUE(host && host->control);
    EXPECT_EQ(host->control->config.server_name, "Desk");
    EXPECT_EQ(host->control->config.unique_id.size(), 16u);
    EXPECT_EQ(host->control->config.unique_id[12], '4');

    auto [print, reply] = fetch(47989, "/pair");
    EXPECT_EQ(print, *status->certificate_sha256);
    EXPECT_EQ(reply, legacy_pair_response());

    auto again = rt.block_on(control.start(std::string("Other")));
    ASSERT_TRUE(again);
    EXPECT_EQ(current_host(), host);
    EXPECT_EQ(rt.block_on(control.status())->certificate_sha256, status->certificate_sha256);
    host.reset();

    rt.block_on(control.stop());
    EXPECT_FALSE(current_host());
    EXPECT_FALSE(rt.block_on(control.status()));
    EXPECT_FALSE(control.running());
    // The four ports bind again at once.
    asio::io_context io;
    tcp::acceptor t(io, tcp::endpoint(tcp::v4(), 47989), /*reuse_address=*/true);
    udp::socket v(io, udp::endpoint(udp::v4(), 47998));
    udp::socket c(io, udp::endpoint(udp::v4(), 47999));
    udp::socket a(io, udp::endpoint(udp::v4(), 48000));
  });
  const auto lines = logs.short_lines();
  EXPECT_EQ(count_with(lines, "Frozen GameStream encoder capabilities for this host: [H264, AV1]"), 1u);
  EXPECT_EQ(count_with(lines, "Pinned TLS NVHTTP server listening on port 47989"), 1u);
  EXPECT_EQ(count_with(lines, "GameStream host ready at "), 1u);
  EXPECT_EQ(count_with(lines, "GameStream host stopping..."), 1u);
}

// The text of <tag>...</tag> in a reply.
std::string element(const std::string& reply, const std::string& tag) {
  const auto open = reply.find("<" + tag + ">");
  const auto close = reply.find("</" + tag + ">");
  if (open == std::string::npos || close == std::string::npos) return {};
  return reply.substr(open + tag.size() + 2, close - open - tag.size() - 2);
}

TEST_F(HostStart, ALaunchSpendsItsRightDrawsThreeKeysAndKeepsFourClients) {
  logging::ScopedCapture logs("velmora_host::gamestream_host=info,off");
  ns.run([&] {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    ControlPortHost control(lasting_media());
    ASSERT_TRUE(rt.block_on(control.start(std::string("Desk"))));
    auto launch = [&](const std::string& client, const std::string& extra) {
      auto [outcome, right] = rt.block_on(control.authorize_client(client, std::string("host-1")));
      EXPECT_EQ(outcome, AuthorizeOutcome::Issued);
      const std::string q = "/launch?uniqueid=" + client + "&hostid=host-1&launch_token=" + right.launch_token + extra;
      return std::pair(fetch(47989, q).second, q);
    };
    auto [reply, query] = launch("client-a", "&mode=1280x720x30&bitrate=8000&fec=1&fecmb=1&qualityprotocol=2");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    std::vector<std::string> keys{element(reply, "sessionkey"), element(reply, "audiokey"), element(reply, "iv")};
    for (const auto& k : keys) {
      auto raw = base::base64_decode(k);
      ASSERT_TRUE(raw) << k;
      EXPECT_EQ(raw->size(), 16u);
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    EXPECT_NE(keys[0], keys[2]);
    {
      // The control port answers the session's ControlHello, tagged by the probe under the
      // launch's key and IV.
      auto key = base::base64_decode(keys[0]);
      auto iv = base::base64_decode(keys[2]);
      test_support::ChildProcess probe({"/usr/bin/python3", VELMORA_CONTROL_PROBE, "--session-key",
                                        base::hex_lower(*key), "--iv", base::hex_lower(*iv)});
      auto read = [&] {
        auto line = probe.read_line();
        if (!line) return messages::Value{};
        auto v = messages::parse_json_value(*line);
        return v ? *v : messages::Value{};
      };
      EXPECT_NE(read().find("port"), nullptr);
      probe.write_line(R"({"op":"send","port":47999,"type":0,"seq":1000,"payload":""})");
      (void)read();
      probe.write_line(R"({"op":"recv","timeout":10})");
      auto ack = read();
      const auto* verified = ack.find("verified");
      EXPECT_TRUE(verified != nullptr && verified->is_bool() && verified->as_bool());
      const auto* seq = ack.find("seq");
      EXPECT_TRUE(seq != nullptr && seq->is_u64() && seq->as_u64() == 1000u);
    }
    EXPECT_EQ(element(reply, "codec"), "h264");
    EXPECT_EQ(element(reply, "width") + "x" + element(reply, "height") + "@" + element(reply, "fps"), "1280x720@30");
    EXPECT_EQ(element(reply, "qualityprotocol"), "2");
    EXPECT_EQ(element(reply, "sessionUrl").find("rtsp://"), 0u);
    // The right is spent.
    EXPECT_TRUE(fetch(47989, query).second.starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    // The client resumes from its address.
    EXPECT_EQ(fetch(47989, "/resume?uniqueid=client-a").second, xml_response(200, resume_body(true)));
    // With a quality-2 session running, protocol 1 is refused.
    EXPECT_EQ(element(launch("client-b", "").first, "error"),
              "Active adaptive GameStream requires quality protocol v2");
    // Three more clients fit; a fifth is refused.
    for (const char* c : {"client-b", "client-c", "client-d"}) {
      EXPECT_TRUE(launch(c, "&qualityprotocol=2").first.starts_with("HTTP/1.1 200 OK\r\n")) << c;
    }
    auto [refused, refused_query] = launch("client-e", "&qualityprotocol=2");
    EXPECT_EQ(element(refused, "error"), "Session limit reached");
    // A relaunch replaces the client's session.
    EXPECT_TRUE(launch("client-a", "&qualityprotocol=2").first.starts_with("HTTP/1.1 200 OK\r\n"));
    auto host = current_host();
    const auto count = rt.block_on([](std::shared_ptr<GameStreamHost> h) -> runtime::Task<std::size_t> {
      auto t = co_await h->media->sessions->lock();
      co_return t->size();
    }(host));
    EXPECT_EQ(count, 4u);
    host.reset();
    rt.block_on(control.stop());
  });
  EXPECT_EQ(count_with(logs.short_lines(), "started with effective shared quality"), 5u);
}

// A host that holds no port block: the launch opens the session's private sockets at the fixed
// ports 47998 and 48000, stores the launch's fixed stream values, and a second launch, whose
// ports are taken, is refused with the initialisation failure.
TEST_F(HostStart, WithoutAPortBlockALaunchOpensPrivateSocketsAtTheFixedPorts) {
  logging::ScopedCapture logs("velmora_host::gamestream_host=info,off");
  ns.run([&] {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    auto host = create_host(HostOptions{std::string("Desk"), {}});
    {
      std::lock_guard l(host->control->config.codecs->mu);
      host->control->config.codecs->codecs = {static_cast<std::uint8_t>(gpu_pipeline::VideoCodec::H264)};
    }
    host->ready->store(true);  // serving, but with no port block of its own
    const CapabilityState& caps = host->control->capabilities;
    ASSERT_TRUE(rt.block_on(set_signaling_host_id(caps, "host-1")));
    auto launch = [&](const std::string& client) {
      auto right = rt.block_on(authorize_client(caps, client));
      EXPECT_TRUE(right);
      Query q{{"uniqueid", client},
              {"hostid", "host-1"},
              {"launch_token", right ? right->launch_token : ""},
              {"mode", "1280x720x30"}};
      return rt.block_on(handle_launch(SocketAddress(asio::ip::make_address("127.0.0.1"), 5555), q, host));
    };
    const std::string reply = launch("client-a");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    const std::uint32_t id = static_cast<std::uint32_t>(std::stoul(element(reply, "gamesession")));

    struct Seen {
      std::uint16_t packet_size, launch_u16;
      std::uint8_t first, second, parity;
      std::uint16_t video_port, audio_port, audio_part_video_port;
      bool cells;
    };
    const Seen seen = rt.block_on([](std::shared_ptr<GameStreamHost> h, std::uint32_t id) -> runtime::Task<Seen> {
      Seen out{};
      {
        auto table = co_await h->media->sessions->lock();
        const GameStreamSession& s = table->at(id);
        out.packet_size = s.packet_size;
        out.launch_u16 = s.launch_u16;
        out.first = s.launch_u8_first;
        out.second = s.launch_u8_second;
        out.parity = s.fec_parity_percent;
      }
      std::shared_ptr<SessionOutputs> outputs;
      {
        auto table = co_await h->media->outputs->lock();
        outputs = table->at(id);
      }
      auto video = co_await outputs->video.lock();
      auto audio = co_await outputs->audio.lock();
      out.video_port = video->output.video_socket->local_endpoint().port();
      out.audio_port = video->output.audio_socket->local_endpoint().port();
      out.audio_part_video_port = audio->output.video_socket->local_endpoint().port();
      out.cells = video->output.video_peer || video->output.audio_peer;
      co_return out;
    }(host, id));
    EXPECT_EQ(seen.packet_size, 1200);
    EXPECT_EQ(seen.first, 2);
    EXPECT_EQ(seen.parity, 20);
    EXPECT_EQ(seen.second, 2);
    EXPECT_EQ(seen.launch_u16, 0);
    EXPECT_EQ(seen.video_port, 47998);
    EXPECT_EQ(seen.audio_port, 48000);
    EXPECT_EQ(seen.audio_part_video_port, 47998);  // the audio part shares the sockets
    EXPECT_FALSE(seen.cells);

    EXPECT_EQ(element(launch("client-b"), "error"), "Media output initialization failed");
    host.reset();
  });
  const auto lines = logs.short_lines();
  EXPECT_EQ(count_with(lines,
                       "Failed to initialize GameStream output: Failed to bind GameStream video socket on "
                       "0.0.0.0:47998: "),
            1u);
  EXPECT_EQ(count_with(lines, "started with effective shared quality"), 1u);
}

// A launch that holds the launch lock with its right not yet spent (kept there by the session
// table's lock) when every session is ended: the shutdown waits for it, then ends the session
// it registered, so none is left and the right is spent.
TEST_F(HostStart, ALaunchHeldBeforeSpendingItsRightDuringTheShutdownLeavesNoSession) {
  logging::ScopedCapture logs("velmora_host::gamestream_host=warn,off");
  ns.run([&] {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    ControlPortHost control(lasting_media());
    ASSERT_TRUE(rt.block_on(control.start(std::string("Desk"))));
    auto host = current_host();
    ASSERT_TRUE(host);
    auto [outcome, right] = rt.block_on(control.authorize_client("client-a", std::string("host-1")));
    ASSERT_EQ(outcome, AuthorizeOutcome::Issued);
    const std::string query = "/launch?uniqueid=client-a&hostid=host-1&launch_token=" + right.launch_token +
                              "&mode=1280x720x30&qualityprotocol=2";

    auto table = rt.block_on(host->media->sessions->lock());
    auto launched = std::async(std::launch::async, [&] { return fetch(47989, query).second; });
    ASSERT_TRUE(test_support::eventually([&] { return !host->control->config.launch_lock->try_lock(); }, 10s));
    auto ending = rt.spawn(shutdown_sessions(host));
    runtime::testing::settle(rt);
    EXPECT_FALSE(ending.is_finished()) << "the shutdown waits for the launch";
    table.release();

    const std::string reply = launched.get();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    ASSERT_TRUE(test_support::eventually([&] { return ending.is_finished(); }, 10s));
    const auto left = rt.block_on([](std::shared_ptr<GameStreamHost> h) -> runtime::Task<std::size_t> {
      auto t = co_await h->media->sessions->lock();
      co_return t->size();
    }(host));
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(fetch(47989, query).second.starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    host.reset();
    rt.block_on(control.stop());
  });
}

TEST(LaunchParameters, ModesCodecsAndAddressesParseAsWritten) {
  struct Case {
    std::string mode;
    std::uint32_t w, h, fps;
  };
  for (const auto& c : std::vector<Case>{{"1280x720", 1280, 720, 60},
                                         {"x", 1920, 1080, 60},
                                         {"3840x2160x120x9", 3840, 2160, 120},
                                         {"+1280x+720x+30", 1280, 720, 30},
                                         {"1920X1080x60", 1920, 60, 60}}) {
    bool refused = false;
    auto r = parse_launch_request({{"mode", c.mode}}, true, refused);
    EXPECT_EQ(std::tuple(r.width, r.height, r.fps), std::tuple(c.w, c.h, c.fps)) << c.mode;
  }
  bool refused = false;
  EXPECT_EQ(parse_launch_request({{"bitrate", "abc"}}, true, refused).bitrate_kbps, 20000u);
  EXPECT_EQ(parse_launch_request({{"bitrate", "4294967296"}}, true, refused).bitrate_kbps, 20000u);
  EXPECT_EQ(parse_codec_value(" HEVC "), gpu_pipeline::VideoCodec::H265);
  EXPECT_EQ(parse_codec_value("0x200"), gpu_pipeline::VideoCodec::AV1);
  for (const char* bad : {"H.264", "", "   "}) EXPECT_FALSE(parse_codec_value(bad)) << bad;
  auto r = parse_launch_request({{"fec", "1 "}, {"fecmb", "1"}, {"qualityprotocol", "2"}}, false, refused);
  EXPECT_TRUE(r.fec && r.fec_multi_block);
  EXPECT_FALSE(r.wants_quality_v2);  // not eligible
  EXPECT_FALSE(parse_launch_request({{"fec", "true"}}, true, refused).fec);
  EXPECT_FALSE(parse_launch_request({{"fecmb", "1"}}, true, refused).fec_multi_block);
  for (const char* a :
       {"10.1.2.3", "172.31.0.1", "192.168.1.1", "169.254.1.1", "127.0.0.1", "0.0.0.0", "255.255.255.255", "224.0.0.1",
        "192.0.2.1", "198.51.100.1", "203.0.113.1", "::", "::1", "fe80::1", "fd00::1", "ff02::1"}) {
    EXPECT_FALSE(is_publicly_routable(SocketAddress(asio::ip::make_address(a), 1))) << a;
  }
  for (const char* a : {"172.32.0.1", "100.64.0.1", "11.0.0.1", "2001:db8::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(is_publicly_routable(SocketAddress(asio::ip::make_address(a), 1))) << a;
  }
}

TEST_F(HostStart, AFailedIdentityEndsInListenerStartupFailed) {
  logging::ScopedCapture logs("velmora_host::gamestream_host=info,off");
  ns.run([&] {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    auto s = seams();
    s.make_identity = []() -> base::Result<std::shared_ptr<const TlsIdentity>> { return base::Err("no entropy"); };
    ControlPortHost control(s);
    auto started = rt.block_on(control.start(std::nullopt));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "GameStream listener startup failed");
    EXPECT_FALSE(current_host());
    EXPECT_FALSE(rt.block_on(control.host()));
  });
  const auto lines = logs.short_lines();
  EXPECT_EQ(
      count_with(
          lines,
          "ERROR velmora_host::gamestream_host: Failed to generate ephemeral GameStream TLS identity: no entropy"),
      1u);
  EXPECT_EQ(
      count_with(
          lines,
          "ERROR velmora_host::gamestream_host: GameStream host error: GameStream TLS identity generation failed"),
      1u);
}

TEST(HostStartPaused, AHostThatNeverServesTimesOutAndItsTaskIsAborted) {
  base::PausedClock clock;
  logging::ScopedCapture logs("velmora_host::gamestream_host=info,off");
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  ControlPortHost::Seams s;
  s.make_identity = [] { return make_tls_identity(); };
  // A start that ignores its stop.
  s.run_host = [](std::shared_ptr<GameStreamHost> h) -> runtime::Task<base::Status> {
    h->running->store(true);
    for (;;) co_await runtime::sleep(1h);
  };
  ControlPortHost control(s);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::optional<std::string>>();
  auto task = rt.spawn([](ControlPortHost& c, auto done, auto result) -> runtime::Task<void> {
    auto r = co_await c.start(std::nullopt);
    *result = r ? std::string("ok") : std::string(r.error());
    done->store(true);
  }(control, done, result));
  ASSERT_TRUE(test_support::eventually([&] { return current_host() != nullptr; }));
  runtime::testing::settle(rt);
  // The signaling server's id reaches only a ready host.
  rt.block_on(control.signaling_host_id("early"));
  EXPECT_EQ(rt.block_on(signaling_host_id(current_host()->control->capabilities)), std::nullopt);
  runtime::testing::advance(rt, 14900ms);
  EXPECT_FALSE(done->load());
  runtime::testing::advance(rt, 100ms);
  runtime::testing::advance(rt, 2s);
  ASSERT_TRUE(test_support::eventually([&] { return done->load(); }));
  EXPECT_EQ(*result, "Timed out waiting for GameStream listeners");
  EXPECT_FALSE(current_host());
  EXPECT_FALSE(rt.block_on(control.host()));
  EXPECT_FALSE(control.running());
  EXPECT_EQ(count_with(logs.short_lines(),
                       "WARN velmora_host::gamestream_host: GameStream task did not terminate in 2s; aborting it"),
            1u);
}

// A fake hosting task: ready at once, serving until its stop.
runtime::Task<base::Status> serve_until_stopped(std::shared_ptr<GameStreamHost> h) {
  h->running->store(true);
  h->ready->store(true);
  while (h->running->load()) co_await runtime::sleep(10ms);
  co_return base::ok();
}

// Runs `op` on the paused clock, advancing it 10 ms at a time until it is done; the time it took.
std::chrono::milliseconds drive(runtime::Runtime& rt, std::function<runtime::Task<void>()> op) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = rt.spawn([](std::function<runtime::Task<void>()> op, auto done) -> runtime::Task<void> {
    co_await op();
    done->store(true);
  }(std::move(op), done));
  std::chrono::milliseconds waited{0};
  runtime::testing::settle(rt);
  while (!done->load() && waited < 20s) {
    runtime::testing::advance(rt, 10ms);
    waited += 10ms;
  }
  (void)rt.block_on(task.join());
  return waited;
}

std::chrono::milliseconds timed_start(runtime::Runtime& rt, ControlPortHost& control, std::string& result) {
  return drive(rt, [&]() -> runtime::Task<void> {
    auto r = co_await control.start(std::nullopt);
    result = r ? std::string("ok") : std::string(r.error());
  });
}

void stop_driven(runtime::Runtime& rt, ControlPortHost& control) {
  drive(rt, [&]() -> runtime::Task<void> { co_await control.stop(); });
}

// A control port whose hosting tasks serve at once, on the paused clock.
struct FakeServing : ::testing::Test {
  base::PausedClock clock;
  logging::ScopedCapture logs{"velmora_host::gamestream_host=info,off"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  ControlPortHost control{seams()};
  std::string result;

  static ControlPortHost::Seams seams() {
    ControlPortHost::Seams s;
    s.make_identity = [] { return make_tls_identity(); };
    s.run_host = serve_until_stopped;
    return s;
  }
};

TEST_F(FakeServing, AStaleHostIsReplacedWithoutWaitingForItsTask) {
  timed_start(rt, control, result);
  ASSERT_EQ(result, "ok");
  auto first = rt.block_on(control.host());
  ASSERT_TRUE(first);
  rt.block_on(control.signaling_host_id("host-1"));
  EXPECT_EQ(rt.block_on(signaling_host_id(first->control->capabilities)), std::optional<std::string>("host-1"));
  // The host stops serving but its task still runs: the next start replaces it.
  first->ready->store(false);
  const auto waited = timed_start(rt, control, result);
  EXPECT_EQ(result, "ok");
  EXPECT_LT(waited, 200ms) << "the old task ends on its stop; nothing waits out the 2 s";
  auto second = rt.block_on(control.host());
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(current_host(), second);
  EXPECT_NE(second->tls_identity->certificate_sha256, first->tls_identity->certificate_sha256);
  EXPECT_FALSE(first->running->load());
  EXPECT_EQ(count_with(logs.short_lines(), "did not terminate in 2s"), 0u);
  stop_driven(rt, control);
}

// The checked start, as StartGameStream and the WebRTC starts use it: a serving host is kept but
// its sessions end, and the same local address comes back.
TEST_F(FakeServing, ACheckedStartKeepsTheServingHostAndEndsItsSessions) {
  std::string local;
  auto checked = [&]() -> runtime::Task<void> {
    auto r = co_await control.start_checked(std::nullopt);
    result = r ? std::string("ok") : std::string(r.error());
    local = r && *r ? **r : std::string("none");
  };
  drive(rt, checked);
  ASSERT_EQ(result, "ok");
  auto host = rt.block_on(control.host());
  ASSERT_TRUE(host);
  {
    auto status = rt.block_on(host->control->published->lock());
    status->local_address = "192.0.2.44";
  }
  {
    auto sessions = rt.block_on(host->media->sessions->lock());
    GameStreamSession s;
    s.session_id = 7;
    s.client_id = "c1";
    (*sessions)[7] = std::move(s);
  }
  drive(rt, checked);
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(local, "192.0.2.44");
  EXPECT_EQ(rt.block_on(control.host()), host);
  EXPECT_TRUE(rt.block_on(host->media->sessions->lock())->empty());
  EXPECT_TRUE(host->ready->load()) << "the host goes on serving";
  stop_driven(rt, control);
}

// A host that ends right after it became ready: its task has emptied the slot by the time the
// start looks again.
TEST(HostStartChecked, AHostGoneRightAfterItsStartIsReported) {
  base::PausedClock clock;
  logging::ScopedCapture logs{"velmora_host::gamestream_host=info,off"};
  // One thread: the hosting task runs whole while the start waits, never beside its checks.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  ControlPortHost::Seams s;
  s.make_identity = [] { return make_tls_identity(); };
  s.run_host = [](std::shared_ptr<GameStreamHost> h) -> runtime::Task<base::Status> {
    h->ready->store(true);
    co_return base::ok();
  };
  ControlPortHost control(s);
  std::string result;
  drive(rt, [&]() -> runtime::Task<void> {
    auto r = co_await control.start_checked(std::nullopt);
    result = r ? std::string("ok") : std::string(r.error());
  });
  EXPECT_EQ(result, "GameStream host disappeared during startup");
  EXPECT_FALSE(rt.block_on(control.host()));
  EXPECT_FALSE(control.running());
  EXPECT_FALSE(current_host());
  stop_driven(rt, control);
}

TEST_F(FakeServing, ANewHostAdoptsTheRunningWebRtcCapture) {
  // The worker's capture runs for WebRTC, with exact-size control, before any GameStream host.
  ASSERT_FALSE(claim_owner());
  auto u32 = [] { return std::make_shared<std::atomic<std::uint32_t>>(0); };
  auto sender = std::make_shared<input_sender::SharedInputSender>(
      input_sender::InputSender::new_pipe_exact(u32(), u32(), u32(), u32(), "/nonexistent/velmora-input"));
  auto keyframe = std::make_shared<std::atomic<bool>>(false);
  auto registration = register_shared_capture(0, keyframe, sender, true);
  ASSERT_TRUE(registration);
  publish_capture_state(true);

  timed_start(rt, control, result);
  ASSERT_EQ(result, "ok");
  auto host = rt.block_on(control.host());
  ASSERT_TRUE(host);
  std::optional<CaptureGeneration> adopted;
  {
    std::lock_guard l(host->media->registry->mu);
    adopted = host->media->registry->current;
  }
  ASSERT_TRUE(adopted) << "the host holds the WebRTC capture's generation";
  EXPECT_EQ(adopted->process_generation, registration->process_generation);
  EXPECT_EQ(adopted->force_keyframe, keyframe);
  EXPECT_EQ(host->media->owner->load(), kOwnerExact);
  EXPECT_TRUE(host->media->host_loop_attached.load());
  // Its frames reach the host's sessions under the host's generation.
  auto rx = host->media->video.subscribe();
  publish_shared_video(*registration, std::make_shared<capture_receiver::EncodedFrame>());
  auto item = rx.try_recv();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item.value->generation, adopted->host_generation);
  stop_driven(rt, control);
  registration.reset();
  release_owner();
}

}  // namespace
}  // namespace gamestream_host
