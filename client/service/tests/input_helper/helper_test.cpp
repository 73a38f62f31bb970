// The input helper's members against recording backends: the command line, the log line, the
// record stream, the dispatch counters and lines, the injection paths and the virtual pads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "input_helper/input_helper.h"
#include "platform/input/recording.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace ih = input_helper;
namespace pi = platform::input;
using ih::InputEventRecord;

namespace {

// The log path is set once per process: one file for every test here, read from a mark on.
struct LogFile {
  test_support::TempDir dir{"input-helper-log"};
  std::filesystem::path path = dir.path / "input_helper.log";
  LogFile() { ih::set_log_path(path); }
};
LogFile& log_file() {
  static LogFile f;
  return f;
}
struct LogMark {
  std::uintmax_t at = std::filesystem::exists(log_file().path) ? std::filesystem::file_size(log_file().path) : 0;
  std::vector<std::string> lines() const {
    std::string all = test_support::read_file(log_file().path).substr(at);
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("] [INPUT] ") + 10));
    return out;
  }
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

// An injector over a recording system input; every display open is counted.
struct Rig {
  pi::RecordingSystemInput* sys = nullptr;
  int opens = 0;
  std::vector<std::uint32_t> script;  // handed to each newly opened system input
  pi::RecordingKernelDriver* driver = nullptr;
  std::unique_ptr<ih::Injector> injector;
  explicit Rig(bool with_driver = false) {
    std::unique_ptr<pi::KernelDriver> d;
    if (with_driver) {
      auto k = std::make_unique<pi::RecordingKernelDriver>();
      driver = k.get();
      d = std::move(k);
    }
    injector = std::make_unique<ih::Injector>(
        [this]() -> base::Result<std::unique_ptr<pi::SystemInput>> {
          ++opens;
          auto s = std::make_unique<pi::RecordingSystemInput>();
          s->inserted_script = script;
          sys = s.get();
          return std::unique_ptr<pi::SystemInput>(std::move(s));
        },
        std::move(d));
    injector->set_current_desktop(injector->sync_input_desktop());
  }
  std::vector<pi::Input> inputs() const { return sys->all_inputs(); }
};

pi::KeyInput key_of(const pi::Input& in) { return std::get<pi::KeyInput>(in); }
pi::MouseInput mouse_of(const pi::Input& in) { return std::get<pi::MouseInput>(in); }

}  // namespace

TEST(InputHelperCommandLine, AcceptsTheTwoFormsAndNamesEverythingInLowerCase) {
  std::vector<std::string> none;
  auto d = ih::parse_command_line(none);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->has_value());
  EXPECT_EQ(ih::names_for(*d).socket, "VelmoraInputPipe");

  std::vector<std::string> mixed = {"--channel", "0123456789ABCDEFabcdef0123456789"};
  auto c = ih::parse_command_line(mixed);
  ASSERT_TRUE(c);
  EXPECT_EQ(ih::names_for(*c).socket, "VelmoraInput-0123456789abcdefabcdef0123456789");
  EXPECT_EQ(ih::names_for(*c).lock, "VelmoraInputHelper-0123456789abcdefabcdef0123456789.lock");
}

TEST(InputHelperCommandLine, RefusesEveryOtherForm) {
  const std::string id(32, 'a');
  const std::string id_error = "capture channel must be exactly 32 hexadecimal characters";
  const std::string form_error = "expected either no arguments or --channel <32-hex-id>";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--channel", std::string(31, 'a')}, id_error},
      {{"--channel", std::string(33, 'a')}, id_error},
      {{"--channel", std::string(31, 'a') + "g"}, id_error},
      {{"--channel"}, form_error},
      {{"--channel=" + id}, form_error},
      {{"--Channel", id}, form_error},
      {{"--channel", id, "extra"}, form_error},
  };
  for (const auto& c : cases) {
    auto r = ih::parse_command_line(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error(), c.error) << c.args[0];
  }
}

TEST(InputHelperLog, StampCutsMillisecondsAndKeepsTheText) {
  using namespace std::chrono;
  auto base = system_clock::from_time_t(1738332309);  // a whole second
  auto line = ih::format_log_line(base + microseconds(7999), "x");
  EXPECT_NE(line.find(".007] [INPUT] x\n"), std::string::npos) << line;
  line = ih::format_log_line(base + microseconds(999900), "trailing  \n");
  EXPECT_NE(line.find(".999] [INPUT] trailing  \n\n"), std::string::npos) << line;
  EXPECT_EQ(line.size(), std::string("[2025-01-31 14:05:09.999] [INPUT] trailing  \n\n").size());
}

TEST(InputHelperLog, AppendsToAnExistingFileAndNeverThroughALink) {
  test_support::TempDir dir;
  auto file = dir.path / "input_helper.log";
  { std::ofstream(file) << "earlier\n"; }
  ih::write_log_line(file, "one");
  auto text = test_support::read_file(file);
  EXPECT_TRUE(text.starts_with("earlier\n[")) << text;
  EXPECT_TRUE(text.ends_with("] [INPUT] one\n")) << text;

  auto victim = dir.path / "victim";
  { std::ofstream(victim) << "keep"; }
  auto link = dir.path / "link.log";
  std::filesystem::create_symlink(victim, link);
  ih::write_log_line(link, "two");
  EXPECT_EQ(test_support::read_file(victim), "keep");

  // A missing folder loses the line; nothing is created.
  ih::write_log_line(dir.path / "gone" / "input_helper.log", "three");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "gone"));
}

TEST(InputHelperRecords, SplitAndDamagedStreamsLoseNoLaterRecord) {
  auto a = ih::encode(InputEventRecord::mouse_move_abs(1, 2));
  auto b = ih::encode(InputEventRecord::make(ih::InputEventType::Key, 0x1E, 1));
  std::vector<std::uint8_t> stream;
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), a.begin(), a.begin() + 7);  // a short write, then whole records
  stream.insert(stream.end(), b.begin(), b.end());
  stream.insert(stream.end(), {0x54, 0x50, 0x4E, 0x00});  // a near-magic
  stream.insert(stream.end(), a.begin(), a.end());

  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{16}, stream.size()}) {
    ih::RecordAssembler asm_;
    std::vector<InputEventRecord> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk)
      asm_.feed(std::span(stream).subspan(i, std::min(chunk, stream.size() - i)), got);
    // The damaged copy of `a` swallows the head of `b` at worst; `a` after the garbage survives.
    ASSERT_GE(got.size(), 2u) << chunk;
    EXPECT_EQ(got.front(), InputEventRecord::mouse_move_abs(1, 2)) << chunk;
    EXPECT_EQ(got.back(), InputEventRecord::mouse_move_abs(1, 2)) << chunk;
    EXPECT_EQ(asm_.pending(), 0u) << chunk;
  }
}

TEST(InputHelperRecords, ARecordAfterAWrongMagicIsHandled) {
  auto good = ih::encode(InputEventRecord::mouse_move_abs(5, 6));
  auto bad = good;
  bad[0] = 0x00;
  std::vector<std::uint8_t> stream(bad.begin(), bad.end());
  stream.insert(stream.end(), good.begin(), good.end());
  ih::RecordAssembler asm_;
  std::vector<InputEventRecord> got;
  asm_.feed(stream, got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].param1, 5);
}

TEST(InputHelperInjection, MouseButtonsIncludingTheSideButtons) {
  Rig rig;
  struct Case {
    std::uint32_t button;
    bool pressed;
    std::uint32_t flags;
    std::uint32_t data;
  };
  const Case cases[] = {{0, true, pi::kMouseLeftDown, 0}, {1, false, pi::kMouseRightUp, 0},
                        {2, true, pi::kMouseMiddleDown, 0}, {3, true, pi::kMouseXDown, 1},
                        {4, false, pi::kMouseXUp, 2}};
  for (const auto& c : cases) {
    rig.sys->calls.clear();
    EXPECT_TRUE(rig.injector->inject_mouse_button(c.button, c.pressed));
    ASSERT_EQ(rig.inputs().size(), 1u) << c.button;
    EXPECT_EQ(mouse_of(rig.inputs()[0]), (pi::MouseInput{0, 0, c.data, c.flags})) << c.button;
  }
  rig.sys->calls.clear();
  EXPECT_TRUE(rig.injector->inject_mouse_button(9, true));
  EXPECT_TRUE(rig.sys->calls.empty());
}

TEST(InputHelperInjection, WheelAxes) {
  Rig rig;
  EXPECT_FALSE(rig.injector->inject_wheel(0, 0));
  EXPECT_TRUE(rig.sys->calls.empty());
  EXPECT_TRUE(rig.injector->inject_wheel(120, 0));
  EXPECT_EQ(rig.inputs(), (std::vector<pi::Input>{pi::MouseInput{0, 0, 120, pi::kMouseHWheel}}));
  rig.sys->calls.clear();
  EXPECT_TRUE(rig.injector->inject_wheel(0, -120));
  EXPECT_EQ(rig.inputs(), (std::vector<pi::Input>{pi::MouseInput{0, 0, static_cast<std::uint32_t>(-120), pi::kMouseWheel}}));
}

TEST(InputHelperInjection, KeyPaths) {
  struct Case {
    std::uint32_t code;
    bool pressed;
    std::vector<pi::KeyInput> want;
  };
  const Case cases[] = {
      {0x10038, true, {{0xA5, 0x38, pi::kKeyExtended}}},
      {0x10038, false, {{0xA5, 0x38, pi::kKeyExtended | pi::kKeyUp}}},
      {0x38, true, {{0, 0x38, pi::kKeyScanCode}}},
      {0x1001C, false, {{0, 0x1C, pi::kKeyScanCode | pi::kKeyExtended | pi::kKeyUp}}},
      {0x10036, true, {{pi::kVkRightShift, 0x36, 0}}},
      {0x36, false, {{pi::kVkRightShift, 0x36, pi::kKeyUp}}},
      {0x3A, true, {{pi::kVkCapsLock, 0x3A, 0}}},
      {0x72, true, {{pi::kVkHangul, 0xF2, 0}, {pi::kVkHangul, 0xF2, pi::kKeyUp}}},
      {0x71, true, {{pi::kVkHanja, 0xF1, 0}, {pi::kVkHanja, 0xF1, pi::kKeyUp}}},
      {0x72, false, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    EXPECT_TRUE(rig.injector->inject_key(c.code, c.pressed)) << std::hex << c.code;
    std::vector<pi::KeyInput> got;
    for (const auto& in : rig.inputs()) got.push_back(key_of(in));
    EXPECT_EQ(got, c.want) << std::hex << c.code;
  }
}

TEST(InputHelperInjection, TheUinputDevicesTakeMovesAndPlainKeysOnly) {
  Rig rig(true);
  EXPECT_TRUE(rig.injector->inject_mouse_move(32768, 100));
  ASSERT_EQ(rig.driver->mouse.size(), 1u);
  EXPECT_EQ(rig.driver->mouse[0].first, pi::kDriverMouseDevice);
  EXPECT_EQ(rig.driver->mouse[0].second, (pi::MouseStroke{0, pi::kStrokeMoveAbsolute, 0, 32768, 100, 0}));
  EXPECT_TRUE(rig.injector->inject_key(0x38, false));
  ASSERT_EQ(rig.driver->keys.size(), 1u);
  EXPECT_EQ(rig.driver->keys[0].second, (pi::KeyStroke{0x38, 1, 0}));
  // Extended, lock and Korean keys never go to the devices.
  EXPECT_TRUE(rig.injector->inject_key(0x1001C, true));
  EXPECT_TRUE(rig.injector->inject_key(0x45, true));
  EXPECT_TRUE(rig.injector->inject_key(0x72, true));
  EXPECT_EQ(rig.driver->keys.size(), 1u);
  EXPECT_TRUE(rig.sys->calls.size() == 3u);

  // A refused stroke falls through to XTest with the flags and coordinates unchanged.
  rig.driver->accepted = 0;
  rig.sys->calls.clear();
  EXPECT_TRUE(rig.injector->inject_mouse_move(10, 20));
  EXPECT_EQ(rig.inputs(), (std::vector<pi::Input>{pi::MouseInput{10, 20, 0, pi::kMouseMove | pi::kMouseAbsolute}}));
}

TEST(InputHelperInjection, NothingInsertedReopensTheDisplayAndRetriesOnce) {
  Rig rig;
  rig.sys->inserted_script = {0};
  auto first = rig.sys;
  EXPECT_TRUE(rig.injector->inject_text_unit(0xE9));
  EXPECT_EQ(rig.opens, 2);
  ASSERT_NE(rig.sys, first);
  EXPECT_EQ(rig.inputs(), (std::vector<pi::Input>{pi::KeyInput{0, 0xE9, pi::kKeyUnicode},
                                                  pi::KeyInput{0, 0xE9, pi::kKeyUnicode | pi::kKeyUp}}));
  // Refused on the fresh display too: the record fails, after exactly one retry, and says why.
  LogMark mark;
  rig.script = {0};
  rig.sys->inserted_script = {0};
  EXPECT_FALSE(rig.injector->inject_text_unit(0x41));
  EXPECT_EQ(rig.opens, 3);
  EXPECT_EQ(mark.count("Text unit FAILED: injection refused"), 1);
}

TEST(InputHelperInjection, FailureLinesAreCapped) {
  Rig rig;
  ih::Injector::reset_failure_log_count_for_tests();
  rig.script = std::vector<std::uint32_t>(100, 0);
  LogMark mark;
  for (int i = 0; i < 11; ++i) {
    rig.sys->inserted_script = {0};
    EXPECT_FALSE(rig.injector->inject_mouse_move(1, 1));
  }
  EXPECT_EQ(mark.count("MouseMove (1,1) FAILED"), 10);
  for (int i = 0; i < 10; ++i) {
    rig.sys->inserted_script = {0};
    EXPECT_FALSE(rig.injector->inject_mouse_button(1, true));
  }
  // Buttons log while fewer than twenty fallbacks of either kind happened: 9 of these 10.
  EXPECT_EQ(mark.count("Button right down"), 9);
}

TEST(InputHelperInjection, LockKeysToggleOnlyWhatDiffers) {
  Rig rig;
  LogMark mark;
  EXPECT_TRUE(rig.injector->sync_lock_keys(0x2, 0x0));
  EXPECT_TRUE(rig.sys->calls.empty());
  EXPECT_TRUE(rig.injector->sync_lock_keys(0x2, 0x2));
  EXPECT_EQ(rig.inputs(), (std::vector<pi::Input>{pi::KeyInput{pi::kVkCapsLock, 0x3A, 0},
                                                  pi::KeyInput{pi::kVkCapsLock, 0x3A, pi::kKeyUp}}));
  EXPECT_EQ(mark.count("Lock key sync: toggling vk=0x14 to on"), 1);
  rig.sys->calls.clear();
  rig.sys->locks = 2;
  EXPECT_TRUE(rig.injector->sync_lock_keys(0x2, 0x7));  // Caps already on; Num and Scroll off
  EXPECT_TRUE(rig.sys->calls.empty());
}

TEST(InputHelperDispatch, CountsLinesAndResyncs) {
  Rig rig;
  ih::Gamepads pads(nullptr);
  ih::Dispatcher d(*rig.injector, pads);
  LogMark mark;
  for (std::uint8_t t : {5, 7, 13, 0, 200}) d.handle(InputEventRecord::make(static_cast<ih::InputEventType>(t), 3, 4));
  EXPECT_EQ(d.total(), 5u);
  EXPECT_EQ(d.failed(), 0u);
  EXPECT_TRUE(rig.sys->calls.empty());

  InputEventRecord bad = InputEventRecord::mouse_button(1, true);
  bad.magic = 0;
  d.handle(bad);
  EXPECT_EQ(d.total(), 5u);

  d.handle(InputEventRecord::mouse_button(0, true));
  d.handle(InputEventRecord::make(ih::InputEventType::Key, 0x1E, 1));
  d.handle(InputEventRecord::make(ih::InputEventType::Key, 0x10038, 1));
  d.handle(InputEventRecord::make(ih::InputEventType::Wheel, 0, 0));
  auto lines = mark.lines();
  ASSERT_EQ(mark.count("Input event:"), 2);
  EXPECT_EQ(mark.count("Input event: type=4 param1=<key> param2=1 result=ok"), 1);
  EXPECT_EQ(mark.count("Input event: type=3 param1=0x0 param2=0 result=failed"), 1);
  EXPECT_EQ(d.failed(), 1u);

  int opens_before = rig.opens;
  while (d.total() < 500) d.handle(InputEventRecord::mouse_button(1, d.total() % 2 == 0));
  EXPECT_EQ(mark.count("Input event: type=2"), 62);  // 64 in all, with the two above
  EXPECT_EQ(mark.count("Events: 500 total, 1 failed"), 1);
  EXPECT_EQ(rig.opens - opens_before, 5);  // at 100, 200, 300, 400, 500
  EXPECT_EQ(mark.count("Desktop changed: 0x"), 5);
}

TEST(InputHelperGamepads, ReportTable) {
  auto log = std::make_shared<pi::PadLog>();
  ih::Gamepads pads(std::make_shared<pi::RecordingPadBus>(log));
  ASSERT_TRUE(pads.set_gamepad_button(0, 0, true));  // plugs pad 0 in
  EXPECT_EQ(pads.size(), 1u);
  EXPECT_EQ(log->of("submit").back().report.buttons, 0x1000);
  ASSERT_TRUE(pads.set_gamepad_button(0, 0, false));
  EXPECT_EQ(log->of("submit").back().report.buttons, 0);

  struct Case {
    std::uint16_t axis;
    float v;
    std::int32_t want;
  };
  const Case cases[] = {{1, 0.5f, 16383}, {1, -1.5f, -32767}, {1, std::numeric_limits<float>::quiet_NaN(), 0},
                        {4, 1.2f, 255}, {5, -0.3f, 0}, {0, 1.0f, 32767}};
  for (const auto& c : cases) {
    ASSERT_TRUE(pads.set_gamepad_axis(2, c.axis, c.v));
    auto r = log->of("submit").back().report;
    std::int32_t got = c.axis == 0 ? r.left_x : c.axis == 1 ? r.left_y : c.axis == 4 ? r.left_trigger : r.right_trigger;
    EXPECT_EQ(got, c.want) << c.axis << " " << c.v;
  }
  auto before = *pads.report(2);
  ASSERT_TRUE(pads.set_gamepad_button(2, 20, true));
  EXPECT_EQ(log->of("submit").back().report, before);
  ASSERT_TRUE(pads.set_gamepad_axis(2, 7, 0.9f));
  EXPECT_EQ(log->of("submit").back().report, before);
}

TEST(InputHelperGamepads, ConnectReplacesAndDisconnectAlwaysSucceeds) {
  auto log = std::make_shared<pi::PadLog>();
  ih::Gamepads pads(std::make_shared<pi::RecordingPadBus>(log));
  LogMark mark;
  ASSERT_TRUE(pads.handle_gamepad_connect(1));
  ASSERT_TRUE(pads.set_gamepad_button(1, 3, true));
  ASSERT_TRUE(pads.handle_gamepad_connect(1));
  EXPECT_EQ(pads.size(), 1u);
  EXPECT_EQ(pads.report(1)->buttons, 0);
  // The first pad was unplugged before the second was plugged in.
  std::vector<std::string> ops;
  for (const auto& e : log->entries) ops.push_back(std::to_string(e.target) + e.op);
  auto unplug1 = std::find(ops.begin(), ops.end(), "1unplug");
  auto plug2 = std::find(ops.begin(), ops.end(), "2plug_in");
  ASSERT_NE(unplug1, ops.end());
  EXPECT_LT(unplug1, plug2);
  EXPECT_EQ(mark.count("Gamepad 1 connect: OK"), 2);

  EXPECT_TRUE(pads.disconnect_gamepad(9));
  EXPECT_EQ(mark.count("Gamepad 9 disconnect"), 1);
  EXPECT_TRUE(pads.unplug_all_gamepads());
  EXPECT_EQ(pads.size(), 0u);

  log->fail_ready = true;
  EXPECT_FALSE(pads.handle_gamepad_connect(4));
  EXPECT_EQ(pads.size(), 0u);
}

TEST(InputHelperGamepads, WithoutTheBusConnectButtonAndAxisFail) {
  ih::Gamepads pads(nullptr);
  LogMark mark;
  EXPECT_FALSE(pads.handle_gamepad_connect(3));
  EXPECT_EQ(mark.count("Gamepad 3 connect: FAILED"), 1);
  EXPECT_FALSE(pads.set_gamepad_button(3, 0, true));
  EXPECT_FALSE(pads.set_gamepad_axis(3, 0, 0.5f));
  EXPECT_TRUE(pads.disconnect_gamepad(3));
  EXPECT_TRUE(pads.unplug_all_gamepads());
}

TEST(InputHelperGamepads, UinputPads) {
  if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "/dev/uinput is not writable here";
  auto bus = pi::connect_uinput_pad_bus();
  ASSERT_TRUE(bus) << bus.error();
  ih::Gamepads pads(*bus);
  EXPECT_TRUE(pads.handle_gamepad_connect(1));
  EXPECT_TRUE(pads.set_gamepad_axis(1, 1, 0.5f));
  EXPECT_EQ(pads.report(1)->left_y, 16383);
  EXPECT_TRUE(pads.disconnect_gamepad(1));
}
