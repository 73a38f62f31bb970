// The input sender's socket mode against a real input socket: the record of every operation
// byte for byte, the connect loop's lines and waits, write failures; the capture controls.

#include "input_sender/input_sender.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "input_sender/direct_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "logging/setup.h"
#include "platform/input/recording.h"
#include "platform/local_socket.h"
#include "test_support/temp_dir.h"

namespace {

namespace ls = platform::local_socket;
using input_sender::InputSender;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

base::Status any_peer(const ls::PeerCredentials&) { return base::ok(); }

std::vector<std::string> messages(logging::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.sink().events()) out.push_back(e.message);
  return out;
}

struct Rec {
  int type;
  std::int32_t p1;
  std::int32_t p2;
  bool operator==(const Rec&) const = default;
};
void PrintTo(const Rec& r, std::ostream* os) { *os << "{" << r.type << ", " << r.p1 << ", " << r.p2 << "}"; }

class SocketSender : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ls::Server::listen(path_, {.kind = input_helper::kInputSocketKind});
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    ASSERT_TRUE(sender_.connect(1, [](auto) { return true; }));
    auto c = server_.accept();
    ASSERT_TRUE(c) << c.error();
    peer_ = std::move(*c);
  }

  // Every record the sender wrote so far, each checked to begin with the magic and zero bytes.
  std::vector<Rec> drain() {
    std::vector<Rec> out;
    for (;;) {
      std::uint8_t buf[16];
      if (!peer_.read_exact(buf, ls::Wait{.timeout = std::chrono::milliseconds(50)})) break;
      EXPECT_THAT(std::vector<std::uint8_t>(buf, buf + 8), ElementsAre(0x54, 0x50, 0x4E, 0x49, buf[4], 0, 0, 0));
      auto r = input_helper::decode(buf);
      out.push_back({r->event_type, r->param1, r->param2});
    }
    return out;
  }

  test_support::TempDir dir_;
  std::filesystem::path path_ = dir_.path / "VelmoraInputPipe";
  ls::Server server_;
  ls::Connection peer_;
  InputSender sender_{path_, any_peer};
};

std::int32_t bits_of(float f) {
  std::int32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST_F(SocketSender, EveryOperationWritesItsRecords) {
  struct Case {
    const char* what;
    std::function<base::Status(InputSender&)> op;
    std::vector<Rec> records;
  };
  const std::vector<Case> cases = {
      {"move (0, 0)", [](auto& s) { return s.send_mouse_move_absolute(0, 0); }, {{1, 0, 0}}},
      {"move unclamped", [](auto& s) { return s.send_mouse_move_absolute(65536, 70000); }, {{1, 65536, 70000}}},
      {"button X1 down", [](auto& s) { return s.send_mouse_button(3, true); }, {{2, 3, 1}}},
      {"button unchecked", [](auto& s) { return s.send_mouse_button(9, false); }, {{2, 9, 0}}},
      {"wheel down a notch", [](auto& s) { return s.send_scroll(0, 100); }, {{3, 0, -120}}},
      {"wheel +1", [](auto& s) { return s.send_scroll(1, 0); }, {{3, 1, 0}}},
      {"wheel -1", [](auto& s) { return s.send_scroll(-1, 0); }, {{3, -1, 0}}},
      {"wheel extreme", [](auto& s) { return s.send_scroll(INT32_MIN, INT32_MIN); },
       {{3, INT32_MIN, INT32_MAX}}},
      {"extended up arrow", [](auto& s) { return s.send_key(0xE048, true); }, {{4, 0x10048, 1}}},
      {"plain key", [](auto& s) { return s.send_key(0x1E, false); }, {{4, 0x1E, 0}}},
      {"Hangul press", [](auto& s) { return s.send_key(0x72, true); }, {{4, 0x72, 1}}},
      {"Hangul release", [](auto& s) { return s.send_key(0x72, false); }, {}},
      {"Hanja release", [](auto& s) { return s.send_key(0x71, false); }, {}},
      {"screen size", [](auto& s) { return s.send_screen_size(2560, 1440); }, {{5, 2560, 1440}}},
      {"text a + emoji", [](auto& s) { return s.send_text("a\xF0\x9F\x98\x80"); },
       {{6, 0x61, 0}, {6, 0xD83D, 0}, {6, 0xDE00, 0}}},
      {"quality without controls", [](auto& s) { return s.send_quality(8000, 30); }, {{7, 8000, 30}}},
      {"pad button", [](auto& s) { return s.send_gamepad_button(1, 0, true); }, {{8, 0x00010000, 1}}},
      {"pad id keeps 16 bits", [](auto& s) { return s.send_gamepad_button(0x10001, 0, true); }, {{8, 0x00010000, 1}}},
      {"pad axis", [](auto& s) { return s.send_gamepad_axis(2, 4, 0.5f); }, {{9, 0x00020004, bits_of(0.5f)}}},
      {"pad connect full id", [](auto& s) { return s.connect_gamepad(0x10001); }, {{10, 0x10001, 0}}},
      {"pad disconnect", [](auto& s) { return s.disconnect_gamepad(0x10001); }, {{11, 0x10001, 0}}},
      {"unplug all", [](auto& s) { return s.release_all_gamepads(); }, {{12, 0, 0}}},
      {"locks masked", [](auto& s) { return s.sync_lock_keys(0xFF, 0x0F); }, {{14, 7, 7}}},
      {"lock Num", [](auto& s) { return s.sync_lock_keys(1, 1); }, {{14, 1, 1}}},
      {"lock Caps", [](auto& s) { return s.sync_lock_keys(2, 2); }, {{14, 2, 2}}},
      {"lock Scroll", [](auto& s) { return s.sync_lock_keys(4, 4); }, {{14, 4, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.op(sender_));
    EXPECT_THAT(drain(), ElementsAreArray(c.records));
  }
}

TEST_F(SocketSender, WriteAfterTheServerClosedFailsAndClearsConnected) {
  peer_.close();
  server_.close();
  EXPECT_TRUE(sender_.connected());
  auto st = sender_.send_mouse_move_absolute(1, 2);
  EXPECT_EQ(st.error(), "Failed to write to input pipe");
  EXPECT_FALSE(sender_.connected());
  // The connection stays; the next write is tried on it again and fails the same way.
  EXPECT_EQ(sender_.send_key(0x1E, true).error(), "Failed to write to input pipe");
}

TEST(InputSenderConnect, MissingSocketFailsAfterTheWaitsWithTheLines) {
  test_support::TempDir dir;
  logging::ScopedCapture cap{"debug"};
  InputSender s(dir.path / "absent", any_peer);
  int sleeps = 0;
  auto st = s.connect(4, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(500));
    ++sleeps;
    return true;
  });
  EXPECT_EQ(st.error(), "Failed to connect to input pipe after 4 attempts");
  EXPECT_EQ(sleeps, 4);  // also after the last attempt
  const std::string name = (dir.path / "absent").string();
  EXPECT_THAT(messages(cap), ElementsAre("[InputSender] Attempting to connect to input pipe: " + name,
                                         "[InputSender] Pipe not found yet (attempt 1), waiting...",
                                         "[InputSender] FAILED to connect to input pipe after 4 attempts!"));
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.send_pipe_event(input_helper::InputEventRecord::force_idr()).error(), "Input pipe not connected");
}

TEST(InputSenderConnect, TwentyAttemptsLogEveryFifth) {
  test_support::TempDir dir;
  logging::ScopedCapture cap{"debug"};
  InputSender s(dir.path / "absent", any_peer);
  ASSERT_FALSE(s.connect(20, [](auto) { return true; }));
  auto m = messages(cap);
  std::vector<std::string> expected = {"[InputSender] Attempting to connect to input pipe: " + s.pipe_name()};
  for (int k : {1, 6, 11, 16}) {
    if (k > 1) expected.push_back(fmt::format("[InputSender] Connection attempt {} of 20...", k));
    expected.push_back(fmt::format("[InputSender] Pipe not found yet (attempt {}), waiting...", k));
  }
  expected.push_back("[InputSender] FAILED to connect to input pipe after 20 attempts!");
  EXPECT_EQ(m, expected);
  EXPECT_EQ(InputSender(dir.path / "x", any_peer).connect(0).error(), "Failed to connect to input pipe after 0 attempts");
}

TEST(InputSenderConnect, ServerAppearingBeforeTheThirdAttempt) {
  test_support::TempDir dir;
  auto path = dir.path / "late";
  logging::ScopedCapture cap{"debug"};
  InputSender s(path, any_peer);
  ls::Server server;
  int sleeps = 0;
  auto st = s.connect(4, [&](auto) {
    if (++sleeps == 2) server = std::move(*ls::Server::listen(path, {.kind = input_helper::kInputSocketKind}));
    return true;
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(s.connected());
  auto m = messages(cap);
  EXPECT_EQ(m.back(), "[InputSender] ✓✓✓ CONNECTED to input pipe after 3 attempts!");
  EXPECT_EQ(sleeps, 2);
}

TEST(InputSenderConnect, AConnectionFromAnUntrustedServerIsRefused) {
  test_support::TempDir dir;
  auto path = dir.path / "foreign";
  auto server = ls::Server::listen(path, {.kind = input_helper::kInputSocketKind});
  ASSERT_TRUE(server);
  InputSender s(path, [](const ls::PeerCredentials&) -> base::Status { return base::Err("not the helper"); });
  EXPECT_FALSE(s.connect(1, [](auto) { return true; }));
  EXPECT_FALSE(s.connected());
}

TEST(InputSenderControls, QualityAndOutputRequests) {
  logging::ScopedCapture cap{"debug"};
  auto u32 = [](std::uint32_t v) { return std::make_shared<std::atomic<std::uint32_t>>(v); };
  auto bitrate = u32(20000), fps = u32(60), width = u32(0), height = u32(0);
  test_support::TempDir dir;
  auto s = InputSender::new_pipe(bitrate, fps, height, dir.path / "p", any_peer);

  // With controls the pipe sender never writes a record: it is not even connected.
  ASSERT_TRUE(s.send_quality(0, 30));
  EXPECT_EQ(bitrate->load(), 20000u);
  EXPECT_EQ(fps->load(), 30u);
  EXPECT_EQ(messages(cap).back(), "Direct capture quality update: bitrate=0kbps, fps=30");
  ASSERT_TRUE(s.request_output_height(-5));
  EXPECT_EQ(height->load(), 0u);
  ASSERT_TRUE(s.request_output_height(720));
  EXPECT_EQ(height->load(), 720u);
  EXPECT_EQ(messages(cap).back(), "Direct capture output-height request: 720p");
  EXPECT_EQ(s.request_exact_output(1280, 0).error(), "Adaptive output dimensions are unavailable for this capture");

  auto exact = InputSender::new_pipe_exact(bitrate, fps, width, height, dir.path / "p", any_peer);
  EXPECT_EQ(exact.request_exact_output(1280, 0).error(), "Adaptive output dimensions must be positive");
  ASSERT_TRUE(exact.request_exact_output(1280, 720));
  EXPECT_EQ(width->load(), 1280u);
  EXPECT_EQ(height->load(), 720u);

  // Without controls the height request does nothing and quality goes out as a record.
  auto plain = InputSender(dir.path / "q", any_peer);
  EXPECT_TRUE(plain.request_output_height(480));
  EXPECT_EQ(plain.send_quality(1000, 30).error(), "Input pipe not connected");
}

}  // namespace

namespace {

TEST(InputSenderConnect, TheSharedConnectorNeverHoldsTheLockWhileOpening) {
  test_support::TempDir dir;
  auto path = dir.path / "slow";
  auto server = ls::Server::listen(path, {.kind = input_helper::kInputSocketKind});
  ASSERT_TRUE(server);
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool in_check = false, release = false;
  // The peer check is part of an open; it waits until the test has taken the sender's lock.
  input_sender::SharedInputSender shared(InputSender(path, [&](const ls::PeerCredentials&) -> base::Status {
    std::unique_lock l(gate_mu);
    in_check = true;
    gate_cv.notify_all();
    gate_cv.wait_for(l, std::chrono::seconds(5), [&] { return release; });
    return base::ok();
  }));
  std::thread connector([&] {
    EXPECT_TRUE(input_sender::connect_shared(shared, 1, [](auto) { return true; }, [] { return true; }));
  });
  {
    std::unique_lock l(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(l, std::chrono::seconds(5), [&] { return in_check; }));
  }
  // A handler's operation while the connect is under way: the lock is free, the event is
  // refused at once as not connected.
  std::unique_lock<std::mutex> lock(shared.mu, std::defer_lock);
  ASSERT_TRUE(lock.try_lock());
  EXPECT_EQ(shared.sender.send_key(0x1E, true).error(), "Input pipe not connected");
  lock.unlock();
  {
    std::lock_guard l(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  connector.join();
  std::lock_guard l(shared.mu);
  EXPECT_TRUE(shared.sender.connected());
}

TEST(InputSenderControls, InProcessCaptureFallsBackToDirectWhenTheHelperIsMissing) {
  logging::ScopedCapture cap{"debug"};
  test_support::TempDir dir;
  auto u32 = [](std::uint32_t v) { return std::make_shared<std::atomic<std::uint32_t>>(v); };
  input_sender::CaptureControls controls{u32(20000), u32(60), u32(0), u32(0)};
  int waits = 0;
  auto system = std::make_shared<platform::input::RecordingSystemInput>();
  auto s = input_sender::build_capture_sender(controls, [&](auto) { ++waits; return true; }, dir.path / "absent",
                                               any_peer, {std::make_shared<input_sender::DirectInput>(system, nullptr), nullptr});
  EXPECT_EQ(s.mode(), InputSender::Mode::Direct);
  EXPECT_EQ(waits, 5);  // the first wait, then one after each of the 4 attempts
  auto m = messages(cap);
  EXPECT_NE(std::find(m.begin(), m.end(), "Privileged input helper unavailable; falling back to direct input"), m.end());
  // The same controls, the width among them.
  ASSERT_TRUE(s.request_exact_output(1280, 720));
  EXPECT_EQ(controls.output_width->load(), 1280u);

  auto server = ls::Server::listen(dir.path / "there", {.kind = input_helper::kInputSocketKind});
  ASSERT_TRUE(server);
  auto pipe = input_sender::build_capture_sender(controls, [](auto) { return true; }, dir.path / "there", any_peer);
  EXPECT_EQ(pipe.mode(), InputSender::Mode::Pipe);
  EXPECT_TRUE(pipe.connected());
}

}  // namespace
