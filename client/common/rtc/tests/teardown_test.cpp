// The teardown of connections whose ICE agent outlives them, and the look-ups of `.local` names
// and STUN servers' names that keep the agent from being held by its own.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "core.h"
#include "local_names.h"
#include "rtc/peer_connection.h"
#include "server_names.h"
#include "test_support/eventually.h"

namespace rtc::detail {
namespace {

using namespace std::chrono_literals;

// A STUN server that never answers: the agent's gathering waits on it until it gives up.
class SilentStunServer {
 public:
  SilentStunServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentStunServer() { close(fd_); }
  std::uint16_t port() const { return port_; }

  // The next binding request; false when none came in time.
  bool take_request(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    ssize_t n = recv(fd_, request_, sizeof request_, 0);
    return n >= 20 && request_[0] == 0x00 && request_[1] == 0x01;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint8_t request_[1500] = {};
};

GstPromise* wait_promise(GstElement* webrtc, const char* signal, GstWebRTCSessionDescription* desc = nullptr) {
  GstPromise* p = gst_promise_new();
  if (desc) {
    g_signal_emit_by_name(webrtc, signal, desc, p);
  } else {
    g_signal_emit_by_name(webrtc, signal, nullptr, p);
  }
  gst_promise_wait(p);
  return p;
}

// The shape of the host's data-only connections: one bundled transport, gathering against a
// STUN server that keeps it waiting. The agent is held by "someone else" (a name look-up of
// libnice's, a statistics query) across the reaping, and gathering ends after webrtcbin is gone.
TEST(Teardown, AConnectionReapedMidGatheringWithItsAgentHeldElsewhereDoesNotCrash) {
  ensure_gst();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    SilentStunServer stun;
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", "webrtc");
    ASSERT_NE(webrtc, nullptr);
    const std::string uri = "stun://127.0.0.1:" + std::to_string(stun.port());
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "stun-server", uri.c_str(), nullptr);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);  // where the STUN server is
    gst_object_unref(ice);
    count_pipeline();
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GObject* channel = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", "clipboard", nullptr, &channel);
    ASSERT_NE(channel, nullptr);
    GstPromise* offer = wait_promise(webrtc, "create-offer");
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(gst_promise_get_reply(offer), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    gst_promise_unref(offer);
    ASSERT_NE(desc, nullptr);
    gst_promise_unref(wait_promise(webrtc, "set-local-description", desc));
    gst_webrtc_session_description_free(desc);
    ASSERT_TRUE(stun.take_request(10s)) << "gathering asked the STUN server";

    GstWebRTCICE* agent = nullptr;
    g_object_get(webrtc, "ice-agent", &agent, nullptr);
    ASSERT_NE(agent, nullptr);
    g_object_unref(channel);
    std::promise<void> reaped;
    reap_pipeline(pipeline, webrtc, [&] { reaped.set_value(); });
    ASSERT_EQ(reaped.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(held_ice_transports(), 1u) << "the transport waits for its agent";

    // Gathering ends while only we hold the agent: the agent no longer reads its sockets, so its
    // discovery runs out of retransmissions, and its end-of-gathering handler walks the transports.
    while (stun.take_request(1500ms)) {
    }
    gst_object_unref(agent);
    EXPECT_TRUE(test_support::eventually([] { return held_ice_transports() == 0; }, 10s))
        << "the transports go with the agent";
  }
  EXPECT_TRUE(test_support::eventually([] { return live_pipelines() == 0; }, 10s));
}

TEST(LocalNames, WellFormedLocalNamesOnly) {
  std::string long_label(64, 'a');
  long_label += ".local";
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"3c1e9a0f-8b2d-4c57-9e1a-2f7d6b0c4a11.local", true},
      {"Printer.LOCAL.", true},
      {"a.b.local", true},
      {"local", false},
      {".local", false},
      {"a..local", false},
      {"host.example.com", false},
      {"10.0.0.1", false},
      {"bad_name.local", false},
      {"a b.local", false},
      {long_label.c_str(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_name(c.host), c.local) << c.host;
}

// An answer as responders write it: the question echoed, the address record's owner compressed
// to point back at the question's name.
std::vector<std::uint8_t> answer_packet(std::string_view name, std::uint16_t type, std::vector<std::uint8_t> rdata) {
  auto p = mdns_query(name, type);
  p[2] = 0x84;  // response, authoritative
  p[7] = 1;     // one answer
  const std::uint8_t rr[] = {
      0xC0, 12, static_cast<std::uint8_t>(type >> 8),   static_cast<std::uint8_t>(type), 0x80, 1, 0, 0, 0,
      120,  0,  static_cast<std::uint8_t>(rdata.size())};
  p.insert(p.end(), std::begin(rr), std::end(rr));
  p.insert(p.end(), rdata.begin(), rdata.end());
  return p;
}

TEST(LocalNames, AnAnswerGivesTheAddressOfTheNameAskedFor) {
  const std::string name = "3c1e9a0f-8b2d.local";
  auto q = mdns_query(name, 1);
  const std::uint8_t head[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 13};
  ASSERT_GT(q.size(), sizeof head);
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), q.begin()));
  EXPECT_EQ((std::vector<std::uint8_t>(q.end() - 4, q.end())), (std::vector<std::uint8_t>{0, 1, 0x80, 1}));

  auto v4 = mdns_answer_for(answer_packet(name, 1, {10, 77, 0, 2}), "3C1E9A0F-8B2D.local");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->to_string(), "10.77.0.2");
  std::vector<std::uint8_t> six(16, 0);
  six[0] = 0xfd, six[15] = 7;
  auto v6 = mdns_answer_for(answer_packet(name, 28, six), name);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->v6);

  struct Refused {
    const char* why;
    std::vector<std::uint8_t> packet;
  };
  const auto whole = answer_packet(name, 1, {10, 0, 0, 1});
  Refused refused[] = {
      {"another name", answer_packet("other.local", 1, {10, 0, 0, 1})},
      {"a query, not an answer", mdns_query(name, 1)},
      {"an unspecified address", answer_packet(name, 1, {0, 0, 0, 0})},
      {"a multicast address", answer_packet(name, 1, {224, 0, 0, 251})},
      {"a record of the wrong size", answer_packet(name, 1, {10, 0, 0})},
      {"a truncated packet", std::vector<std::uint8_t>(whole.begin(), whole.end() - 2)},
      {"a pointer loop", {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}},
  };
  for (const auto& r : refused) EXPECT_FALSE(mdns_answer_for(r.packet, name)) << r.why;
}

TEST(LocalNames, ANameNobodyAnswersGivesNoAddress) {
  std::promise<std::optional<IpAddress>> got;
  resolve_local_name("nobody-answers-this.local", 300ms, [&](std::optional<IpAddress> a) { got.set_value(a); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

// A STUN server's name is unknown until our own look-up ends, and its address afterwards. Until
// then webrtcbin is given nothing for it: its agent's own look-up would outlive the connection.
TEST(ServerNames, ANameIsUnknownUntilOurLookUpEndsThenItsAddress) {
  // Its first use only starts the look-up, which cannot have ended yet.
  EXPECT_FALSE(server_by_address("stun.not-looked-up-yet.invalid:3478")) << "handed on before our look-up ended";
  EXPECT_FALSE(server_address("localhost").known);
  ServerAddress got;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        got = server_address("localhost");
        return got.known;
      },
      10s));
  ASSERT_TRUE(got.address);
  EXPECT_TRUE(got.address->is_loopback()) << got.address->to_string();
  // What webrtcbin is then given for a STUN or TURN URL's server part.
  const std::string loopback = got.address->v6 ? "[::1]" : "127.0.0.1";
  const struct {
    std::string rest, given;
  } cases[] = {
      {"localhost:3478", loopback + ":3478"},
      {"localhost?transport=tcp", loopback + "?transport=tcp"},
      {"localhost:3478?transport=udp", loopback + ":3478?transport=udp"},
      {"10.0.0.1:19302", "10.0.0.1:19302"},
      {"[fe80::1]:3478", "[fe80::1]:3478"},
      {"[fe80::1", "[fe80::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_by_address(c.rest), c.given) << c.rest;
}

}  // namespace
}  // namespace rtc::detail
