#include "xvfb.h"

#include <fstream>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#undef Status
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

extern char** environ;

namespace capture_testing {
namespace {

std::vector<std::string> env_with_display(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  env.push_back("DISPLAY=" + display);
  return env;
}

std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height, std::vector<std::string> extra_args) {
  std::unique_ptr<Xvfb> x(new Xvfb());
  x->width_ = width;
  x->height_ = height;
  x->server_args_ = {"-screen", "0", fmt::format("{}x{}x24", width, height), "-nolisten", "tcp", "-noreset"};
  x->server_args_.insert(x->server_args_.end(), extra_args.begin(), extra_args.end());
  VR_TRY_STATUS(x->launch(false));
  return x;
}

namespace {

// Exact 60 and 144 Hz timings.
constexpr const char* kDummyXorgConfig = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 64000
  DacSpeed 400
EndSection
Section "Monitor"
  Identifier "mon"
  Option "ReducedBlanking" "true"
  HorizSync 44.9-45.1, 67.4-67.6, 88.7-88.9, 159.8-160.0
  VertRefresh 59.9-60.1, 143.9-144.1
  Modeline "2560x1440_60" 241.536 2560 2608 2640 2720 1440 1443 1448 1480 +hsync -vsync
  Modeline "1920x1080_144" 332.7648 1920 1968 2000 2080 1080 1083 1088 1111 +hsync -vsync
  Modeline "1920x1080_60" 148.5 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1280x720_60" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "mon"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080_60" "2560x1440_60" "1920x1080_144" "1280x720_60"
    Virtual 2560 1440
  EndSubSection
EndSection
)";

}  // namespace

base::Result<std::unique_ptr<Xvfb>> Xvfb::start_dummy_xorg(const std::string& folder) {
  const std::string conf = folder + "/xorg.conf";
  {
    std::ofstream out(conf);
    out << kDummyXorgConfig;
    if (!out) return base::Err("cannot write " + conf);
  }
  return start_xorg(conf, folder + "/xorg.log");
}

base::Result<std::unique_ptr<Xvfb>> Xvfb::start_xorg(const std::string& config, const std::string& log_file) {
  std::unique_ptr<Xvfb> x(new Xvfb());
  x->program_ = "/usr/lib/xorg/Xorg";
  x->server_args_ = {"-config",   config, "-logfile",    log_file,   "-noreset",
                     "-nolisten", "tcp",  "-novtswitch", "-sharevts"};
  VR_TRY_STATUS(x->launch(false));
  return x;
}

// A display number the server locks: -displayfd takes no lock file, so servers in other network
// namespaces (whose abstract sockets this one cannot see) could be handed the same number.
base::Status Xvfb::launch(bool fixed_number) {
  static thread_local std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!fixed_number) {
      const int n = std::uniform_int_distribution<int>(1000, 29999)(pick);
      if (access(fmt::format("/tmp/.X{}-lock", n).c_str(), F_OK) == 0 ||
          access(fmt::format("/tmp/.X11-unix/X{}", n).c_str(), F_OK) == 0)
        continue;
      display_ = ":" + std::to_string(n);
    }
    std::vector<std::string> args = {program_, display_};
    args.insert(args.end(), server_args_.begin(), server_args_.end());
    auto argv = cstrs(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    int rc = posix_spawnp(&pid_, program_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(devnull);
    if (rc != 0) {
      pid_ = -1;
      return base::Err(fmt::format("spawn {}: {}", program_, std::strerror(rc)));
    }
    // Ready once a client gets in; a server that ends lost the number to another (its lock).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended = true;
        pid_ = -1;
        break;
      }
      if (Display* d = XOpenDisplay(display_.c_str())) {
        XCloseDisplay(d);
        // Another server that took the number first answers too, until ours gives up on it.
        if (lock_holder() == pid_) return base::ok();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      stop();
      return base::Err(fmt::format("{} on {} accepts no clients", program_, display_));
    }
    if (fixed_number) return base::Err(fmt::format("{} could not take {}", program_, display_));
  }
  return base::Err(fmt::format("{} found no free display", program_));
}

base::Status Xvfb::restart() {
  stop();
  // The old server's lock file may linger for a moment.
  for (int i = 0; i < 50; ++i) {
    if (launch(true).ok()) return base::ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::Err("Xvfb restart failed");
}

pid_t Xvfb::lock_holder() const {
  std::ifstream lock(fmt::format("/tmp/.X{}-lock", display_.substr(1)));
  long pid = -1;
  lock >> pid;
  return lock ? static_cast<pid_t>(pid) : -1;
}

void Xvfb::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A server stuck on its way out must not hold the test: it is killed after a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int st = 0;
  while (waitpid(pid_, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

Xvfb::~Xvfb() { stop(); }

CommandResult run(const std::string& display, const std::vector<std::string>& argv_in) {
  CommandResult res;
  std::vector<std::string> args = argv_in;
  auto argv = cstrs(args);
  auto env_s = env_with_display(display);
  auto env = cstrs(env_s);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return res;
  }
  // A client stuck on its server ends the test with what it printed, not a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      timed_out = true;
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timed_out) {
    kill(pid, SIGKILL);
    res.out += fmt::format("\n{} did not end within 30 s", argv_in.front());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  res.exit_code = !timed_out && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

base::Result<std::unique_ptr<TestWindow>> TestWindow::create(const std::string& display, int x, int y, int w, int h,
                                                             std::uint32_t rgb) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return base::Err("cannot open display " + display);
  // The test may stop the server under this window; that must not end the test process.
  XSetIOErrorExitHandler(
      dpy, [](Display*, void*) {}, nullptr);
  std::unique_ptr<TestWindow> t(new TestWindow());
  t->dpy_ = dpy;
  XSetWindowAttributes a{};
  a.background_pixel = rgb;
  a.override_redirect = True;  // no window manager here; position exactly as asked
  t->window_ = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
  XMapRaised(dpy, t->window_);
  XSync(dpy, False);
  return t;
}

TestWindow::~TestWindow() {
  if (dpy_) {
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
  }
}

void TestWindow::move(int x, int y) {
  XMoveWindow(dpy_, window_, x, y);
  XSync(dpy_, False);
}

void TestWindow::set_font_cursor(unsigned shape) {
  Cursor c = XCreateFontCursor(dpy_, shape);
  XDefineCursor(dpy_, window_, c);
  XSync(dpy_, False);
}

void TestWindow::set_box_cursor(int size) {
  Window root = DefaultRootWindow(dpy_);
  Pixmap src = XCreatePixmap(dpy_, root, static_cast<unsigned>(size), static_cast<unsigned>(size), 1);
  GC gc = XCreateGC(dpy_, src, 0, nullptr);
  XSetForeground(dpy_, gc, 1);
  XFillRectangle(dpy_, src, gc, 0, 0, static_cast<unsigned>(size), static_cast<unsigned>(size));
  XColor fg{}, bg{};
  fg.red = fg.green = fg.blue = 0xffff;
  Cursor c =
      XCreatePixmapCursor(dpy_, src, src, &fg, &bg, static_cast<unsigned>(size / 2), static_cast<unsigned>(size / 2));
  XDefineCursor(dpy_, window_, c);
  XFreeGC(dpy_, gc);
  XFreePixmap(dpy_, src);
  XSync(dpy_, False);
}

base::Status paint_root(const std::string& display, std::uint32_t rgb) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return base::Err("cannot open display " + display);
  XSetWindowBackground(dpy, DefaultRootWindow(dpy), rgb);
  XClearWindow(dpy, DefaultRootWindow(dpy));
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return base::ok();
}

base::Status paint_root_noise(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return base::Err("cannot open display " + display);
  const int scr = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
  Window root = RootWindow(dpy, scr);
  std::vector<char> pixels(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t s = 0x9E3779B9;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      // Smooth bands with a little noise, like text and gradients rather than pure static.
      std::uint32_t v = ((static_cast<std::uint32_t>(x + y) >> 3) & 0xff) ^ (s & 0x1f);
      std::uint32_t px = (v << 16) | (((x >> 4) & 0xff) << 8) | ((y >> 2) & 0xff);
      std::memcpy(&pixels[(static_cast<std::size_t>(y) * w + x) * 4], &px, 4);
    }
  }
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, scr), static_cast<unsigned>(DefaultDepth(dpy, scr)), ZPixmap, 0,
                             pixels.data(), static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  Pixmap pm = XCreatePixmap(dpy, root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            static_cast<unsigned>(DefaultDepth(dpy, scr)));
  GC gc = XCreateGC(dpy, pm, 0, nullptr);
  XPutImage(dpy, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  img->data = nullptr;  // ours
  XDestroyImage(img);
  XSetWindowBackgroundPixmap(dpy, root, pm);
  XClearWindow(dpy, root);
  XFreeGC(dpy, gc);
  XFreePixmap(dpy, pm);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return base::ok();
}

}  // namespace capture_testing
