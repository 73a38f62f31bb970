// The control datagrams against the Python probe written from the format alone: datagrams it
// tags verify here (and one wrong byte or 20 bytes never do); the host's four answers, sent
// from a real UDP socket, verify under the probe's key with their sizes and fields; the display
// mode list rules with recording display settings, and the lists of Xvfb and of Xorg's dummy
// driver.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>

#include "base/byte_order.h"
#include "base/hex.h"
#include "gamestream_host/control_datagram.h"
#include "logging/setup.h"
#include "messages/json.h"
#include "platform/input/display_settings.h"
#include "platform/input/recording.h"
#include "runtime/runtime.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "xvfb.h"
#include "built_paths.h"

namespace {

using namespace gamestream_host;
namespace pi = platform::input;
using Bytes = std::vector<std::uint8_t>;

SessionKey bytes_from(std::uint8_t first) {
  SessionKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first * 7 + i * 13);
  return k;
}

std::uint64_t num(const messages::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f != nullptr && f->is_u64() ? f->as_u64() : 0xDEADBEEF;
}
bool flag(const messages::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f != nullptr && f->is_bool() && f->as_bool();
}

class ControlDatagrams : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.session_key = bytes_from(3);
    session_.iv = bytes_from(5);
    probe_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", VELMORA_CONTROL_PROBE, "--session-key", base::hex_lower(session_.session_key), "--iv",
        base::hex_lower(session_.iv)});
    auto hello = read();
    probe_port_ = static_cast<std::uint16_t>(num(hello, "port"));
    ASSERT_NE(probe_port_, 0) << "the probe did not start";
    socket_.open(boost::asio::ip::udp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }

  messages::Value read() {
    auto line = probe_->read_line();
    if (!line) return {};
    auto v = messages::parse_json_value(*line);
    return v ? *v : messages::Value{};
  }
  messages::Value ask(const std::string& json) {
    probe_->write_line(json);
    return read();
  }
  UdpEndpoint probe_at() const { return {boost::asio::ip::make_address("127.0.0.1"), probe_port_}; }

  // One datagram the probe sends to our socket.
  Bytes from_probe(int type, std::uint32_t seq, const std::string& payload_hex, const std::string& mangle = "") {
    std::string cmd = fmt::format(R"({{"op":"send","port":{},"type":{},"seq":{},"payload":"{}"{}}})",
                                  socket_.local_endpoint().port(), type, seq, payload_hex,
                                  mangle.empty() ? "" : fmt::format(R"(,"mangle":"{}")", mangle));
    EXPECT_GT(num(ask(cmd), "sent"), 0u);
    return rt_.block_on([this]() -> runtime::Task<Bytes> {
      std::array<std::uint8_t, 8192> buf{};
      UdpEndpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(boost::asio::buffer(buf), from,
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return ec ? Bytes{} : Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }());
  }

  // Sends one answer and returns the probe's reading of it.
  messages::Value answered(runtime::Task<base::Status> send) {
    auto st = rt_.block_on(std::move(send));
    EXPECT_TRUE(st) << st.error();
    return ask(R"({"op":"recv","timeout":10})");
  }

  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  UdpSocket socket_{rt_.context()};
  GameStreamSession session_;
  std::unique_ptr<test_support::ChildProcess> probe_;
  std::uint16_t probe_port_ = 0;
};

TEST_F(ControlDatagrams, WhatTheProbeTagsVerifiesHere) {
  const auto key = control_mac_key(session_);
  auto hello = from_probe(0, 1000, "");
  ASSERT_EQ(hello.size(), 21u);
  EXPECT_TRUE(crypto::verify_control_datagram(hello, key)) << "an empty payload is a complete message";
  auto input = from_probe(1, 7, "041e000000");
  EXPECT_TRUE(crypto::verify_control_datagram(input, key));
  EXPECT_FALSE(crypto::verify_control_datagram(from_probe(1, 7, "041e000000", "last-byte"), key));
  EXPECT_FALSE(crypto::verify_control_datagram(from_probe(1, 7, "041e000000", "first-byte"), key));
  auto truncated = from_probe(0, 1000, "", "truncate-20");
  ASSERT_EQ(truncated.size(), 20u);
  EXPECT_FALSE(crypto::verify_control_datagram(truncated, key));
  GameStreamSession other = session_;
  other.iv[15] ^= 0x80;
  EXPECT_FALSE(crypto::verify_control_datagram(hello, control_mac_key(other)));
  // control_mac gives the probe's bytes.
  auto tagged = ask(R"({"op":"tag","type":4,"seq":4294967295,"payload":""})");
  auto body = Bytes{4, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(base::hex_lower(control_mac(body, key)), tagged.find("datagram")->as_string());
}

TEST_F(ControlDatagrams, TheFourAnswersVerifyWithTheirSizesAndFields) {
  logging::ScopedCapture cap("info");
  const auto key = control_mac_key(session_);
  auto ack = answered(send_control_ack(socket_, probe_at(), key, 4294967295u));
  EXPECT_TRUE(flag(ack, "verified"));
  EXPECT_TRUE(flag(ack, "well_formed"));
  EXPECT_EQ(num(ack, "length"), 21u);
  EXPECT_EQ(num(ack, "type"), 16u);
  EXPECT_EQ(num(ack, "seq"), 4294967295u);

  auto display = std::make_shared<pi::RecordingDisplaySettings>();
  display->change_result = pi::kChangeBadMode;
  auto refused = answered(change_display_resolution(socket_, probe_at(), key, 8, 1280, 720, display));
  EXPECT_TRUE(flag(refused, "verified"));
  EXPECT_EQ(num(refused, "length"), 26u);
  EXPECT_EQ(num(refused, "type"), 18u);
  EXPECT_EQ(num(refused, "seq"), 8u);
  EXPECT_EQ(num(refused, "applied"), 0u);
  EXPECT_EQ(num(refused, "width"), 1280u);
  EXPECT_EQ(num(refused, "height"), 720u);
  display->change_result = 0;
  auto applied = answered(change_display_resolution(socket_, probe_at(), key, 9, 1920, 1080, display));
  EXPECT_EQ(num(applied, "applied"), 1u);
  ASSERT_EQ(display->changes.size(), 2u);
  EXPECT_EQ(display->changes.back(), (pi::DisplayMode{1920, 1080, 0, 32}));
  EXPECT_THAT(cap.short_lines(),
              ::testing::ElementsAre(
                  "INFO velmora_host::gamestream_host: GameStream display resolution request: 1280x720 ok=false",
                  "INFO velmora_host::gamestream_host: GameStream display resolution request: 1920x1080 ok=true"));

  auto commit = answered(send_quality_commit(socket_, probe_at(), key, 12, 1280, 720));
  EXPECT_TRUE(flag(commit, "verified"));
  EXPECT_TRUE(flag(commit, "well_formed"));
  EXPECT_EQ(num(commit, "length"), 29u);
  EXPECT_EQ(num(commit, "type"), 19u);
  EXPECT_EQ(num(commit, "seq"), 12u);
  EXPECT_EQ(num(commit, "width"), 1280u);
  EXPECT_EQ(num(commit, "height"), 720u);

  display->modes = {{1920, 1080, 60, 32}, {1280, 720, 60, 32}, {1920, 1080, 144, 32}, {800, 600, 75, 16}};
  display->current_mode = pi::DisplayMode{1920, 1080, 144, 32};
  auto modes = answered(send_display_modes(socket_, probe_at(), key, 13, display));
  EXPECT_TRUE(flag(modes, "verified"));
  EXPECT_TRUE(flag(modes, "well_formed"));
  EXPECT_EQ(num(modes, "length"), 26u + 6 * 2);
  EXPECT_EQ(num(modes, "type"), 17u);
  EXPECT_EQ(num(modes, "seq"), 13u);
  EXPECT_EQ(num(modes, "current_width"), 1920u);
  EXPECT_EQ(num(modes, "current_height"), 1080u);
  messages::Array want{messages::Value(messages::Array{1920u, 1080u, 144u}),
                       messages::Value(messages::Array{1280u, 720u, 60u})};
  EXPECT_TRUE(*modes.find("modes") == messages::Value(want));

  // No display at all: no modes, current unknown, a 10-byte body.
  auto none = answered(send_display_modes(socket_, probe_at(), key, 14, nullptr));
  EXPECT_TRUE(flag(none, "verified"));
  EXPECT_EQ(num(none, "length"), 26u);
  EXPECT_EQ(num(none, "count"), 0u);
  EXPECT_EQ(num(none, "current_width"), 0u);
}

// The list rules with recording display settings, as the probe reads the answers.
TEST_F(ControlDatagrams, DisplayModeListRulesAsTheProbeReadsThem) {
  const auto key = control_mac_key(session_);
  auto display = std::make_shared<pi::RecordingDisplaySettings>();
  for (std::uint32_t i = 0; i < 200; ++i) display->modes.push_back({640 + 16 * i, 480 + 8 * i, 60, 32});
  display->current_mode = pi::DisplayMode{1920, 1080, 60, 32};
  auto many = answered(send_display_modes(socket_, probe_at(), key, 21, display));
  EXPECT_TRUE(flag(many, "verified"));
  EXPECT_TRUE(flag(many, "well_formed"));
  EXPECT_EQ(num(many, "count"), 128u);
  EXPECT_EQ(num(many, "length"), 26u + 6 * 128);
  const auto& list = many.find("modes")->as_array();
  EXPECT_EQ(list.front(), messages::Value(messages::Array{640u + 16 * 199, 480u + 8 * 199, 60u})) << "the largest first";
  EXPECT_EQ(list.back(), messages::Value(messages::Array{640u + 16 * 72, 480u + 8 * 72, 60u})) << "the 128 largest";

  display->modes = {{70000, 1000, 60, 32}, {1920, 1080, 70000, 32}, {1280, 720, 0, 32}};
  display->current_mode = pi::DisplayMode{65536, 1080, 60, 32};
  auto edge = answered(send_display_modes(socket_, probe_at(), key, 22, display));
  EXPECT_TRUE(flag(edge, "verified"));
  EXPECT_EQ(num(edge, "current_width"), 0u) << "65536 goes out as 0";
  EXPECT_EQ(num(edge, "current_height"), 1080u);
  messages::Array want{messages::Value(messages::Array{1920u, 1080u, 65535u}),
                       messages::Value(messages::Array{1280u, 720u, 0u})};
  EXPECT_TRUE(*edge.find("modes") == messages::Value(want)) << "70000 wide left out, 70000 Hz as 65535, 0 Hz as 0";

  display->current_mode.reset();
  auto unknown = answered(send_display_modes(socket_, probe_at(), key, 23, display));
  EXPECT_EQ(num(unknown, "current_width"), 0u);
  EXPECT_EQ(num(unknown, "current_height"), 0u);
}

// An unknown current mode, on the body itself: a zero side makes both sides 0.
TEST(DisplayModesBody, UnknownCurrentMode) {
  EXPECT_EQ(display_modes_body(3, std::nullopt, {}), (Bytes{17, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto zero_side = display_modes_body(3, pi::DisplayMode{1920, 0, 60, 32}, {});
  EXPECT_EQ(base::load_le<std::uint16_t>(zero_side.data() + 5), 0u);
  EXPECT_EQ(base::load_le<std::uint16_t>(zero_side.data() + 7), 0u);
}

// A real screen: Xvfb's one mode as its XRandR output lists it.
TEST_F(ControlDatagrams, DisplayModesOfARealScreen) {
  auto x = capture_testing::Xvfb::start(1920, 1080);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error();
  auto d = pi::open_xrandr((*x)->display());
  ASSERT_TRUE(d) << d.error();
  std::shared_ptr<pi::DisplaySettings> display(std::move(*d));
  auto modes = answered(send_display_modes(socket_, probe_at(), control_mac_key(session_), 77, display));
  EXPECT_TRUE(flag(modes, "verified"));
  EXPECT_TRUE(flag(modes, "well_formed"));
  EXPECT_EQ(num(modes, "current_width"), 1920u);
  EXPECT_EQ(num(modes, "current_height"), 1080u);
  ASSERT_GE(num(modes, "count"), 1u);
  const auto& first = modes.find("modes")->as_array().front().as_array();
  EXPECT_EQ(first[0].as_u64(), 1920u);
  EXPECT_EQ(first[1].as_u64(), 1080u);
}

// Xorg with the dummy driver: the current size and the list as the probe reads them.
TEST_F(ControlDatagrams, DisplayModesOfAnXorgDummy) {
  if (::geteuid() != 0) GTEST_SKIP() << "Xorg needs root";
  if (::access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0)
    GTEST_SKIP() << "xserver-xorg-video-dummy is not installed";
  test_support::TempDir dir{"velmora-xorg"};
  auto x = capture_testing::Xvfb::start_dummy_xorg(dir.path.string());
  ASSERT_TRUE(x) << x.error();
  auto d = pi::open_xrandr((*x)->display());
  ASSERT_TRUE(d) << d.error();
  std::shared_ptr<pi::DisplaySettings> display(std::move(*d));
  auto modes = answered(send_display_modes(socket_, probe_at(), control_mac_key(session_), 5, display));
  EXPECT_TRUE(flag(modes, "verified"));
  EXPECT_TRUE(flag(modes, "well_formed"));
  EXPECT_EQ(num(modes, "length"), 26u + 6 * 3);
  EXPECT_EQ(num(modes, "current_width"), 1920u);
  EXPECT_EQ(num(modes, "current_height"), 1080u);
  messages::Array want{messages::Value(messages::Array{2560u, 1440u, 60u}),
                       messages::Value(messages::Array{1920u, 1080u, 144u}),
                       messages::Value(messages::Array{1280u, 720u, 60u})};
  EXPECT_TRUE(*modes.find("modes") == messages::Value(want));
}

}  // namespace
