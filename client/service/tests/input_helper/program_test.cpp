// velmora-input as the worker runs it: its command line and exit codes, the single instance
// with its log block, and records from a socket client (raw, the host's input sender and the
// capture helper's fallback) reaching a private Xvfb.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "capture_helper/control.h"
#include "input_helper/input_helper.h"
#include "input_helper/input_socket.h"
#include "input_sender/input_sender.h"
#include "input_testing/text_reader.h"
#include "platform/input/recording.h"
#include "platform/input/system_input.h"
#include "platform/paths.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "xvfb.h"

// X headers last: their macros (Status, Bool) would break ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "built_paths.h"

namespace ih = input_helper;
namespace ls = platform::local_socket;
using namespace std::chrono_literals;
using ih::InputEventRecord;

extern char** environ;

namespace {

// A private ProgramData and runtime folder for each test.
struct Place {
  test_support::TempDir dir{"input-helper-prog"};
  test_support::ScopedEnv pd{"ProgramData", (dir.path / "pd").string()};
  test_support::ScopedEnv run{"VELMORA_RUNTIME_DIR", (dir.path / "run").string()};
  std::filesystem::path log = dir.path / "pd" / "VelmoraRemote" / "logs" / "input_helper.log";
  Place() { std::filesystem::create_directories(dir.path / "pd"); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(log)) return out;
    std::istringstream in(test_support::read_file(log));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Texts of the lines, without the stamp.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      auto at = l.find("] [INPUT] ");
      out.push_back(at == std::string::npos ? l : l.substr(at + 10));
    }
    return out;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& t : texts()) n += t == text ? 1 : 0;
    return n;
  }
  bool has_prefix(const std::string& p) const {
    for (const auto& t : texts())
      if (t.starts_with(p)) return true;
    return false;
  }
};

// Runs the program to its end with stderr in a file; the exit status and that text.
std::pair<int, std::string> run_to_end(const std::vector<std::string>& args, const std::filesystem::path& err_file) {
  std::vector<std::string> argv = {VELMORA_INPUT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {-1, ""};
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, test_support::read_file(err_file)};
}

std::unique_ptr<test_support::ChildProcess> start_helper(std::vector<std::string> args = {},
                                                         const std::filesystem::path& stderr_file = {}) {
  std::vector<std::string> argv = {VELMORA_INPUT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ChildOptions o;
  o.pipe_stdin = false;
  o.pipe_stdout = false;
  o.quiet_stdout = true;
  o.stderr_file = stderr_file.string();
  return std::make_unique<test_support::ChildProcess>(argv, o);
}

// An X client with a focused window that collects the keys it is sent.
class KeyWindow {
 public:
  explicit KeyWindow(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 400, 300, 0, 0, 0xFFFFFF);
    XSelectInput(dpy_, win_, KeyPressMask | ExposureMask);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~KeyWindow() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // Keysyms of the key presses that arrived within `limit`, until `want` of them.
  std::vector<KeySym> presses(std::size_t want, std::chrono::milliseconds limit = 5s) {
    std::vector<KeySym> out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != KeyPress) continue;
        char text[8];
        KeySym sym = NoSymbol;
        XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
        out.push_back(sym);
      }
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

std::pair<int, int> pointer(const std::string& display) {
  auto r = capture_testing::run(display, {"xdotool", "getmouselocation", "--shell"});
  int x = -1, y = -1;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("X=")) x = std::stoi(l.substr(2));
    if (l.starts_with("Y=")) y = std::stoi(l.substr(2));
  }
  return {x, y};
}

base::Result<ls::Connection> connect_helper(const std::string& name) {
  base::Result<ls::Connection> c = base::Err("not tried");
  test_support::eventually(
      [&] {
        c = ls::connect(platform::runtime_path(name), ih::kInputSocketKind);
        return c.ok();
      },
      10s);
  return c;
}

void write_record(ls::Connection& c, const InputEventRecord& r) {
  auto b = ih::encode(r);
  ASSERT_TRUE(c.write_all(b));
}

}  // namespace

TEST(InputHelperProgram, ArgumentErrorsExitNonZeroWithoutTouchingTheLog) {
  Place place;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--channel", "abc"}, "capture channel must be exactly 32 hexadecimal characters"},
      {{"--channel=0123456789abcdef0123456789abcdef"}, "expected either no arguments or --channel <32-hex-id>"},
  };
  for (const auto& c : cases) {
    auto [status, err] = run_to_end(c.args, place.dir.path / "stderr");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(err, "Invalid input-helper arguments: " + c.error + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(place.dir.path / "pd" / "VelmoraRemote"));
}

TEST(InputHelperProgram, OneInstancePerNameAndTakeOverAfterACrash) {
  Place place;
  auto first = start_helper();
  ASSERT_TRUE(test_support::eventually([&] { return place.has_prefix("Waiting for client connection"); }, 10s));
  EXPECT_EQ(place.count("Single instance check passed, starting pipe server..."), 1);
  std::regex format(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INPUT\] .+)");
  for (const auto& l : place.lines()) EXPECT_TRUE(std::regex_match(l, format)) << l;

  // Another channel runs beside it.
  auto other = start_helper({"--channel", "ABCDEF0123456789abcdef0123456789"});

  auto started = std::chrono::steady_clock::now();
  auto [status, err] = run_to_end({}, place.dir.path / "stderr2");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(waited, 5s);
  EXPECT_EQ(place.count("Another instance is already running (waited 5s), exiting..."), 1);
  EXPECT_GE(place.count("=== Input helper starting (root + X11 session display) ==="), 2);
  EXPECT_TRUE(test_support::eventually(
      [&] { return place.count("Single instance check passed, starting pipe server...") == 2; }));
  EXPECT_TRUE(std::filesystem::exists(platform::runtime_path("VelmoraInput-abcdef0123456789abcdef0123456789")));

  ::kill(first->pid(), SIGKILL);
  first->wait(5s);
  auto third = start_helper();
  ASSERT_TRUE(test_support::eventually(
      [&] { return place.count("Single instance check passed, starting pipe server...") == 3; }, 10s));
  auto texts = place.texts();
  auto it = std::find(texts.begin(), texts.end(), "Previous instance crashed, taking over mutex...");
  ASSERT_NE(it, texts.end());
  EXPECT_EQ(*(it + 1), "Single instance check passed, starting pipe server...");
}

TEST(InputHelperProgram, PadsOutliveAClientAndSplitWritesArriveWhole) {
  test_support::TempDir dir;
  test_support::ScopedEnv run{"VELMORA_RUNTIME_DIR", (dir.path / "run").string()};
  auto log = std::make_shared<platform::input::PadLog>();
  ih::Gamepads pads(std::make_shared<platform::input::RecordingPadBus>(log));
  ih::Injector injector(
      [] {
        return base::Result<std::unique_ptr<platform::input::SystemInput>>(
            std::unique_ptr<platform::input::SystemInput>(std::make_unique<platform::input::RecordingSystemInput>()));
      },
      nullptr);
  auto cancel = ls::Canceller::create();
  ASSERT_TRUE(cancel);
  ih::PipeServer server(platform::runtime_path("VelmoraInputPipe"));
  std::thread serving([&] {
    for (int round = 0; round < 2; ++round) (void)server.run_once(injector, pads, cancel->get());
  });
  {
    auto c = connect_helper("VelmoraInputPipe");
    ASSERT_TRUE(c) << c.error();
    auto b = ih::encode(InputEventRecord::gamepad_axis(2, 1, 0.5f));
    for (auto byte : b) {
      ASSERT_TRUE(c->write_all(std::span<const std::uint8_t>(&byte, 1)));
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(test_support::eventually([&] { return pads.size() == 1; }));
  }
  {
    auto c = connect_helper("VelmoraInputPipe");
    ASSERT_TRUE(c) << c.error();
    write_record(*c, InputEventRecord::gamepad_axis(2, 0, -0.25f));
    ASSERT_TRUE(test_support::eventually([&] { return pads.report(2) && pads.report(2)->left_x != 0; }));
  }
  serving.join();
  EXPECT_EQ(log->created, 1);  // the same pad in both connections
  EXPECT_EQ(pads.report(2)->left_y, 16383);
  EXPECT_EQ(pads.report(2)->left_x, -8191);
}

TEST(InputHelperProgram, OnlyRootMayWriteRecords) {
  if (!test_support::is_root()) GTEST_SKIP() << "needs root to act as another user";
  Place place;
  ih::set_log_path(place.dir.path / "server.log");
  auto sys = std::make_unique<platform::input::RecordingSystemInput>();
  auto* rec = sys.get();
  std::unique_ptr<platform::input::SystemInput> first(std::move(sys));
  ih::Injector injector(
      [&]() -> base::Result<std::unique_ptr<platform::input::SystemInput>> {
        if (first) return std::move(first);
        return base::Err("no second display");
      },
      nullptr);
  ih::Gamepads pads(nullptr);
  auto cancel = ls::Canceller::create();
  ASSERT_TRUE(cancel);
  auto path = platform::runtime_path("VelmoraInputPipe");
  ih::PipeServer server(path);
  std::thread serving([&] { (void)server.run_once(injector, pads, cancel->get()); });
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(path); }));
  // Open the way for another user, so that only the peer check stands between.
  std::filesystem::permissions(place.dir.path, std::filesystem::perms(0711));
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms(0711));
  std::filesystem::permissions(path, std::filesystem::perms(0666));
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto c = ls::connect(path, ih::kInputSocketKind);
    if (!c) _exit(4);
    auto b = ih::encode(InputEventRecord::mouse_move_abs(1, 1));
    (void)c->write_all(b);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  auto log_text = [&] {
    return std::filesystem::exists(place.dir.path / "server.log")
               ? test_support::read_file(place.dir.path / "server.log")
               : std::string();
  };
  EXPECT_TRUE(
      test_support::eventually([&] { return log_text().find("Refusing client with uid 65534") != std::string::npos; }));
  cancel->get()->cancel();
  serving.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(rec->calls.empty());
  EXPECT_EQ(log_text().find("Client connected"), std::string::npos);
}

class InputHelperX : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = capture_testing::Xvfb::start(1280, 720);
    if (!x) GTEST_SKIP() << "no Xvfb: " << x.error();
    xvfb_ = std::move(*x);
    display_env_.emplace("DISPLAY", xvfb_->display());
  }
  Place place_;
  std::unique_ptr<capture_testing::Xvfb> xvfb_;
  std::optional<test_support::ScopedEnv> display_env_;
};

TEST_F(InputHelperX, RecordsMoveThePointerAndTypeKeys) {
  KeyWindow window(xvfb_->display());
  ASSERT_TRUE(window.ok());
  auto helper = start_helper();
  auto c = connect_helper("VelmoraInputPipe");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(place_.has_prefix("DIAG: XTest test = OK"));
  EXPECT_EQ(place_.count("DIAG: Selected input method = XTest"), 1);

  // The move one byte at a time: it must still arrive whole.
  auto move = ih::encode(InputEventRecord::mouse_move_abs(32768, 16384));
  for (auto byte : move) ASSERT_TRUE(c->write_all(std::span<const std::uint8_t>(&byte, 1)));
  EXPECT_TRUE(test_support::eventually([&] {
    return pointer(xvfb_->display()) == std::pair{640, 180};
  })) << pointer(xvfb_->display()).first;

  for (std::uint8_t t : {5, 7, 13, 0, 200})
    write_record(*c, InputEventRecord::make(static_cast<ih::InputEventType>(t), 1, 1));
  write_record(*c, *InputEventRecord::key(0x1E, true));  // a
  write_record(*c, *InputEventRecord::key(0x1E, false));
  write_record(*c, *InputEventRecord::key(0xE036, true));  // right Shift, as the viewer sends it
  write_record(*c, *InputEventRecord::key(0xE036, false));
  write_record(*c, InputEventRecord::text_unit(0xE9));  // é
  auto keys = window.presses(3);
  EXPECT_EQ(keys, (std::vector<KeySym>{XK_a, XK_Shift_R, XK_eacute}));
  c->close();
  EXPECT_TRUE(
      test_support::eventually([&] { return place_.count("Pipe disconnected after 11 events (0 failed)") == 1; }));
  // What was typed is not in the log.
  EXPECT_EQ(test_support::read_file(place_.log).find("0x1e"), std::string::npos);
}

TEST_F(InputHelperX, TheHostsInputSenderDrivesTheHelper) {
  KeyWindow window(xvfb_->display());
  ASSERT_TRUE(window.ok());
  auto helper = start_helper();
  input_sender::InputSender sender(platform::runtime_path(input_sender::kDefaultInputSocket));
  int sleeps = 0;
  ASSERT_TRUE(sender.connect(40, [&](std::chrono::milliseconds d) {
    ++sleeps;
    std::this_thread::sleep_for(d);
    return true;
  }));
  ASSERT_TRUE(sender.send_mouse_move_absolute(16384, 32768));
  ASSERT_TRUE(sender.send_key(0x30, true));  // b
  ASSERT_TRUE(sender.send_key(0x30, false));
  EXPECT_TRUE(test_support::eventually([&] { return pointer(xvfb_->display()) == std::pair{320, 360}; }));
  EXPECT_EQ(window.presses(1), (std::vector<KeySym>{XK_b}));
}

// The capture helper's fallback reaches the same helper: both writers open the socket as it is
// served.
TEST_F(InputHelperX, TheCaptureHelpersFallbackDrivesTheHelper) {
  KeyWindow window(xvfb_->display());
  ASSERT_TRUE(window.ok());
  auto helper = start_helper();
  capture_helper::InputHelperSlot slot(platform::runtime_path(ih::kDefaultInputSocket).string());
  // One attempt a second: a clock a second further on at each call lets every call try.
  auto t = base::Clock::steady_now();
  slot.now = [&] { return t += 1s; };
  ASSERT_TRUE(test_support::eventually([&] { return slot.send(ih::InputEventType::MouseMoveAbs, 16384, 32768); }));
  ASSERT_TRUE(slot.send(ih::InputEventType::Key, 0x30, 1));  // b
  ASSERT_TRUE(slot.send(ih::InputEventType::Key, 0x30, 0));
  EXPECT_TRUE(test_support::eventually([&] { return pointer(xvfb_->display()) == std::pair{320, 360}; }));
  EXPECT_EQ(window.presses(1), (std::vector<KeySym>{XK_b}));
}

// Whether every injector the root window's spare-key note names has left the server: a killed
// helper's window goes when the server closes its connection, which a busy server does a while
// after the kill.
bool spare_key_owners_gone(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  std::vector<unsigned long> owners;
  if (Atom note = XInternAtom(d, "_VELMORA_SPARE_KEYS", True); note != None) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, note, 0, 1024, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i + 1 < n; i += 2) owners.push_back(v[i]);
    }
    if (data != nullptr) XFree(data);
  }
  Window r = 0, parent = 0;
  Window* kids = nullptr;
  unsigned int count = 0;
  bool gone = XQueryTree(d, root, &r, &parent, &kids, &count) != 0;
  for (unsigned int i = 0; gone && i < count; ++i)
    gone = std::find(owners.begin(), owners.end(), kids[i]) == owners.end();
  if (kids != nullptr) XFree(kids);
  XCloseDisplay(d);
  return gone;
}

// Every connection has a helper of its own, and the host stops each one without a word (as a
// kill): the next helper takes back the spare key codes its predecessor left mapped, so the
// road's text and a long mixed-script one come out exactly 20 times of 20.
TEST_F(InputHelperX, TextIsTypedExactlyEveryConnection) {
  const auto keymap = capture_testing::run(xvfb_->display(), {"xmodmap", "-pke"}).out;
  auto reader = input_testing::TextReader::start(xvfb_->display());
  ASSERT_TRUE(reader) << reader.error();
  const std::string mixed = input_testing::mixed_text();
  const auto helper_err = place_.dir.path / "helper-stderr";
  // What went wrong, should a helper end or stall: its log, and what the last one printed.
  auto helper_said = [&] {
    return "\nthe helper's log:\n" + test_support::read_file(place_.log) + "\nthe last helper's stderr:\n" +
           (std::filesystem::exists(helper_err) ? test_support::read_file(helper_err) : std::string());
  };
  for (int run = 0; run < 20; ++run) {
    auto helper = start_helper({}, helper_err);
    input_sender::InputSender sender(platform::runtime_path(input_sender::kDefaultInputSocket));
    ASSERT_TRUE(sender.connect(40, [](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
      return true;
    }));
    for (const std::string& text : {std::string(input_testing::kRoadText), mixed}) {
      ASSERT_TRUE(sender.send_text(text)) << "connection " << run << helper_said();
      ASSERT_EQ(input_testing::difference((*reader)->take(text.size()), text), "")
          << "connection " << run << ": " << (*reader)->keysyms() << helper_said();
    }
    sender.disconnect();
    helper->stop();
    // The next one takes back the codes of a helper that is gone; one started while the server
    // still keeps the killed one's connection finds them held and makes do with the few left.
    ASSERT_TRUE(test_support::eventually([&] { return spare_key_owners_gone(xvfb_->display()); }, 10s))
        << "connection " << run << ": the killed helper's window stays" << helper_said();
  }
  // The last helper's codes too go back with the next injector's end.
  auto sys = platform::input::open_xtest(xvfb_->display());
  ASSERT_TRUE(sys) << sys.error();
  const platform::input::Input pair[2] = {
      platform::input::KeyInput{0, 0x416, platform::input::kKeyUnicode},
      platform::input::KeyInput{0, 0x416, platform::input::kKeyUnicode | platform::input::kKeyUp}};
  ASSERT_EQ((*sys)->send_input(pair), 2u);
  EXPECT_EQ((*reader)->take(2), "\xD0\x96");  // Ж
  sys->reset();
  EXPECT_EQ(capture_testing::run(xvfb_->display(), {"xmodmap", "-pke"}).out, keymap);
}
