// The NVHTTP server over real loopback TLS: the identity openssl s_client is shown, the golden
// replies and the ready gate, /cancel's table and status changes, plain HTTP and a handshake cut
// short, one reply for pipelined requests, the 33rd connection and one source's share, the 2 s
// handshake and 10 s request deadlines on the paused clock and the listener's end once its flag
// is cleared.

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/clock.h"
#include "base/hex.h"
#include "gamestream_host/nvhttp_server.h"
#include "gamestream_host/tls_identity.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/lines.h"
#include "built_paths.h"

namespace gamestream_host {
using test_support::count_with;

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

class FakeLaunch : public LaunchPlane {
 public:
  std::atomic<bool> capability{false};
  std::atomic<int> launches{0};
  runtime::Task<std::string> serverinfo_response(Query query, std::uint16_t https_port) override {
    co_return xml_response(200, "serverinfo " + std::to_string(https_port) + " " + query["uniqueid"]);
  }
  runtime::Task<bool> verify_launch_capability(Query) override { co_return capability.load(); }
  runtime::Task<std::string> handle_launch(SocketAddress peer, Query) override {
    ++launches;
    co_return xml_response(200, "launch from " + peer.address().to_string());
  }
};

// A blocking TLS client on the test thread, no chain check.
struct Client {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream{io, tls};

  // `source`: the local address to connect from (one of 127/8), else the system's choice.
  explicit Client(std::uint16_t port, int version = 0, const char* source = nullptr) {
    stream.set_verify_mode(ssl::verify_none);
    if (version) {
      // Level 0 lets this client offer TLS 1.1, so the refusal is the server's.
      SSL_set_security_level(stream.native_handle(), 0);
      SSL_set_min_proto_version(stream.native_handle(), version);
      SSL_set_max_proto_version(stream.native_handle(), version);
    }
    if (source) {
      stream.next_layer().open(tcp::v4());
      stream.next_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    stream.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    stream.handshake(ssl::stream_base::client);
  }
  std::string peer_der_sha256() {
    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out = der_sha256_hex(std::string_view(reinterpret_cast<char*>(der), n));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
  }
  // Sends `request` and reads until the server closes.
  std::string exchange(const std::string& request) {
    asio::write(stream, asio::buffer(request));
    return read_all();
  }
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    asio::read(stream, asio::dynamic_buffer(out), ec);
    return out;
  }
};

// Reads a plain TCP socket until the server closes it.
std::string read_plain(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

struct Server : ::testing::Test {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<const TlsIdentity> identity = *make_tls_identity();
  std::shared_ptr<std::atomic<bool>> accepting = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<ConnectionLimit> limit = std::make_shared<ConnectionLimit>(kNvhttpConnectionLimit);
  std::shared_ptr<FakeLaunch> launch = std::make_shared<FakeLaunch>();
  NvhttpContext ctx = [this] {
    NvhttpContext c;
    c.ready = std::make_shared<std::atomic<bool>>(true);
    c.published = std::make_shared<runtime::AsyncMutex<PublishedStatus>>();
    c.active_client = std::make_shared<ActiveClientSlot>();
    c.media = std::make_shared<HostMedia>();
    c.port_block = std::make_shared<GameStreamPortBlock>();
    c.port_block->tcp_port = 50989;
    c.port_block->peer_registry = std::make_shared<MediaPeerTable>();
    c.launch = launch;
    return c;
  }();
  std::uint16_t port = 0;
  runtime::JoinHandle<void> listener;

  void start() {
    tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    listener =
        rt.spawn(run_nvhttp_tls_server(std::move(acceptor), port, identity->server_config, accepting, limit, ctx));
  }
  ~Server() override {
    listener.abort();
    accepting->store(false);
  }
  void add_session(std::uint32_t id, const std::string& client, SessionState state = SessionState::Active,
                   const char* ip = "127.0.0.1") {
    rt.block_on([](NvhttpContext c, std::uint32_t id, std::string client, SessionState state,
                   std::string ip) -> runtime::Task<void> {
      GameStreamSession s;
      s.session_id = id;
      s.client_id = client;
      s.state = state;
      s.client_address = SocketAddress(asio::ip::make_address(ip), 0);
      auto table = co_await c.media->sessions->lock();
      table->emplace(id, std::move(s));
    }(ctx, id, client, state, ip));
  }
  std::vector<std::uint32_t> session_ids() {
    return rt.block_on([](NvhttpContext c) -> runtime::Task<std::vector<std::uint32_t>> {
      auto table = co_await c.media->sessions->lock();
      std::vector<std::uint32_t> ids;
      for (auto& [id, s] : *table) ids.push_back(id);
      std::sort(ids.begin(), ids.end());
      co_return ids;
    }(ctx));
  }
  std::optional<std::string> active_session() {
    return rt.block_on([](NvhttpContext c) -> runtime::Task<std::optional<std::string>> {
      auto active = co_await c.active_client->lock();
      co_return *active;
    }(ctx));
  }
};

TEST_F(Server, TheIdentityIsWhatOpensslIsShownOverTls12And13) {
  start();
  ASSERT_EQ(identity->certificate_sha256.size(), 64u);
  EXPECT_EQ(identity->certificate_sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const std::string out = test_support::command_output(
        "openssl s_client " + std::string(version) + " -connect 127.0.0.1:" + std::to_string(port) +
        " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 -text -nameopt RFC2253");
    std::string hex;
    const auto at = out.find("Fingerprint=");
    ASSERT_NE(at, std::string::npos) << out;
    for (std::size_t i = at + 12; i < out.size() && out[i] != '\n'; ++i) {
      if (out[i] != ':') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(out[i]))));
    }
    EXPECT_EQ(hex, identity->certificate_sha256);
    EXPECT_NE(out.find("NIST CURVE: P-256"), std::string::npos) << out;
    EXPECT_NE(out.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(out.find("DNS:velmora-gamestream.local"), std::string::npos);
    EXPECT_NE(out.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos);
    EXPECT_NE(out.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos);
    EXPECT_NE(out.find("Subject: CN=" + std::string(kCertificateCommonName)), std::string::npos);
  }
  // What our own client is shown, both versions.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    Client c(port, version);
    EXPECT_EQ(SSL_version(c.stream.native_handle()), version);
    EXPECT_EQ(c.peer_der_sha256(), identity->certificate_sha256);
  }
  // TLS 1.1 is refused.
  EXPECT_THROW(Client(port, TLS1_1_VERSION), boost::system::system_error);
  // Another host, another key and serial.
  auto other = make_tls_identity();
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->certificate_sha256, identity->certificate_sha256);
}

// The probe's pinned HTTPS exchange: its JSON line.
std::string probe_https(std::uint16_t port, const std::string& pin, const std::string& request,
                        const std::string& tls) {
  return test_support::command_output(std::string("python3 ") + VELMORA_CONTROL_PROBE + " https --port " +
                                      std::to_string(port) + " --pin " + pin + " --tls " + tls + " --request-hex " +
                                      base::hex_lower(request));
}

TEST_F(Server, ThePinnedProbeGetsTheRawReplyAndRefusesAnotherPrint) {
  start();
  const std::string request = get("/pair?uniqueid=x");
  for (const char* tls : {"1.2", "1.3"}) {
    SCOPED_TRACE(tls);
    const std::string out = probe_https(port, identity->certificate_sha256, request, tls);
    EXPECT_NE(out.find("\"reply\": \"" + base::hex_lower(legacy_pair_response()) + "\""), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("\"tls\": \"TLSv") + tls + "\""), std::string::npos) << out;
  }
  auto other = make_tls_identity();
  ASSERT_TRUE(other);
  const std::string refused = probe_https(port, (*other)->certificate_sha256, request, "1.3");
  EXPECT_NE(refused.find("certificate pin mismatch"), std::string::npos) << refused;
  EXPECT_NE(refused.find(identity->certificate_sha256), std::string::npos);
}

TEST_F(Server, RepliesFollowTheRoutingTableAndTheReadyGate) {
  start();
  add_session(7, "client-a");
  struct Case {
    std::string target;
    std::string reply;
  };
  const std::vector<Case> ready = {
      {"/pair?uniqueid=x", legacy_pair_response()},
      {"/ServerInfo", not_found_response()},
      {"/%73erverinfo", not_found_response()},
      {"/nothing", not_found_response()},
      {"/serverinfo?uniqueid=u%20v", xml_response(200, "serverinfo 50989 u v")},
      {"/applist?uniqueid=a", xml_response(401, applist_refused_body())},
      {"/launch?x=1", xml_response(200, "launch from 127.0.0.1")},
      {"/resume?uniqueid=client-a", xml_response(200, resume_body(true))},
      {"/resume?uniqueid=client-b", xml_response(401, resume_body(false))},
      {"/resume?uniqueid=bad%20id", xml_response(401, resume_body(false))},
      {"/cancel?uniqueid=client-b", xml_response(401, cancel_body(false))},
  };
  for (const auto& c : ready) {
    SCOPED_TRACE(c.target);
    Client client(port);
    EXPECT_EQ(client.exchange(get(c.target)), c.reply);
  }
  launch->capability = true;
  EXPECT_EQ(Client(port).exchange(get("/applist?uniqueid=a")), xml_response(200, applist_body()));
  // The same id from another address is not the session's client.
  add_session(8, "client-c", SessionState::Active, "10.9.8.7");
  EXPECT_EQ(Client(port).exchange(get("/resume?uniqueid=client-c")), xml_response(401, resume_body(false)));

  ctx.ready->store(false);
  for (const char* target : {"/serverinfo", "/pair", "/nothing", "/launch"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Client(port).exchange(get(target)), xml_response(503, not_ready_body()));
  }
  EXPECT_EQ(launch->launches.load(), 1);
}

TEST_F(Server, CancelRemovesEveryOneOfTheClientsSessionsAndMovesTheActiveClientOn) {
  start();
  add_session(1, "client-a");
  add_session(2, "client-a", SessionState::Terminated);
  add_session(3, "client-c");
  ctx.port_block->peer_registry->insert(1, PeerEntry{});
  ctx.port_block->peer_registry->insert(3, PeerEntry{});
  rt.block_on([](NvhttpContext c) -> runtime::Task<void> {
    auto active = co_await c.active_client->lock();
    *active = "client-a";
  }(ctx));
  logging::ScopedCapture logs("info");
  EXPECT_EQ(Client(port).exchange(get("/cancel?uniqueid=client-a")), xml_response(200, cancel_body(true)));
  EXPECT_EQ(session_ids(), std::vector<std::uint32_t>{3});
  EXPECT_EQ(active_session(), std::optional<std::string>("client-c"));
  EXPECT_FALSE(ctx.port_block->peer_registry->find(1));
  EXPECT_TRUE(ctx.port_block->peer_registry->find(3));
  EXPECT_EQ(count_with(logs.short_lines(), "GameStream session cancelled for client-a"), 1u);
  // The last active client cancelled: nobody is active.
  EXPECT_EQ(Client(port).exchange(get("/cancel?uniqueid=client-c")), xml_response(200, cancel_body(true)));
  EXPECT_TRUE(session_ids().empty());
  EXPECT_EQ(active_session(), std::nullopt);
}

TEST_F(Server, BrokenExchangesGetNoReplyAndOnlyTheFirstOfTwoRequestsIsAnswered) {
  start();
  logging::ScopedCapture logs("debug");
  {
    // Plain HTTP fails the handshake: no HTTP bytes come back.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(s, asio::buffer(get("/serverinfo")));
    EXPECT_EQ(read_plain(s).find("HTTP/"), std::string::npos);
    const std::string from =
        "NVHTTP connection error from 127.0.0.1:" + std::to_string(s.local_endpoint().port()) + ": ";
    ASSERT_TRUE(test_support::eventually([&] { return count_with(logs.short_lines(), from) == 1; }));
  }
  {
    // Closed before the handshake ends: the start of a ClientHello, then the close.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string line = "WARN velmora_host::gamestream_host: NVHTTP connection error from 127.0.0.1:" +
                             std::to_string(s.local_endpoint().port()) + ": tls handshake eof";
    const unsigned char hello_start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    asio::write(s, asio::buffer(hello_start));
    s.close();
    ASSERT_TRUE(test_support::eventually([&] { return count_with(logs.short_lines(), line) == 1; }));
  }
  {
    // A reachability probe (connect, then close with nothing sent) is no connection error.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string from = "127.0.0.1:" + std::to_string(s.local_endpoint().port());
    s.close();
    ASSERT_TRUE(test_support::eventually([&] {
      return count_with(logs.short_lines(),
                        "DEBUG velmora_host::gamestream_host: NVHTTP reachability probe from " + from) == 1;
    }));
    EXPECT_EQ(count_with(logs.short_lines(), "NVHTTP connection error from " + from), 0u);
  }
  {
    // Two requests in one write: one reply, then the close.
    Client c(port);
    EXPECT_EQ(c.exchange(get("/pair") + get("/nothing")), legacy_pair_response());
  }
  {
    // A bad head: the text is logged, nothing is answered.
    Client c(port);
    EXPECT_EQ(c.exchange("POST /pair HTTP/1.1\r\n\r\n"), "");
    ASSERT_TRUE(
        test_support::eventually([&] { return count_with(logs.short_lines(), ": Only GET is supported") == 1; }));
  }
  // Queries (they carry tokens) never reach the log.
  Client(port).exchange(get("/serverinfo?launch_token=SECRETTOKEN"));
  ASSERT_TRUE(test_support::eventually([&] {
    return count_with(logs.short_lines(),
                      "DEBUG velmora_host::gamestream_host: NVHTTP GET /serverinfo from 127.0.0.1:") == 1;
  }));
  EXPECT_EQ(count_with(logs.lines(), "SECRETTOKEN"), 0u);
}

// A plain TCP connection from `source`, an address of the loopback network (127/8: each /24 of it
// is a network of its own for the shares).
tcp::socket connect_from(asio::io_context& io, const char* source, std::uint16_t port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return s;
}

TEST_F(Server, TheThirtyThirdConnectionIsClosedBareAndTheNextIsServedOnceOneEnds) {
  start();
  logging::ScopedCapture logs("warn");
  asio::io_context io;
  std::vector<tcp::socket> idle;
  // Source networks and addresses, each within its share.
  for (int i = 0; i < kNvhttpConnectionLimit; ++i) {
    const std::string source = "127.0." + std::to_string(2 + i / kNvhttpSourceLimit) + "." +
                               std::to_string(2 + i % kNvhttpSourceLimit / kNvhttpAddressLimit);
    idle.push_back(connect_from(io, source.c_str(), port));
  }
  ASSERT_TRUE(test_support::eventually([&] { return limit->available() == 0; }));
  tcp::socket extra = connect_from(io, "127.0.20.2", port);
  EXPECT_EQ(read_plain(extra), "");
  EXPECT_EQ(count_with(logs.short_lines(),
                       "Dropping NVHTTP connection from 127.0.20.2:" + std::to_string(extra.local_endpoint().port()) +
                           ": connection limit reached"),
            1u);
  idle.front().close();
  ASSERT_TRUE(test_support::eventually([&] { return limit->available() == 1; }));
  EXPECT_EQ(Client(port).exchange(get("/pair")), legacy_pair_response());
}

// Found by attack: 32 idle connections from one machine of the LAN kept every client off the
// port, and later 10 addresses of one interface did the same. One network holds 4 slots, however
// many of its addresses connect; the rest are closed at once and another network is served.
TEST_F(Server, ASourceNetworkHoldsOnlyItsShareOfTheSlots) {
  start();
  logging::ScopedCapture logs("warn");
  asio::io_context io;
  std::vector<tcp::socket> idle;
  constexpr int kAddresses = 10;
  for (int i = 0; i < kNvhttpConnectionLimit; ++i) {
    const std::string source = "127.0.1." + std::to_string(2 + i % kAddresses);
    idle.push_back(connect_from(io, source.c_str(), port));
  }
  ASSERT_TRUE(test_support::eventually([&] {
    return count_with(logs.short_lines(), ": source connection limit reached") ==
           static_cast<std::size_t>(kNvhttpConnectionLimit - kNvhttpSourceLimit);
  }));
  EXPECT_EQ(limit->available(), kNvhttpConnectionLimit - kNvhttpSourceLimit);
  EXPECT_EQ(read_plain(idle.back()), "") << "closed at once, without a byte";
  EXPECT_EQ(count_with(logs.short_lines(),
                       "Dropping NVHTTP connection from " + idle.back().local_endpoint().address().to_string() + ":" +
                           std::to_string(idle.back().local_endpoint().port()) + ": source connection limit reached"),
            1u);
  // 127.0.0.1 is of another network.
  EXPECT_EQ(Client(port).exchange(get("/pair")), legacy_pair_response());
  // A slot given back is the network's again, for any of its addresses.
  idle.front().close();
  ASSERT_TRUE(
      test_support::eventually([&] { return limit->available() == kNvhttpConnectionLimit - kNvhttpSourceLimit + 1; }));
  idle.push_back(connect_from(io, "127.0.1.200", port));
  ASSERT_TRUE(
      test_support::eventually([&] { return limit->available() == kNvhttpConnectionLimit - kNvhttpSourceLimit; }));
}

// Found by attack: one address holding 40 idle connections refused every /serverinfo of a
// neighbour in its network. One address holds its share inside the network's; its neighbours are
// served from the rest, and the address's own next connection is closed at once.
TEST_F(Server, OneAddressHoldsOnlyItsShareOfItsNetworks) {
  base::PausedClock clock;  // the idle ones stay past their handshake deadline
  start();
  logging::ScopedCapture logs("warn");
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect_from(io, "127.0.3.2", port));
  ASSERT_TRUE(test_support::eventually([&] {
    return count_with(logs.short_lines(), ": source connection limit reached") == 40u - kNvhttpAddressLimit;
  }));
  EXPECT_EQ(limit->available(), kNvhttpConnectionLimit - kNvhttpAddressLimit);
  for (int i = 0; i < 5; ++i) {
    Client neighbour(port, 0, "127.0.3.3");
    EXPECT_EQ(neighbour.exchange(get("/pair")), legacy_pair_response()) << "the neighbour's request " << i;
  }
  // The neighbours together still hold no more than their network's share.
  for (int i = 0; i < kNvhttpSourceLimit; ++i)
    idle.push_back(connect_from(io, ("127.0.3." + std::to_string(10 + i)).c_str(), port));
  ASSERT_TRUE(
      test_support::eventually([&] { return limit->available() == kNvhttpConnectionLimit - kNvhttpSourceLimit; }));
}

// A connection without a TLS hello goes after 2 s; one that finished its handshake has the 10 s
// of the whole request.
TEST_F(Server, ASilentConnectionIsClosedAfterTwoSecondsAHalfRequestAfterTen) {
  base::PausedClock clock;
  start();
  logging::ScopedCapture logs("warn");
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // A handshake done, then half a head.
  Client partial(port);
  asio::write(partial.stream, asio::buffer(std::string("GET /serverinfo HTTP/1.1\r\nHost:")));
  ASSERT_TRUE(test_support::eventually([&] { return limit->available() == kNvhttpConnectionLimit - 2; }));
  runtime::testing::settle(rt);
  runtime::testing::advance(rt, kNvhttpHandshakeDeadline - 1ms);
  EXPECT_EQ(limit->available(), kNvhttpConnectionLimit - 2);
  runtime::testing::advance(rt, 1ms);
  EXPECT_TRUE(test_support::eventually([&] { return limit->available() == kNvhttpConnectionLimit - 1; }));
  EXPECT_EQ(count_with(logs.short_lines(),
                       "NVHTTP connection error from 127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                           ": tls handshake timed out"),
            1u);
  runtime::testing::advance(rt, kNvhttpDeadline - kNvhttpHandshakeDeadline - 1ms);
  EXPECT_EQ(count_with(logs.short_lines(), " timed out"), 1u);
  runtime::testing::advance(rt, 1ms);
  EXPECT_EQ(read_plain(silent), "");
  EXPECT_EQ(partial.read_all(), "");
  EXPECT_EQ(count_with(logs.short_lines(), "NVHTTP request from 127.0.0.1:" +
                                               std::to_string(partial.stream.next_layer().local_endpoint().port()) +
                                               " timed out"),
            1u);
  EXPECT_EQ(count_with(logs.short_lines(), " timed out"), 2u);
  ASSERT_TRUE(test_support::eventually([&] { return limit->available() == kNvhttpConnectionLimit; }));
}

TEST_F(Server, AClearedFlagLetsTheNextConnectionThroughThenTheListenerCloses) {
  start();
  // One exchange first: the listener has passed its first look at the flag and waits in accept.
  EXPECT_EQ(Client(port).exchange(get("/pair")), legacy_pair_response());
  ctx.ready->store(false);
  accepting->store(false);
  EXPECT_EQ(Client(port).exchange(get("/serverinfo")), xml_response(503, not_ready_body()));
  ASSERT_TRUE(test_support::eventually([&] { return listener.is_finished(); }));
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace gamestream_host
