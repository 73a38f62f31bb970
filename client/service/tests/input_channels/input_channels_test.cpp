// The input channels' handlers with a real socket-mode sender in the slot: each message's
// records as the input helper's socket receives them, and the log lines it leaves.

#include "input_channels/input_channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input_sender/direct_input.h"
#include "input_sender/input_sender.h"
#include "logging/setup.h"
#include "platform/input/recording.h"
#include "platform/local_socket.h"
#include "runtime/runtime.h"
#include "streaming/input_slot.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

#include <future>

namespace {

namespace ls = platform::local_socket;
namespace pi = platform::input;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Rec {
  int type;
  std::int32_t p1;
  std::int32_t p2;
  bool operator==(const Rec&) const = default;
};
void PrintTo(const Rec& r, std::ostream* os) { *os << "{" << r.type << ", " << r.p1 << ", " << r.p2 << "}"; }

rtc::DataChannelMessage text_message(std::string_view t, bool is_string = true) {
  return {is_string, std::vector<std::uint8_t>(t.begin(), t.end())};
}

class Channels : public ::testing::Test {
 protected:
  void SetUp() override {
    input_channels::reset_input_channel_state();
    auto s = ls::Server::listen(dir_.path / "in", {.kind = input_helper::kInputSocketKind});
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    auto u32 = [](std::uint32_t v) { return std::make_shared<std::atomic<std::uint32_t>>(v); };
    auto sender = input_sender::InputSender::new_pipe_exact(bitrate_, fps_, width_, height_, dir_.path / "in",
                                                            [](const auto&) { return base::ok(); });
    (void)u32;
    ASSERT_TRUE(sender.connect(1, [](auto) { return true; }));
    auto c = server_.accept();
    ASSERT_TRUE(c);
    peer_ = std::move(*c);
    streaming::set_input_sender(*slot_, input_channels::make_channel_sender(std::move(sender)));
    cap_.sink().clear();
  }

  streaming::InputMessageContext ctx() {
    streaming::InputMessageContext c;
    c.viewer_id = "viewer-1";
    c.input_sender = slot_;
    c.last_activity = activity_;
    return c;
  }

  void reliable(std::string_view text, bool is_string = true) {
    rt_.block_on(handlers_->handle_input_message(ctx(), text_message(text, is_string)));
    settle();
  }
  void realtime(std::string_view text) {
    rt_.block_on(handlers_->handle_realtime_input_message(slot_, activity_, text_message(text)));
    settle();
  }
  // Handled, its injection queued and perhaps not yet run.
  void reliable_queued(std::string_view text) {
    rt_.block_on(handlers_->handle_input_message(ctx(), text_message(text)));
  }
  // Injections run on the sender's thread: wait for the queued ones.
  void settle() {
    auto s = std::dynamic_pointer_cast<input_channels::ChannelInputSender>(streaming::read_input_sender(*slot_));
    if (s) s->flush();
  }

  std::vector<Rec> drain() {
    std::vector<Rec> out;
    for (;;) {
      std::uint8_t buf[16];
      if (!peer_.read_exact(buf, ls::Wait{.timeout = std::chrono::milliseconds(20)})) break;
      auto r = input_helper::decode(buf);
      out.push_back({r->event_type, r->param1, r->param2});
    }
    return out;
  }
  // Lines at INFO and above, as the operator sees them.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : cap_.sink().events())
      if (e.level <= logging::Level::Info) out.push_back(e.message);
    cap_.sink().clear();
    return out;
  }

  logging::ScopedCapture cap_{"debug"};
  test_support::TempDir dir_;
  ls::Server server_;
  ls::Connection peer_;
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  streaming::SharedInputSlot slot_ = std::make_shared<streaming::InputSenderSlot>();
  streaming::SharedLastActivity activity_ = std::make_shared<streaming::LastActivity>(runtime::Clock::now());
  int sas_ = 0;
  int restarts_ = 0;
  std::shared_ptr<pi::RecordingSystemInput> system_ = std::make_shared<pi::RecordingSystemInput>();
  std::shared_ptr<pi::RecordingDisplaySettings> display_ = std::make_shared<pi::RecordingDisplaySettings>();
  std::shared_ptr<input_channels::InputChannelHandlers> handlers_ =
      std::make_shared<input_channels::InputChannelHandlers>(
          input_channels::InputChannelDeps{.system = [this] { return std::shared_ptr<pi::SystemInput>(system_); },
                                           .display = [this]() -> base::Result<std::shared_ptr<pi::DisplaySettings>> {
                                             return std::shared_ptr<pi::DisplaySettings>(display_);
                                           },
                                           .clipboard = {},
                                           .request_sas = [this] { ++sas_; },
                                           .request_restart = [this] { ++restarts_; }});
  input_sender::SharedU32 bitrate_ = std::make_shared<std::atomic<std::uint32_t>>(20000);
  input_sender::SharedU32 fps_ = std::make_shared<std::atomic<std::uint32_t>>(60);
  input_sender::SharedU32 width_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  input_sender::SharedU32 height_ = std::make_shared<std::atomic<std::uint32_t>>(0);
};

TEST_F(Channels, MessagesBecomeRecordsAndLines) {
  struct Case {
    const char* text;
    std::vector<Rec> records;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {R"({"type":"keepalive"})", {}, {}},
      {R"({"type":"text","text":"keepalive"})", {}, {}},  // any "keepalive" is one
      {R"({"type":"text","text":"sas"})",
       {{6, 's', 0}, {6, 'a', 0}, {6, 's', 0}},
       {"First input message received (28 bytes)"}},
      {R"({"type":"key","scanCode":56,"vkCode":165,"pressed":true})", {{4, 0x72, 1}}, {}},
      {R"({"type":"key","scanCode":29,"vkCode":163,"pressed":true})", {{4, 0x71, 1}}, {}},
      {R"({"type":"key","scanCode":57416,"pressed":false})", {{4, 0x10048, 0}}, {}},
      {R"({"type":"mouse","action":"move","x":960,"y":540,"screenWidth":1920,"screenHeight":1080})",
       {{5, 1920, 1080}, {1, 32768, 32768}},
       {"Mouse event #0: action=move, x=Some(960), y=Some(540), screen=Some(1920)xSome(1080)",
        "Screen size changed: 1920x1080"}},
      {R"({"type":"mouse","action":"move","x":960,"y":540})", {{1, 32768, 32768}}, {}},  // not the 60th
      {R"({"type":"mouse","action":"down"})",
       {{2, 0, 1}},
       {"Mouse event #2: action=down, x=None, y=None, screen=NonexNone", "Mouse down: button=None"}},
      {R"({"type":"mouse","action":"up","button":2})",
       {{2, 2, 0}},
       {"Mouse event #3: action=up, x=None, y=None, screen=NonexNone", "Mouse up: button=Some(2)"}},
      {R"({"type":"mouse","action":"wiggle"})",
       {},
       {"Mouse event #4: action=wiggle, x=None, y=None, screen=NonexNone"}},
      {R"({"type":"scroll","deltaX":50,"deltaY":100})", {{3, 60, -120}}, {}},
      {R"({"type":"lock","states":2,"mask":2})", {{14, 2, 2}}, {"Lock key state from viewer: states=0x02, mask=0x02"}},
      {R"({"type":"gamepad","gamepadId":1,"eventType":"button","button":0})", {}, {}},
      {R"({"type":"gamepad","gamepadId":1,"eventType":"button","button":0,"pressed":true})", {{8, 0x10000, 1}}, {}},
      {R"({"type":"gamepad","gamepadId":1,"eventType":"press"})", {}, {"Unknown gamepad event type: press"}},
      {R"({"type":"gamepad","gamepadId":3,"eventType":"connected"})", {{10, 3, 0}}, {"Gamepad 3 connected"}},
      {R"({"type":"gamepad","gamepadId":3,"eventType":"disconnected"})", {{11, 3, 0}}, {"Gamepad 3 disconnected"}},
      {R"({"type":"sas"})", {}, {"SAS request from viewer viewer-1"}},
      {R"({"type":"clipboard_nonsense","secret":"hunter2"})",
       {},
       {"Failed to parse input event: unknown variant `clipboard_nonsense`, expected one of `mouse`, `scroll`, `key`, "
        "`text`, `lock`, `quality`, `gamepad` at line 1 column 28 - raw: 48 bytes"}},
      {"\xff\xfe", {}, {"Received non-UTF8 data channel message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    reliable(c.text);
    EXPECT_EQ(drain(), c.records);
    EXPECT_EQ(lines(), c.lines);
  }
  EXPECT_EQ(sas_, 1);
}

TEST_F(Channels, NoKeyOrTextEverReachesInfo) {
  reliable(R"({"type":"key","scanCode":30,"vkCode":21,"pressed":true})");
  reliable(R"({"type":"text","text":"p4ssw0rd"})");
  reliable(R"({"type":"text","text":)");  // unparsable, carries typed text
  for (const auto& e : cap_.sink().events()) {
    EXPECT_EQ(e.message.find("p4ssw0rd"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("0x001e"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("0x15"), std::string::npos) << e.message;
  }
}

TEST_F(Channels, BinaryMessagesAndActivity) {
  auto before = activity_->read();
  reliable(R"({"type":"mouse","action":"down","button":1})", false);
  EXPECT_EQ(drain(), (std::vector<Rec>{{2, 1, 1}}));
  reliable(R"({"type":"keepalive"})");
  EXPECT_GE(activity_->read(), before);
}

TEST_F(Channels, RememberedPictureSizeOnReliableOnly) {
  reliable(R"({"type":"mouse","action":"move","x":0,"y":0,"screenWidth":1280,"screenHeight":720})");
  drain();
  reliable(R"({"type":"mouse","action":"move","x":640,"y":360,"screenWidth":-1})");
  EXPECT_EQ(drain(), (std::vector<Rec>{{1, 32768, 32768}}));
  reliable(R"({"type":"mouse","action":"move","x":1280,"y":-10})");
  EXPECT_EQ(drain(), (std::vector<Rec>{{1, 65536, -910}}));  // outside the picture: unchanged
  realtime(R"({"type":"mouse","action":"move","x":960,"y":540})");
  EXPECT_EQ(drain(), (std::vector<Rec>{{1, 32768, 32768}}));  // realtime: 1920x1080 defaults
  EXPECT_EQ(input_channels::LAST_SCREEN_SIZE.load(), (input_channels::PictureSize{1280, 720}));
}

TEST_F(Channels, QualityStepsReachTheControls) {
  reliable(R"({"type":"quality","bitrate":5000})");
  EXPECT_EQ(bitrate_->load(), 20000u);
  EXPECT_THAT(lines(), ElementsAre("First input message received (33 bytes)"));
  reliable(R"({"type":"quality","height":720})");
  EXPECT_EQ(height_->load(), 720u);
  reliable(R"({"type":"quality","height":-5})");
  EXPECT_EQ(height_->load(), 0u);
  reliable(R"({"type":"quality","width":1280,"height":720,"bitrate":8000,"fps":30})");
  EXPECT_EQ(drain(), (std::vector<Rec>{{5, 1280, 720}}));
  EXPECT_EQ(bitrate_->load(), 8000u);
  EXPECT_EQ(fps_->load(), 30u);
  EXPECT_THAT(lines(),
              ElementsAre("Direct capture output-height request: 720p", "Direct capture output-height request: 0p",
                          "Direct capture output-height request: 720p", "Quality settings received: 8000kbps, 30fps",
                          "Direct capture quality update: bitrate=8000kbps, fps=30"));
}

TEST_F(Channels, RealtimeCarriesOnlyMovesAndAxes) {
  system_->cursor = pi::Point{959, 0};
  system_->screen = {1920, 1080};
  realtime(R"({"type":"mouse","action":"move_relative","x":1,"y":-5})");
  realtime(R"({"type":"gamepad","gamepadId":2,"eventType":"axis","axis":4,"value":0.5})");
  realtime(R"({"type":"scroll","deltaX":0,"deltaY":100})");
  realtime(R"({"type":"gamepad","gamepadId":2,"eventType":"axis","axis":4})");
  realtime("not json");
  float half = 0.5f;
  std::int32_t bits;
  std::memcpy(&bits, &half, 4);
  EXPECT_EQ(drain(), (std::vector<Rec>{{1, 960 * 65535 / 1919, 0}, {9, 0x20004, bits}}));
  EXPECT_THAT(lines(), ElementsAre("Non-realtime event received on input-realtime",
                                   "Non-realtime event received on input-realtime"));
}

TEST_F(Channels, CountersAreThinned) {
  streaming::clear_input_sender(*slot_);
  lines();
  for (int i = 0; i < 101; ++i) reliable(R"({"type":"scroll","deltaX":0,"deltaY":1})");
  EXPECT_THAT(lines(),
              ElementsAre("First input message received (39 bytes)", "Input sender not available yet (event #0)",
                          "Input sender not available yet (event #100)"));
  // Realtime drops without counting.
  realtime(R"({"type":"mouse","action":"move","x":1,"y":1})");
  EXPECT_EQ(input_channels::INPUT_WITHOUT_SENDER_COUNT.load(), 101u);

  // A sender whose socket is closed: move failures are logged on the 1st and 61st.
  auto broken = input_sender::InputSender(dir_.path / "none", [](const auto&) { return base::ok(); });
  streaming::set_input_sender(*slot_, input_channels::make_channel_sender(std::move(broken)));
  lines();
  for (int i = 0; i < 61; ++i) reliable(R"({"type":"mouse","action":"move","x":1,"y":1})");
  EXPECT_THAT(lines(), ElementsAre("Mouse event #0: action=move, x=Some(1), y=Some(1), screen=NonexNone",
                                   "Failed to send mouse move: Input pipe not connected",
                                   "Mouse event #60: action=move, x=Some(1), y=Some(1), screen=NonexNone",
                                   "Failed to send mouse move: Input pipe not connected"));
}

TEST_F(Channels, InputThatCannotReachTheDisplaySaysWhyOnce) {
  const std::string why = "the input helper of session 2 cannot open display ':7': no X authority was given for it";
  const auto warnings = [this] {
    std::vector<std::string> out;
    for (const auto& e : cap_.sink().events())
      if (e.level == logging::Level::Warn) out.push_back(e.message);
    cap_.sink().clear();
    return out;
  };
  input_sender::set_display_problem(why);
  reliable(R"({"type":"key","scanCode":30,"pressed":true})");
  realtime(R"({"type":"mouse","action":"move","x":1,"y":1})");
  reliable(R"({"type":"text","text":"a"})");
  EXPECT_THAT(warnings(), ElementsAre("Viewer input cannot reach the display: " + why));
  // Keep-alives and machine requests are no input; the records still go (the helper may recover).
  input_sender::set_display_problem(why);
  reliable(R"({"type":"keepalive"})");
  EXPECT_THAT(warnings(), ElementsAre());
  EXPECT_EQ(drain().size(), 3u);
  // A path that can reach it: nothing is said.
  input_sender::set_display_problem({});
  reliable(R"({"type":"key","scanCode":30,"pressed":false})");
  EXPECT_THAT(warnings(), ElementsAre());
}

TEST_F(Channels, ASenderWhoseHelperStoppedReadingIsDroppedAtOnce) {
  // A text longer than the socket buffers: its writes block, since the helper reads nothing.
  const std::string text(400000, 'x');
  reliable_queued(std::string(R"({"type":"text","text":")") + text + "\"}");
  auto sender = streaming::read_input_sender(*slot_);
  streaming::clear_input_sender(*slot_);
  auto dropped = std::async(std::launch::async, [s = std::move(sender)]() mutable { s.reset(); });
  EXPECT_EQ(dropped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  peer_.shutdown();  // on failure, lets the blocked write go before the future is waited for
}

TEST_F(Channels, RestartAndDisplayChangesOncePerTenSecondsPerViewer) {
  base::PausedClock paused;
  reliable(R"({"type":"restart"})");
  reliable(R"({"type":"restart"})");
  EXPECT_EQ(restarts_, 1);
  EXPECT_THAT(lines(), ElementsAre("Restart request from viewer viewer-1",
                                   "Restart request from viewer viewer-1 ignored: one per 10 s"));
  base::Clock::advance(std::chrono::seconds(10));
  reliable(R"({"type":"restart"})");
  EXPECT_EQ(restarts_, 2);

  lines();
  reliable(R"({"type":"set_display_resolution","width":1280,"height":720})");
  reliable(R"({"type":"set_display_resolution","width":1920,"height":1080})");
  EXPECT_EQ(display_->changes.size(), 1u);
  EXPECT_THAT(lines(), ElementsAre("Set display resolution request from viewer viewer-1: 1280x720",
                                   "Display resolution changed to 1280x720",
                                   "Set display resolution request from viewer viewer-1: 1920x1080",
                                   "Display resolution change failed: one change per 10 s per viewer"));
}

// The same requests from the clipboard companion (a viewer on GameStream): carried out as on the
// reliable channel, under the same once-per-10-s rule for restarts, whichever channel brought them.
TEST_F(Channels, MachineRequestsFromTheCompanion) {
  base::PausedClock paused;
  struct Case {
    const char* text;
    bool handled;
  } cases[] = {
      {R"({"type":"sas"})", true},
      {R"({"type":"restart"})", true},
      {R"({"type":"text","text":"sas"})", false},
      {R"({"type":"text","text":"restart"})", false},
      {R"(["sas"])", false},
      {R"({"type":"restart")", false},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(handlers_->handle_machine_request("viewer-1", c.text), c.handled) << c.text;
  EXPECT_EQ(sas_, 1);
  EXPECT_EQ(restarts_, 1);
  reliable(R"({"type":"restart"})");
  EXPECT_EQ(restarts_, 1) << "one restart per 10 s, the companion's counted";
  EXPECT_THAT(lines(), ElementsAre("SAS request from viewer viewer-1", "Restart request from viewer viewer-1",
                                   "Restart request from viewer viewer-1 ignored: one per 10 s"));
}

TEST_F(Channels, DisplayResolutionRequestsReadTheirSides) {
  base::PausedClock paused;
  display_->current_mode = pi::DisplayMode{1920, 1080, 75, 32};
  reliable(R"({"type":"set_display_resolution","width":"1920","height":1080})");
  EXPECT_TRUE(display_->changes.empty());
  EXPECT_THAT(lines(), ElementsAre("Set display resolution request from viewer viewer-1: 0x1080",
                                   "Display resolution change failed: invalid resolution 0x1080"));
  base::Clock::advance(std::chrono::seconds(11));
  reliable(R"({"type":"set_display_resolution","width":4294969216,"height":1080})");  // 2^32 + 1920
  ASSERT_EQ(display_->changes.size(), 1u);
  EXPECT_EQ(display_->changes[0], (pi::DisplayMode{1920, 1080, 75, 32}));  // keeps the current refresh
  base::Clock::advance(std::chrono::seconds(11));
  display_->change_result = -2;
  reliable(R"({"type":"set_display_resolution","width":800,"height":600})");
  EXPECT_EQ(lines().back(), "Display resolution change failed: XRandR mode change failed: code -2");
  // A "type" of another kind is not a display request: it is an input event (and fails to parse).
  reliable(R"({"type":"mouse","action":"set_display_resolution"})");
  EXPECT_EQ(display_->changes.size(), 2u);
}

// A display whose text injection waits at a gate the test opens one injection at a time; it
// records the text units and moves it took, in order.
class GatedInput final : public pi::SystemInput {
 public:
  std::uint32_t send_input(std::span<const pi::Input> inputs) override {
    std::unique_lock l(mu_);
    const auto* key = inputs.empty() ? nullptr : std::get_if<pi::KeyInput>(&inputs[0]);
    if (key && (key->flags & pi::kKeyUnicode)) {
      ++waiting_;
      cv_.notify_all();
      cv_.wait(l, [&] { return steps_ > 0; });
      --steps_;
      --waiting_;
      taken_.push_back(std::string(1, static_cast<char>(key->scan)));
    } else {
      taken_.push_back("move");
    }
    cv_.notify_all();
    return static_cast<std::uint32_t>(inputs.size());
  }
  std::string last_error() override { return {}; }
  bool lock_on(std::uint16_t) override { return false; }
  void key_event(std::uint16_t, std::uint16_t, std::uint32_t) override {}
  std::uint64_t focus_window() override { return 0; }
  bool post_key(std::uint64_t, bool, std::uint16_t, std::uint32_t) override { return false; }
  base::Result<pi::Point> cursor_position() override { return pi::Point{}; }
  pi::Point screen_size() override { return {1920, 1080}; }

  void open(int steps) {
    std::lock_guard l(mu_);
    steps_ += steps;
    cv_.notify_all();
  }
  // True once an injection waits at the gate and `taken` were taken before it.
  bool held_after(std::size_t taken) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return waiting_ == 1 && taken_.size() == taken; });
  }
  std::vector<std::string> taken() {
    std::lock_guard l(mu_);
    return taken_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int steps_ = 0;
  int waiting_ = 0;
  std::vector<std::string> taken_;
};

// Two viewers on one Direct-mode sender, with one run-time thread: the thread frames and every
// viewer's messages are served on.
class TwoViewers : public ::testing::Test {
 protected:
  void SetUp() override {
    input_channels::reset_input_channel_state();
    auto u32 = [](std::uint32_t v) { return std::make_shared<std::atomic<std::uint32_t>>(v); };
    auto direct = std::make_shared<input_sender::DirectInput>(gated_, nullptr);
    sender_ = input_channels::make_channel_sender(
        input_sender::InputSender::new_direct(u32(0), u32(0), u32(0), {direct, {}}));
    streaming::set_input_sender(*slot_, sender_);
  }
  void TearDown() override { gated_->open(1 << 20); }

  streaming::InputMessageContext ctx(const std::string& id, const streaming::SharedLastActivity& activity) {
    streaming::InputMessageContext c;
    c.viewer_id = id;
    c.input_sender = slot_;
    c.last_activity = activity;
    return c;
  }
  // True when the message was handled within 5 s, injected or not.
  bool handled(const streaming::InputMessageContext& c, const std::string& text) {
    auto done =
        std::async(std::launch::async, [&] { rt_.block_on(handlers_->handle_input_message(c, text_message(text))); });
    bool ok = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ok) gated_->open(1 << 20);  // let the blocked thread go before the future is waited for
    return ok;
  }
  // A task of the run time's own (a frame's send) runs to its end.
  bool run_time_free() {
    auto done =
        std::async(std::launch::async, [&] { return rt_.block_on([]() -> runtime::Task<int> { co_return 1; }()); });
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  static std::string text(char c) { return std::string(R"({"type":"text","text":")") + c + "\"}"; }
  static constexpr const char* kMove = R"({"type":"mouse","action":"move","x":1,"y":1})";

  std::shared_ptr<GatedInput> gated_ = std::make_shared<GatedInput>();
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  streaming::SharedInputSlot slot_ = std::make_shared<streaming::InputSenderSlot>();
  std::shared_ptr<input_channels::ChannelInputSender> sender_;
  streaming::SharedLastActivity slow_ = std::make_shared<streaming::LastActivity>(runtime::Clock::now());
  streaming::SharedLastActivity other_ = std::make_shared<streaming::LastActivity>(runtime::Clock::now());
  std::shared_ptr<input_channels::InputChannelHandlers> handlers_ =
      std::make_shared<input_channels::InputChannelHandlers>(
          input_channels::InputChannelDeps{.system = [this] { return std::shared_ptr<pi::SystemInput>(gated_); },
                                           .display = {},
                                           .clipboard = {},
                                           .request_sas = [] {},
                                           .request_restart = [] {}});
};

TEST_F(TwoViewers, SlowInjectionHoldsNeitherTheRunTimeNorTheOtherViewer) {
  for (char c : std::string("abc")) ASSERT_TRUE(handled(ctx("slow", slow_), text(c)));
  ASSERT_TRUE(gated_->held_after(0));  // "a" is being injected, and takes its time
  EXPECT_TRUE(run_time_free());
  ASSERT_TRUE(handled(ctx("other", other_), kMove));
  // The other viewer's move waits for the one injection under way, not for the slow one's queue.
  gated_->open(1);
  ASSERT_TRUE(gated_->held_after(2));
  EXPECT_EQ(gated_->taken(), (std::vector<std::string>{"a", "move"}));
  gated_->open(2);
  sender_->flush();
  EXPECT_EQ(gated_->taken(), (std::vector<std::string>{"a", "move", "b", "c"}));
}

TEST_F(TwoViewers, AFullQueueWaitsWithoutLosingOrHoldingAThread) {
  // More than a viewer's queue holds: the slow viewer's handler waits for room, off the thread.
  const std::size_t n = input_channels::kInjectionQueueLimit + 8;
  std::string letters;
  for (std::size_t i = 0; i < n; ++i) letters += static_cast<char>('a' + i % 26);
  auto flood = rt_.spawn([](std::shared_ptr<input_channels::InputChannelHandlers> h, streaming::InputMessageContext c,
                            std::string letters) -> runtime::Task<void> {
    for (char l : letters) {
      auto one = h->handle_input_message(c, text_message(TwoViewers::text(l)));
      co_await std::move(one);
    }
  }(handlers_, ctx("slow", slow_), letters));
  ASSERT_TRUE(gated_->held_after(0));
  EXPECT_TRUE(run_time_free());
  ASSERT_TRUE(handled(ctx("other", other_), kMove));
  gated_->open(static_cast<int>(n));
  ASSERT_TRUE(test_support::eventually([&] { return gated_->taken().size() == n + 1; }));
  sender_->flush();
  std::string got;
  for (const auto& t : gated_->taken())
    if (t != "move") got += t;
  EXPECT_EQ(got, letters);
  EXPECT_EQ(gated_->taken()[1], "move");
  EXPECT_TRUE(rt_.block_on(flood.join()));
}

TEST(DisplayModes, ListAndReply) {
  pi::RecordingDisplaySettings d;
  d.modes = {{1920, 1080, 60, 32}, {2560, 1080, 60, 32}, {1920, 1080, 144, 32}, {1920, 1440, 60, 32},
             {1024, 768, 60, 16},  {0, 768, 60, 32},     {3840, 2160, 30, 32}};
  auto modes = gamestream_host::list_display_modes(d);
  EXPECT_THAT(modes,
              ElementsAre(gamestream_host::DisplayMode{3840, 2160, 30}, gamestream_host::DisplayMode{2560, 1080, 60},
                          gamestream_host::DisplayMode{1920, 1440, 60}, gamestream_host::DisplayMode{1920, 1080, 144}));
  EXPECT_EQ(
      input_channels::InputChannelHandlers::display_modes_reply(modes, pi::DisplayMode{1920, 1080, 60, 32}),
      R"({"current":{"height":1080,"refresh":60,"width":1920},"modes":[{"height":2160,"refresh":30,"width":3840},)"
      R"({"height":1080,"refresh":60,"width":2560},{"height":1440,"refresh":60,"width":1920},)"
      R"({"height":1080,"refresh":144,"width":1920}],"type":"display_modes"})");
  EXPECT_EQ(input_channels::InputChannelHandlers::display_modes_reply({}, std::nullopt),
            R"({"current":null,"modes":[],"type":"display_modes"})");
  EXPECT_EQ(input_channels::InputChannelHandlers::display_change_reply(0, 1080, false),
            R"({"height":1080,"ok":false,"type":"display_change_result","width":0})");
  pi::RecordingDisplaySettings low;
  low.modes = {{1024, 768, 60, 16}};
  EXPECT_TRUE(gamestream_host::list_display_modes(low).empty());
}

TEST(RelativeMouse, ClampsAndScales) {
  pi::RecordingSystemInput s;
  s.screen = {1920, 1080};
  s.cursor = pi::Point{100, 100};
  auto p = gamestream_host::move_mouse_relative(s, INT32_MIN, INT32_MAX);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 0u);
  EXPECT_EQ(p->y, 65535u);
  s.screen = {1, 1080};
  EXPECT_EQ(gamestream_host::move_mouse_relative(s, 5, 0)->x, 0u);
  s.cursor.reset();
  EXPECT_FALSE(gamestream_host::move_mouse_relative(s, 0, 0));
}

}  // namespace
