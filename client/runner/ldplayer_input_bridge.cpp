#include "ldplayer_input_bridge.h"

// Before Xlib, whose Status macro would clash.
#include "platform/x11/connection.h"
#include "platform/command_runner.h"
#include "runner_log.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace runner {

namespace {

constexpr const char* kLogFile = "ldplayer-input-bridge.log";
void Log(const char* message) { AppendRunnerLog(kLogFile, message); }

bool trusted_node(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == getuid()) && (st.st_mode & S_IWOTH) == 0;
}

std::string lock_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime != nullptr && *runtime != '\0' ? runtime : "/tmp";
  return folder + "/velmora_remote.ldplayer-input-bridge." + std::to_string(getuid()) + ".lock";
}

}  // namespace

std::string VerticalWheelLine(int n) {
  return "sendevent /dev/input/event4 2 8 " + std::to_string(n) + "; sendevent /dev/input/event4 0 0 0\n";
}
std::string HorizontalWheelLine(int n) {
  return "sendevent /dev/input/event2 2 6 " + std::to_string(n) + "; sendevent /dev/input/event2 0 0 0\n";
}

int AccumulateWheel(std::int32_t& remainder, int delta) {
  remainder += delta;
  int n = remainder / 120;
  remainder %= 120;
  return n;
}

void BridgeLineQueue::push(std::string line) {
  if (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
}

bool TrustedAdb(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0 || !trusted_node(st))
    return false;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  for (; !folder.empty(); folder = folder.parent_path()) {
    struct stat fs {};
    if (stat(folder.c_str(), &fs) != 0 || !S_ISDIR(fs.st_mode)) return false;
    // A sticky shared folder (/tmp) cannot have our file replaced by others.
    if (!(fs.st_uid == 0 || fs.st_uid == getuid()) || ((fs.st_mode & S_IWOTH) && !(fs.st_mode & S_ISVTX))) return false;
    if (folder == folder.parent_path()) break;
  }
  return true;
}

LdPlayerInputBridge::LdPlayerInputBridge() = default;
LdPlayerInputBridge::~LdPlayerInputBridge() { Stop(); }

std::string LdPlayerInputBridge::FindAdb() {
  const char* named = std::getenv("VELMORA_LDPLAYER_ADB");
  if (named != nullptr && named[0] == '/' && TrustedAdb(named)) return named;  // never relative to the cwd
  return FindAdbNextToEmulator();
}

std::string LdPlayerInputBridge::FindAdbNextToEmulator() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", lec);
    if (lec) continue;
    std::string name = exe.filename().string();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "dnplayer" && name != "dnplayer.exe") continue;
    std::string adb = (exe.parent_path() / "adb").string();
    if (TrustedAdb(adb)) return adb;
  }
  return {};
}

bool LdPlayerInputBridge::RunAdbCommand(const std::string& adb, const char* const* arguments, std::string& output) {
  std::vector<std::string> argv{adb};
  for (const char* const* a = arguments; *a != nullptr; ++a) argv.emplace_back(*a);
  platform::CommandOptions options;
  options.timeout = std::chrono::milliseconds(1500);
  options.max_output = 64 * 1024;
  auto result = platform::SystemRunner().run(argv, options);
  output = result.ok() ? std::move(result->stdout_text) : std::string();
  return result.ok() && result->success();
}

bool LdPlayerInputBridge::QueryAndroidFocus(const std::string& adb) {
  const char* args[] = {"shell", "dumpsys window windows | grep -m 1 mCurrentFocus", nullptr};
  std::string out;
  if (!RunAdbCommand(adb, args, out)) {
    Log("adb focus query failed");
    return false;
  }
  return out.find("app.velmora.remote") != std::string::npos;
}

bool LdPlayerInputBridge::IsLdPlayerForeground() {
  Display* d = monitor_conn_->display();
  platform::x11::ErrorTrap trap(d);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  Window window = 0;
  if (XGetWindowProperty(d, monitor_conn_->root(), active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && count == 1 && format == 32)
    window = *reinterpret_cast<Window*>(data);
  if (data != nullptr) XFree(data);
  if (window == 0) return false;
  XClassHint hint{};
  bool match = false;
  if (XGetClassHint(d, window, &hint) != 0) {
    match = hint.res_class != nullptr && std::strcmp(hint.res_class, "LDPlayerMainFrame") == 0;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  trap.sync();
  return match;
}

bool LdPlayerInputBridge::Start() {
  if (running_.exchange(true)) return true;
  // One bridge per user session: the lock is held for as long as this one runs.
  int fd = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // In a shared /tmp another user could make the file first and hold its lock for good.
  struct stat lock_st {};
  if (fd >= 0 && (fstat(fd, &lock_st) != 0 || !S_ISREG(lock_st.st_mode) || lock_st.st_uid != getuid())) {
    close(fd);
    fd = -1;
  }
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) close(fd);
    running_ = false;
    return false;
  }
  lock_fd_ = fd;
  auto grab = platform::x11::Connection::open("");
  auto monitor = platform::x11::Connection::open("");
  if (!grab.ok() || !monitor.ok()) {
    Log("hook installation failed");
    Stop();
    return false;
  }
  grab_conn_ = std::move(*grab);
  monitor_conn_ = std::move(*monitor);
  {
    std::lock_guard guard(process_lock_);
    adb_path_ = FindAdb();
    Log(adb_path_.empty() ? "started without adb" : "started with LDPlayer adb");
  }
  try {
    grabber_ = std::thread([this] { GrabLoop(); });
    monitor_ = std::thread([this] { MonitorFocus(); });
    writer_ = std::thread([this] { WriterLoop(); });
  } catch (const std::system_error&) {
    // No grab may outlive the threads that serve it.
    Stop();
    return false;
  }
  return true;
}

void LdPlayerInputBridge::Stop() {
  {
    std::lock_guard guard(queue_lock_);
    if (!running_.exchange(false)) {
      if (lock_fd_ < 0) return;
    }
  }
  focused_ = false;
  queue_wake_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  if (writer_.joinable()) writer_.join();
  if (grabber_.joinable()) grabber_.join();  // it drops its grabs on the way out
  grab_conn_.reset();
  monitor_conn_.reset();
  {
    std::lock_guard guard(process_lock_);
    StopAdbShellLocked();
  }
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

void LdPlayerInputBridge::MonitorFocus() {
  bool first = true, previous = false;
  while (running_) {
    bool front = IsLdPlayerForeground();
    if (first) Log(front ? "monitor sees LDPlayer foreground" : "monitor waiting for LDPlayer");
    first = false;
    bool now = false;
    if (front) {
      std::string adb;
      {
        std::lock_guard guard(process_lock_);
        if (adb_path_.empty()) adb_path_ = FindAdb();
        adb = adb_path_;
      }
      if (!adb.empty()) now = QueryAndroidFocus(adb);
    }
    focused_ = now;
    if (now != previous) {
      Log(now ? "Android remote activity focused" : "Android remote activity lost focus");
      if (now) RunAdbShell();
    }
    previous = now;
    for (int i = 0; i < 10 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void LdPlayerInputBridge::EnqueueLine(std::string line) {
  {
    std::lock_guard guard(queue_lock_);
    queue_.push(std::move(line));
  }
  queue_wake_.notify_one();
}

bool LdPlayerInputBridge::RunAdbShell() {
  std::lock_guard guard(process_lock_);
  if (shell_input_ && shell_.is_running()) return true;
  StopAdbShellLocked();
  if (adb_path_.empty()) adb_path_ = FindAdb();
  if (adb_path_.empty()) return false;
  auto started = platform::spawn_with_input({adb_path_, "shell"});
  if (!started.ok()) return false;
  shell_ = std::move(started->process);
  shell_input_ = std::move(started->input);
  return true;
}

void LdPlayerInputBridge::StopAdbShellLocked() {
  shell_input_.reset();  // its end of input: a shell that reads it ends by itself
  if (shell_.valid() && !shell_.wait_for_exit(std::chrono::milliseconds(200))) {
    (void)shell_.terminate();
    shell_.wait_for_exit(std::chrono::milliseconds(200));
  }
  shell_ = {};
}

void LdPlayerInputBridge::WriterLoop() {
  // A shell that went away turns a write into EPIPE here, never a signal for the process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  for (;;) {
    std::string line;
    {
      std::unique_lock guard(queue_lock_);
      queue_wake_.wait(guard, [this] { return !running_ || !queue_.lines().empty(); });
      if (!running_) return;
      line = std::move(queue_.lines().front());
      queue_.lines().pop_front();
    }
    if (!RunAdbShell()) continue;
    std::lock_guard guard(process_lock_);
    ssize_t written = shell_input_ ? write(shell_input_.get(), line.data(), line.size()) : -1;
    if (written != static_cast<ssize_t>(line.size())) {
      if (written < 0 && errno == EPIPE) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      StopAdbShellLocked();
    }
  }
}

void LdPlayerInputBridge::GrabLoop() {
  Display* d = grab_conn_->display();
  Window root = grab_conn_->root();
  XkbSetDetectableAutoRepeat(d, True, nullptr);
  std::vector<KeyCode> keys;
  for (KeySym sym : {XK_Alt_R, XK_Hangul})
    if (KeyCode code = XKeysymToKeycode(d, sym); code != 0) keys.push_back(code);
  bool grabbed = false, right_down = false, hangul_held = false;
  std::int32_t vertical = 0, horizontal = 0;
  auto set_grabs = [&](bool on) {
    platform::x11::ErrorTrap trap(d);
    for (unsigned button = 3; button <= 7; ++button) {
      if (on)
        XGrabButton(d, button, AnyModifier, root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                    GrabModeAsync, None, None);
      else
        XUngrabButton(d, button, AnyModifier, root);
    }
    for (KeyCode k : keys) {
      if (on)
        XGrabKey(d, k, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
      else
        XUngrabKey(d, k, AnyModifier, root);
    }
    trap.sync();
    grabbed = on;
    engaged_ = on;
  };
  const int fd = ConnectionNumber(d);
  while (running_ && grab_conn_->alive()) {
    bool want = focused_.load();
    if (want != grabbed) set_grabs(want);
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ButtonPress || e.type == ButtonRelease) {
        bool press = e.type == ButtonPress;
        unsigned b = e.xbutton.button;
        if (b == 3) {
          // An up goes out the way its down went, engaged or not.
          if (press && !right_down) {
            right_down = true;
            EnqueueLine(kRightDownLine);
          } else if (!press && right_down) {
            right_down = false;
            EnqueueLine(kRightUpLine);
          }
        } else if (press && b >= 4 && b <= 7) {
          bool vert = b <= 5;
          int delta = (b == 4 || b == 7) ? 120 : -120;
          int n = AccumulateWheel(vert ? vertical : horizontal, delta);
          if (n != 0) EnqueueLine(vert ? VerticalWheelLine(n) : HorizontalWheelLine(n));
        }
      } else if (e.type == KeyPress) {
        if (!hangul_held) EnqueueLine(kHangulLine);
        hangul_held = true;
      } else if (e.type == KeyRelease) {
        hangul_held = false;
      }
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 20);
  }
  if (grabbed) set_grabs(false);
  XFlush(d);
}

}  // namespace runner
