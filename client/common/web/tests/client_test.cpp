#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "test_support/asio.h"
#include "test_support/temp_dir.h"
#include "web/connect.h"
#include "web/http_client.h"
#include "web/websocket.h"
#include "web_testing.h"

namespace {

using test_support::run;

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new web::testing::TestCa();
    setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete ca_;
  }
  static web::testing::TestCa* ca_;
};
web::testing::TestCa* HttpsTest::ca_ = nullptr;

TEST_F(HttpsTest, PostsOverVerifiedTlsAndReadsTheAnswer) {
  web::testing::ScriptedServer server({"--cert", ca_->cert_file, "--key", ca_->key_file});
  web::Request req;
  req.method = "POST";
  req.url = "https://localhost:" + std::to_string(server.port()) + "/api/auth/refresh";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"refresh_token":"r"})";
  auto resp = run(web::fetch(req));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 200u);
  EXPECT_EQ(resp->body, R"({"ok": true})");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(R"("path": "/api/auth/refresh")"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find(R"("body": "{\"refresh_token\":\"r\"}")"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find(R"("Content-Type": "application/json")"), std::string::npos) << seen[0];

  req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/status/401";
  resp = run(web::fetch(req));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(web::status_text(resp->status), "401 Unauthorized");
  EXPECT_EQ(web::status_text(599), "599 <unknown status code>");
}

TEST_F(HttpsTest, RefusesCertificatesForOtherNamesAndUntrustedRoots) {
  web::testing::TestCa other("DNS:example.invalid");
  web::testing::ScriptedServer server({"--cert", other.cert_file, "--key", other.key_file});
  web::Request req;
  req.url = "https://localhost:" + std::to_string(server.port()) + "/";
  auto resp = run(web::fetch(req));  // signed by a CA the client does not trust
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().rfind("tls: ", 0), 0u) << resp.error();

  setenv("SSL_CERT_FILE", other.ca_file.c_str(), 1);
  resp = run(web::fetch(req));  // trusted now, but issued for another name
  setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().rfind("tls: ", 0), 0u) << resp.error();
}

TEST(HttpTest, FollowsRedirectsWithinTheirBound) {
  web::testing::ScriptedServer server;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  web::Request req;
  req.url = base + "/redirect/2";
  auto resp = run(web::fetch(req));  // not asked to follow
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 302u);

  req.max_redirects = 3;
  std::string streamed;
  std::vector<unsigned> heads;
  resp = run(web::fetch_streaming(
      req,
      [&](const web::Response& r) {
        heads.push_back(r.status);
        return base::ok();
      },
      [&](std::string_view chunk) {
        streamed.append(chunk);
        return base::ok();
      }));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 200u);
  EXPECT_EQ(heads, std::vector<unsigned>{200u});  // the redirects stay out of the caller's view
  EXPECT_EQ(streamed, std::string(10, 'x'));

  req.url = base + "/redirect/3";  // four redirects
  resp = run(web::fetch(req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), "redirect: more than 3 redirects");

  req.url = base + "/away";  // plain http off loopback
  resp = run(web::fetch(req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().rfind("redirect: ", 0), 0u) << resp.error();
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The logged requests (lower-cased) whose path is the given one.
std::vector<std::string> requests_to(const web::testing::ScriptedServer& server, const std::string& path) {
  std::vector<std::string> out;
  for (auto& line : server.requests())
    if (line.find("\"path\": \"" + path + "\"") != std::string::npos) out.push_back(lower(line));
  return out;
}

}  // namespace

// Credentials go only to the origin they were given for, and a chain never drops from TLS to
// plain text, loopback or not.
TEST_F(HttpsTest, RedirectsKeepCredentialsOnTheirOrigin) {
  test_support::TempDir tmp{"velmora-web"};
  const std::string dir = tmp.path.string();
  const std::string routes_a = dir + "/a.json", routes_b = dir + "/b.json", routes_s = dir + "/s.json";
  web::testing::ScriptedServer a({"--routes", routes_a});
  web::testing::ScriptedServer b({"--routes", routes_b});
  web::testing::ScriptedServer s({"--cert", ca_->cert_file, "--key", ca_->key_file, "--routes", routes_s});
  const std::string pa = std::to_string(a.port()), pb = std::to_string(b.port()), ps = std::to_string(s.port());
  const std::string A = "http://127.0.0.1:" + pa, B = "http://127.0.0.1:" + pb, S = "https://localhost:" + ps;
  auto moved = [](const std::string& to) { return R"({"status": 302, "location": ")" + to + R"("})"; };
  std::ofstream(routes_a) << "{"
                          << R"("/relative": )" << moved("/landed/relative") << ", "
                          << R"("/same": )" << moved(A + "/landed/same") << ", "
                          << R"("/other-port": )" << moved(B + "/landed/other-port") << ", "
                          << R"("/other-host": )" << moved("http://localhost:" + pa + "/landed/other-host") << ", "
                          << R"("/away-and-back": )" << moved(B + "/back") << "}";
  std::ofstream(routes_b) << "{"
                          << R"("/back": )" << moved(A + "/landed/back") << "}";
  std::ofstream(routes_s) << "{"
                          << R"("/tls-same": )" << moved("/landed/tls-same") << ", "
                          << R"("/tls-other-host": )" << moved("https://127.0.0.1:" + ps + "/landed/tls-other-host")
                          << ", "
                          << R"("/down": )" << moved(B + "/landed/down") << "}";

  web::Request req;
  req.max_redirects = 3;
  req.headers = {{"Authorization", "Bearer at"},
                 {"cookie", "c=1"},
                 {"Proxy-Authorization", "Basic eA=="},
                 {"X-Device-Token", "dt", true},
                 {"X-Trace", "t1"}};
  const std::vector<std::string> kCredentials = {R"("authorization": "bearer at")", R"("cookie": "c=1")",
                                                 R"("proxy-authorization": "basic ea==")", R"("x-device-token": "dt")"};
  struct Case {
    std::string from;
    const web::testing::ScriptedServer* lands_on;
    std::string landing;
    bool keeps_credentials;
  };
  for (const auto& c : std::vector<Case>{
           {A + "/relative", &a, "/landed/relative", true},
           {A + "/same", &a, "/landed/same", true},
           {S + "/tls-same", &s, "/landed/tls-same", true},
           {A + "/other-port", &b, "/landed/other-port", false},
           {A + "/other-host", &a, "/landed/other-host", false},
           {A + "/away-and-back", &a, "/landed/back", false},
           {S + "/tls-other-host", &s, "/landed/tls-other-host", false},
       }) {
    SCOPED_TRACE(c.from);
    req.url = c.from;
    auto resp = run(web::fetch(req));
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->status, 200u);
    auto landed = requests_to(*c.lands_on, c.landing);
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_NE(landed[0].find(R"("x-trace": "t1")"), std::string::npos) << landed[0];
    for (const auto& cred : kCredentials)
      EXPECT_EQ(landed[0].find(cred) != std::string::npos, c.keeps_credentials) << cred << " in " << landed[0];
  }
  // The hop in between went to another origin already.
  auto back = requests_to(b, "/back");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].find("bearer at"), std::string::npos) << back[0];
  // The first request of every chain had them all.
  auto first = requests_to(a, "/other-port");
  ASSERT_EQ(first.size(), 1u);
  for (const auto& cred : kCredentials) EXPECT_NE(first[0].find(cred), std::string::npos) << cred;

  req.url = S + "/down";
  auto resp = run(web::fetch(req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), "redirect: refusing a downgrade from https to http: " + B + "/landed/down");
  EXPECT_TRUE(requests_to(b, "/landed/down").empty());
}

TEST(HttpTest, BoundsBodiesAndTime) {
  web::testing::ScriptedServer server;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  web::Request req;
  req.url = base + "/big/5000";
  req.max_body = 4999;
  auto resp = run(web::fetch(req));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().find("body larger"), std::string::npos);

  std::string streamed;
  req.max_body = 10;  // the sink decides, not the in-memory bound
  resp = run(web::fetch_streaming(req, nullptr, [&](std::string_view chunk) {
    streamed.append(chunk);
    return base::ok();
  }));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(streamed.size(), 5000u);

  bool body_seen = false;
  resp = run(web::fetch_streaming(
      req,
      [](const web::Response& r) {
        return r.content_length == 5000u ? base::Status(base::Err("too big")) : base::ok();
      },
      [&](std::string_view) {
        body_seen = true;
        return base::ok();
      }));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), "too big");
  EXPECT_FALSE(body_seen);

  req.url = base + "/slow";
  req.timeout = std::chrono::milliseconds(300);
  resp = run(web::fetch(req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), "timed out");

  req.url = "http://127.0.0.1:1/";
  resp = run(web::fetch(req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().rfind("connect: ", 0), 0u) << resp.error();
}

TEST(WebSocketTest, EchoesAndReportsTheServersClose) {
  web::testing::ScriptedServer server({"--ws"});
  auto result = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ws =
        co_await web::WebSocket::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws?token=a%2Bb", {});
    if (!ws) {
      seen.push_back("connect failed: " + ws.error());
      co_return seen;
    }
    auto st = co_await (*ws)->write_text("hello");
    if (!st) seen.push_back("write failed");
    auto item = co_await (*ws)->read();
    seen.push_back((item.kind == web::WebSocket::Kind::Text ? "text:" : "other:") + item.data);
    co_await (*ws)->write_text("close");
    item = co_await (*ws)->read();
    seen.push_back((item.kind == web::WebSocket::Kind::Close ? "close:" : "other:") + item.data);
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"text:hello", "close:bye"}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(R"("path": "/ws?token=a%2Bb")"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].find("User-Agent"), std::string::npos) << seen[0];
}

// A read waiting on a silent server ends as soon as its caller is cancelled (an aborted task's
// reader): the cancellation goes over to the connection's own strand.
TEST(WebSocketTest, ACancelledReadEndsAtOnce) {
  web::testing::ScriptedServer server({"--ws"});
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::shared_ptr<web::WebSocket> ws;
  std::optional<web::WebSocket::Item> item;
  std::string failure;
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto c = co_await web::WebSocket::connect(url, {});
        if (!c) {
          failure = c.error();
          co_return;
        }
        ws = *c;
        item = co_await ws->read();
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  // Once the handler that connected has returned, the read is under way.
  while (!ws && failure.empty() && io.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  ASSERT_TRUE(ws) << failure;
  cancel.emit(boost::asio::cancellation_type::terminal);
  while (!item && io.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, web::WebSocket::Kind::Error) << item->data;
}

// Signaling sends runs of small messages (an answer, then its candidates): with Nagle on, every
// one after the first waited for the peer's delayed ACK.
TEST(ConnectTest, SendsSmallWritesAtOnce) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  boost::beast::tcp_stream stream(io);
  auto status = boost::asio::co_spawn(
      io, web::connect_tcp(stream, "127.0.0.1", port, std::chrono::steady_clock::now() + std::chrono::seconds(10)),
      boost::asio::use_future);
  io.run();
  ASSERT_TRUE(status.get());
  boost::asio::ip::tcp::no_delay option;
  stream.socket().get_option(option);
  EXPECT_TRUE(option.value());
}

}  // namespace
