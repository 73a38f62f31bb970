#include "capture_helper/control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "input_helper/input_event_record.h"
#include "logging/setup.h"
#include "platform/input/recording.h"

namespace capture_helper {
namespace {

namespace ls = platform::local_socket;
namespace pin = platform::input;
using input_helper::InputEventType;

std::pair<ls::Connection, ls::Connection> seqpacket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  return {ls::Connection(fds[0], ls::Kind::seqpacket), ls::Connection(fds[1], ls::Kind::seqpacket)};
}

std::array<std::uint8_t, 16> rec(InputEventType t, std::int32_t p1, std::int32_t p2) {
  input_helper::InputEventRecord r;
  r.event_type = static_cast<std::uint8_t>(t);
  r.param1 = p1;
  r.param2 = p2;
  return input_helper::encode(r);
}

// Feeds messages to the record reader and closes the host's end.
struct Reader {
  Cells cells;
  pin::RecordingSystemInput input;
  std::optional<InputHelperSlot> slot;
  logging::ScopedCapture log{"velmora_capture=debug"};

  base::Status feed(const std::vector<std::vector<std::uint8_t>>& messages) {
    auto [host, helper] = seqpacket_pair();
    for (const auto& m : messages) EXPECT_TRUE(host.write_all(m).ok());
    host.close();
    ControlEnv env{&input, slot ? &*slot : nullptr};
    return process_input_messages(helper, cells, env, nullptr);
  }
  int count(std::string_view text) {
    int n = 0;
    for (auto& e : log.sink().events()) n += e.message.find(text) != std::string::npos;
    return n;
  }
};

std::vector<std::uint8_t> v(const std::array<std::uint8_t, 16>& a) { return {a.begin(), a.end()}; }

TEST(ControlRecords, QualityAndScreenSizeCells) {
  Reader r;
  r.cells.target_bitrate_kbps->store(20000);
  r.cells.target_fps->store(60);
  r.cells.force_idr->store(false);
  EXPECT_EQ(r.feed({v(rec(InputEventType::Quality, 0, 30))}).error(), "Input pipe disconnected");
  EXPECT_EQ(r.cells.target_bitrate_kbps->load(), 20000u);
  EXPECT_EQ(r.cells.target_fps->load(), 30u);

  (void)r.feed({v(rec(InputEventType::Quality, -1, -1)), v(rec(InputEventType::ScreenSize, 2560, 0))});
  EXPECT_EQ(r.cells.target_bitrate_kbps->load(), 20000u);
  EXPECT_EQ(r.cells.target_fps->load(), 30u);
  EXPECT_EQ(r.cells.screen_width->load(), 1920u);
  EXPECT_EQ(r.cells.screen_height->load(), 1080u);

  // A bitrate past the command line's range is held to it.
  (void)r.feed({v(rec(InputEventType::Quality, 2'000'000'000, 0)), v(rec(InputEventType::ScreenSize, 2560, 1440)),
                v(rec(InputEventType::ForceIdr, 0, 0))});
  EXPECT_EQ(r.cells.target_bitrate_kbps->load(), 200000u);
  EXPECT_EQ(r.cells.screen_width->load(), 2560u);
  EXPECT_EQ(r.cells.screen_height->load(), 1440u);
  EXPECT_TRUE(r.cells.force_idr->load());
}

TEST(ControlRecords, BadMessagesAreCountedAndALongOneEndsTheConnection) {
  Reader r;
  std::vector<std::vector<std::uint8_t>> msgs(7, std::vector<std::uint8_t>(8, 0));
  msgs.push_back(v(rec(InputEventType::ForceIdr, 0, 0)));
  auto bad_magic = v(rec(InputEventType::ForceIdr, 0, 0));
  bad_magic[0] = 0;
  msgs.push_back(bad_magic);
  EXPECT_EQ(r.feed(msgs).error(), "Input pipe disconnected");
  EXPECT_EQ(r.count("[INPUT] Unexpected message size: 8 bytes (expected 16)"), 5);
  EXPECT_EQ(r.count("[INPUT] Recovered after 7 errors"), 1);
  EXPECT_EQ(r.count("[INPUT] Invalid magic: 0x494E5000 (expected 0x494E5054)"), 1);

  Reader longer;
  longer.cells.target_fps->store(60);
  auto status = longer.feed({std::vector<std::uint8_t>(20, 0), v(rec(InputEventType::Quality, 0, 30))});
  EXPECT_EQ(status.error(), "Input pipe disconnected");
  EXPECT_EQ(longer.cells.target_fps->load(), 60u) << "nothing after the long message is read";
}

TEST(ControlRecords, ScanCodesAndWheelData) {
  struct Case {
    std::uint32_t k;
    ScanCode want;
  } cases[] = {{0xE04B, {0x4B, true}},  {0x1004B, {0x4B, true}}, {0x7001E, {0x02, false}},
               {0x70004, {0x1E, false}}, {0x7002C, {0x39, false}}, {0x70050, {0x50, false}},
               {0x1E, {0x1E, false}}};
  for (auto c : cases) EXPECT_EQ(derive_scan_code(c.k), c.want) << std::hex << c.k;
  EXPECT_EQ(wheel_data(5, true), -6);
  EXPECT_EQ(wheel_data(-100, true), 120);
  EXPECT_EQ(wheel_data(100, false), 120);
}

TEST(ControlRecords, InjectedInputsAndNoKeyInTheLog) {
  Reader r;
  (void)r.feed({v(rec(InputEventType::Key, 0xE04B, 1)), v(rec(InputEventType::Wheel, 0, 5)),
                v(rec(InputEventType::Text, 0x1F600, 0)), v(rec(InputEventType::MouseMoveAbs, 960, 540))});
  const auto all = r.input.all_inputs();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(std::get<pin::KeyInput>(all[0]), (pin::KeyInput{0, 0x4B, pin::kKeyScanCode | pin::kKeyExtended}));
  EXPECT_EQ(std::get<pin::MouseInput>(all[1]), (pin::MouseInput{0, 0, static_cast<std::uint32_t>(-6), pin::kMouseWheel}));
  EXPECT_EQ(std::get<pin::KeyInput>(all[2]), (pin::KeyInput{0, 0xF600, pin::kKeyUnicode}));
  EXPECT_EQ(std::get<pin::KeyInput>(all[3]), (pin::KeyInput{0, 0xF600, pin::kKeyUnicode | pin::kKeyUp}));
  EXPECT_EQ(std::get<pin::MouseInput>(all[4]),
            (pin::MouseInput{32767, 32767, 0, pin::kMouseMove | pin::kMouseAbsolute}));
  for (auto& e : r.log.sink().events()) {
    EXPECT_EQ(e.message.find("4b"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("75"), std::string::npos) << e.message;  // 0x4B in decimal
    EXPECT_EQ(e.message.find("F600"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("62976"), std::string::npos) << e.message;
  }
}

// A server at a temp path that logs each record it gets.
struct FakeInputHelper {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vch-" + std::to_string(::getpid()));
  std::filesystem::path path = dir / "VelmoraInputPipe";
  FakeInputHelper() { std::filesystem::create_directories(dir); }
  ~FakeInputHelper() { std::filesystem::remove_all(dir); }
};

TEST(InputHelperFallback, RefusedInjectionIsForwardedOncePerSecondAtMost) {
  FakeInputHelper h;
  base::PausedClock clock;
  Reader r;
  r.slot.emplace(h.path.string());
  r.slot->now = [] { return base::Clock::steady_now(); };
  r.input.inserted_script = {0, 0};

  // Nobody serves yet: one attempt, then none within the same second.
  (void)r.feed({v(rec(InputEventType::Key, 0x1E, 1)), v(rec(InputEventType::Key, 0x1E, 0))});
  EXPECT_EQ(r.count("Attempting to reconnect to input helper pipe..."), 1);

  auto server = ls::Server::listen(h.path, {.kind = input_helper::kInputSocketKind});
  ASSERT_TRUE(server.ok());
  clock.advance(std::chrono::milliseconds(1000));
  r.input.inserted_script = {0};
  (void)r.feed({v(rec(InputEventType::Key, 0xE04B, 1))});
  EXPECT_EQ(r.count("Reconnected to input helper pipe"), 1);
  EXPECT_EQ(r.count("Key sent via input_helper fallback"), 1);
  auto c = server->accept({.timeout = std::chrono::milliseconds(2000)});
  ASSERT_TRUE(c.ok());
  std::array<std::uint8_t, 16> got{};
  ASSERT_TRUE(c->read_exact(got));
  auto fwd = input_helper::decode(got);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->event_type, 4);
  EXPECT_EQ(fwd->param1, 0x1004B);
  EXPECT_EQ(fwd->param2, 1);

  // The input helper goes away: the write fails once, the connection is dropped.
  c->close();
  server->close();
  r.input.inserted_script = {0};
  (void)r.feed({v(rec(InputEventType::MouseButton, 0, 1))});
  EXPECT_EQ(r.count("send_to_input_helper write failed: type=2"), 1);
  EXPECT_EQ(r.count("Input helper fallback also failed"), 1);
  EXPECT_FALSE(r.slot->close()) << "the failed connection is not kept";
}

TEST(InputHelperFallback, RefusesAServerThatIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a server as another user";
  FakeInputHelper h;
  std::filesystem::permissions(h.dir, std::filesystem::perms::all);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(1);
    auto s = ls::Server::listen(h.path, {.kind = input_helper::kInputSocketKind, .mode = 0666});
    if (!s) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    auto c = s->accept({.timeout = std::chrono::milliseconds(5000)});
    ::_exit(0);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  InputHelperSlot slot(h.path.string());
  EXPECT_FALSE(slot.send(InputEventType::MouseMoveAbs, 10, 10));
  EXPECT_FALSE(slot.close());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace capture_helper
