// Launch rights on the paused clocks (both expiries, the 256 limit, one per client, a changed
// host id voiding them, the token form and the id rule) and /serverinfo byte for byte.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "gamestream_host/capabilities.h"
#include "gamestream_host/serverinfo.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "test_support/lines.h"

namespace gamestream_host {
using test_support::count_with;

namespace {

using namespace std::chrono_literals;

struct Capabilities : ::testing::Test {
  base::PausedClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  CapabilityState state = [] {
    CapabilityState s;
    s.ready = std::make_shared<std::atomic<bool>>(true);
    s.published = std::make_shared<runtime::AsyncMutex<PublishedStatus>>();
    return s;
  }();

  std::optional<IssuedCapability> issue(const std::string& client) {
    return rt.block_on(authorize_client(state, client));
  }
  bool set_id(const std::string& id) { return rt.block_on(set_signaling_host_id(state, id)); }
  bool verify(const std::string& client, const std::string& host, const std::string& token, bool consume = false) {
    return rt.block_on(
        verify_launch_capability(state, {{"uniqueid", client}, {"hostid", host}, {"launch_token", token}}, consume));
  }
  std::vector<std::string> published() {
    return rt.block_on([](CapabilityState s) -> runtime::Task<std::vector<std::string>> {
      auto st = co_await s.published->lock();
      co_return st->authorized_clients;
    }(state));
  }
  std::size_t entries() {
    return rt.block_on([](CapabilityState s) -> runtime::Task<std::size_t> {
      auto t = co_await s.table->lock();
      co_return t->size();
    }(state));
  }
};

TEST_F(Capabilities, ARightServesChecksUntilItsOneLaunch) {
  logging::ScopedCapture logs("velmora_host::gamestream_host=trace,off");
  EXPECT_FALSE(issue("a"));  // no host id yet: nothing, silently
  EXPECT_TRUE(logs.short_lines().empty());
  ASSERT_TRUE(set_id("host-1"));
  auto b = issue("b");
  auto a = issue("a");
  auto ab = issue("ab");
  ASSERT_TRUE(a && b && ab);
  EXPECT_EQ(published(), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(a->launch_token.size(), 43u);
  EXPECT_TRUE(well_formed_token(a->launch_token));
  EXPECT_EQ(a->host_id, "host-1");
  EXPECT_EQ(
      a->expires_at_ms,
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::system_now().time_since_epoch()).count() +
          60000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(verify("a", "host-1", a->launch_token));
  EXPECT_FALSE(verify("b", "host-1", a->launch_token));
  EXPECT_FALSE(verify("a", "host-2", a->launch_token));
  EXPECT_TRUE(verify("a", "host-1", a->launch_token, true));
  EXPECT_FALSE(verify("a", "host-1", a->launch_token));
  // A second right for b voids the first; b keeps one entry.
  auto b2 = issue("b");
  ASSERT_TRUE(b2);
  EXPECT_NE(b2->launch_token, b->launch_token);
  EXPECT_FALSE(verify("b", "host-1", b->launch_token));
  EXPECT_TRUE(verify("b", "host-1", b2->launch_token));
  EXPECT_EQ(entries(), 2u);  // b and ab
  EXPECT_EQ(count_with(logs.short_lines(),
                       "INFO velmora_host::gamestream_host: Issued one-time GameStream capability for client b"),
            2u);
  // No token reaches the log.
  EXPECT_EQ(count_with(logs.lines(), b2->launch_token), 0u);
}

TEST_F(Capabilities, BothClocksEndARight) {
  ASSERT_TRUE(set_id("h"));
  auto a = issue("a");
  clock.advance(59999ms);
  EXPECT_TRUE(verify("a", "h", a->launch_token));
  clock.advance(1ms);
  EXPECT_FALSE(verify("a", "h", a->launch_token));
  EXPECT_EQ(entries(), 0u);
  // A wall clock set forward ends a right at once; set back, it still ends after 60 s.
  auto b = issue("b");
  const auto wall = base::Clock::system_now();
  base::Clock::set_system(wall + 61s);
  EXPECT_FALSE(verify("b", "h", b->launch_token));
  base::Clock::set_system(wall - 3600s);
  EXPECT_TRUE(verify("b", "h", b->launch_token));
  clock.advance(60s);
  EXPECT_FALSE(verify("b", "h", b->launch_token));
  EXPECT_TRUE(rt.block_on(refresh_authorized_clients(state)).authorized_clients.empty());
}

TEST_F(Capabilities, AtMost256ClientsHoldRights) {
  logging::ScopedCapture logs("velmora_host::gamestream_host=warn,off");
  ASSERT_TRUE(set_id("h"));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(issue("c" + std::to_string(i)));
  EXPECT_FALSE(issue("late"));
  EXPECT_EQ(
      count_with(logs.short_lines(), "WARN velmora_host::gamestream_host: GameStream authorized-client limit reached"),
      1u);
  EXPECT_TRUE(issue("c7"));  // its own old right goes first
  clock.advance(60s);
  EXPECT_TRUE(issue("late"));
  EXPECT_EQ(published(), std::vector<std::string>{"late"});
}

TEST_F(Capabilities, AChangedHostIdVoidsEveryRight) {
  ASSERT_TRUE(set_id("h1"));
  auto a = issue("a");
  ASSERT_TRUE(set_id("h1"));
  EXPECT_TRUE(verify("a", "h1", a->launch_token));
  ASSERT_TRUE(set_id("h2"));
  EXPECT_FALSE(verify("a", "h1", a->launch_token));
  EXPECT_EQ(entries(), 0u);
  EXPECT_EQ(issue("a")->host_id, "h2");
  logging::ScopedCapture logs("velmora_host::gamestream_host=warn,off");
  for (const auto& bad : std::vector<std::string>{"bad id", "", std::string(129, 'a'), "id/1", "\xC3\xA9"}) {
    EXPECT_FALSE(set_id(bad)) << bad;
    EXPECT_EQ(rt.block_on(signaling_host_id(state)), std::optional<std::string>("h2")) << "kept after " << bad;
  }
  EXPECT_EQ(count_with(logs.short_lines(), "Rejected invalid signaling host ID"), 5u);
  ASSERT_TRUE(set_id("host-1:a.b_" + std::string(117, 'Z')));  // 128 bytes of the allowed ones
}

TEST_F(Capabilities, IdsAndTokensOfTheWrongFormAreRefused) {
  logging::ScopedCapture logs("velmora_host::gamestream_host=warn,off");
  ASSERT_TRUE(set_id("h"));
  const std::string id128(128, 'x');
  for (const std::string& good : {id128, std::string("a-b.c_d:e")}) EXPECT_TRUE(issue(good)) << good;
  for (const std::string& bad :
       {std::string(), std::string(129, 'x'), std::string("a b"), std::string("a/b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(issue(bad)) << bad;
  }
  EXPECT_EQ(count_with(logs.short_lines(), "Rejected invalid GameStream client ID"), 5u);
  auto a = issue("a");
  const std::string t = a->launch_token;
  for (const std::string& token :
       {t.substr(0, 42), t + "A", t.substr(0, 42) + "=", t.substr(0, 42) + "+", t.substr(0, 42) + "/"}) {
    EXPECT_FALSE(verify("a", "h", token)) << token;
  }
  EXPECT_TRUE(verify("a", "h", t));
  state.ready->store(false);
  EXPECT_FALSE(issue("a"));
  EXPECT_EQ(count_with(logs.short_lines(), "Rejected GameStream authorization while host is not ready"), 1u);
}

TEST_F(Capabilities, ServerInfoIsByteExactAndLeavesTheRightUsable) {
  ASSERT_TRUE(set_id("h"));
  auto a = issue("a");
  ServerInfoSource src;
  src.server_name = "Desk & <Co>";
  src.unique_id = "0123456789ab4def";
  src.codecs = std::make_shared<AdvertisedCodecs>();
  src.codecs->codecs = {0, 2};
  src.capabilities = state;
  src.read_encoder_info = [] { return std::optional<std::string>("  VAAPI\tH.264 &\r\n"); };
  src.local_ipv4 = []() -> runtime::Task<std::optional<std::string>> { co_return "192.0.2.5"; };
  const std::string expected_body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n"
      "    <hostname>Desk &amp; &lt;Co&gt;</hostname>\n    <uniqueid>0123456789ab4def</uniqueid>\n"
      "    <PairStatus>1</PairStatus>\n    <appversion>7.1.0</appversion>\n"
      "    <state>SUNSHINE_STATE_IDLE</state>\n    <currentgame>0</currentgame>\n"
      "    <ServerCodecModeSupport>513</ServerCodecModeSupport>\n    <EncoderName>VAAPIH.264 &amp;</EncoderName>\n"
      "    <QualityControlVersion>2</QualityControlVersion>\n    <MaxLumaPixelsHEVC>0</MaxLumaPixelsHEVC>\n"
      "    <HttpsPort>48989</HttpsPort>\n    <ExternalPort>48989</ExternalPort>\n"
      "    <mac>00:00:00:00:00:00</mac>\n    <LocalIP>192.0.2.5</LocalIP>\n</root>";
  const Query q{{"uniqueid", "a"}, {"hostid", "h"}, {"launch_token", a->launch_token}};
  EXPECT_EQ(rt.block_on(serverinfo_response(src, q, 48989)), xml_response(200, expected_body));
  EXPECT_TRUE(verify("a", "h", a->launch_token, true));  // still launches
  // Spent, unknown or absent: 0, still 200.
  auto reply = rt.block_on(serverinfo_response(src, q, 48989));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(reply.find("<PairStatus>0</PairStatus>"), std::string::npos);

  // The desktop's size, when the source reads one, after LocalIP, and only for a live right.
  src.desktop_size = []() -> runtime::Task<std::optional<DesktopSize>> { co_return DesktopSize{2560, 1440}; };
  auto b = issue("b");
  const Query live{{"uniqueid", "b"}, {"hostid", "h"}, {"launch_token", b->launch_token}};
  EXPECT_NE(rt.block_on(serverinfo_response(src, live, 48989))
                .find("    <LocalIP>192.0.2.5</LocalIP>\n    <DesktopWidth>2560</DesktopWidth>\n"
                      "    <DesktopHeight>1440</DesktopHeight>\n</root>"),
            std::string::npos);
  EXPECT_EQ(rt.block_on(serverinfo_response(src, q, 48989)).find("Desktop"), std::string::npos);  // spent
  src.desktop_size = []() -> runtime::Task<std::optional<DesktopSize>> { co_return std::nullopt; };
  EXPECT_EQ(rt.block_on(serverinfo_response(src, live, 48989)).find("Desktop"), std::string::npos);

  EXPECT_EQ(codec_mode_bits({0}), 1u);
  EXPECT_EQ(codec_mode_bits({0, 1, 2}), 769u);
  EXPECT_EQ(codec_mode_bits({}), 0u);
  EXPECT_EQ(clean_encoder_name(std::string(300, 'n')), std::string(128, 'n'));
  EXPECT_EQ(clean_encoder_name("\xc2\x85\xc2\x9f" + std::string(200, 'e') + " "), std::string(128, 'e'));
  EXPECT_EQ(clean_encoder_name("\xff"), "");
  EXPECT_EQ(clean_encoder_name(std::string(130, '\x01') + "\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace gamestream_host
