// The program: command line, start-up diagnostics, single instance and the serve loop.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "input_helper/input_helper.h"
#include "input_helper/input_socket.h"
#include "platform/paths.h"

namespace input_helper {

namespace pi = platform::input;

base::Result<std::optional<std::string>> parse_command_line(std::span<const std::string> args) {
  if (args.empty()) return std::optional<std::string>();
  if (args.size() != 2 || args[0] != "--channel")
    return base::Err("expected either no arguments or --channel <32-hex-id>");
  std::string id = args[1];
  bool hex = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
             });
  if (!hex) return base::Err("capture channel must be exactly 32 hexadecimal characters");
  for (auto& c : id)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return std::optional<std::string>(id);
}

Names names_for(const std::optional<std::string>& channel) {
  if (!channel) return {kDefaultInputSocket, "VelmoraInputHelperMutex.lock"};
  return {"VelmoraInput-" + *channel, "VelmoraInputHelper-" + *channel + ".lock"};
}

InstanceLock acquire_instance(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  InstanceLock out;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.error = fmt::format("{}: {} (os error {})", path.string(), std::strerror(errno), errno);
    return out;
  }
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      out.error = fmt::format("flock: {} (os error {})", std::strerror(errno), errno);
      ::close(fd);
      return out;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      out.outcome = InstanceOutcome::busy;
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A pid left in the file was written by a holder that never let go: it died holding it.
  char old[32] = {};
  ssize_t n = ::pread(fd, old, sizeof old - 1, 0);
  out.outcome = n > 0 ? InstanceOutcome::took_over : InstanceOutcome::acquired;
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the record; the next instance then sees a clean start.
  }
  out.fd = fd;
  return out;
}

namespace {

void diagnostics(const std::string& display) {
  if (const char* s = std::getenv("XDG_SESSION_ID"); s != nullptr && *s != '\0')
    log(fmt::format("DIAG: Session ID = {}", s));
  uid_t uid = ::geteuid();
  std::string user = std::to_string(uid);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) user = found->pw_name;
  log(fmt::format("DIAG: Running as {}\\{}", platform::computer_name(), user));
  log(fmt::format("DIAG: Display = {}", display));
}

}  // namespace

int main(std::span<const std::string> args) {
  // A closed standard error must not end the helper.
  ::signal(SIGPIPE, SIG_IGN);
  auto parsed = parse_command_line(args);
  if (!parsed) {
    std::fprintf(stderr, "Invalid input-helper arguments: %s\n", parsed.error().c_str());
    return 2;
  }
  Names names = names_for(*parsed);

  (void)platform::ensure_logs_dir();  // a folder that cannot be made only loses the lines
  set_log_path(platform::logs_dir() / kLogFileName);

  log("=== Input helper starting (root + X11 session display) ===");
  const char* d = std::getenv("DISPLAY");
  std::string display = d != nullptr ? d : "";
  diagnostics(display);

  auto driver = pi::open_uinput_driver();
  if (driver)
    log("uinput driver loaded successfully - using kernel-level input injection");
  else
    log(fmt::format("uinput driver not available - using XTest ({})", driver.error()));

  auto bus = pi::connect_uinput_pad_bus();
  if (!bus) std::fprintf(stderr, "[VirtualGamepad] Failed to connect to the uinput pad bus: %s\n", bus.error().c_str());
  if (bus)
    log("uinput pad bus connected - virtual gamepad support enabled");
  else
    log("uinput pad bus not available - gamepad forwarding disabled (make /dev/uinput writable)");
  Gamepads pads(bus ? std::move(*bus) : nullptr);

  // The display is opened anew only when its connection was lost: the injector reopens it now and
  // then, and a fresh connection would give up the key codes lent to text and half a surrogate pair.
  auto current = std::make_shared<std::shared_ptr<pi::SystemInput>>();
  auto opener = [display, current]() -> base::Result<std::unique_ptr<pi::SystemInput>> {
    if (!*current || !(*current)->connected()) {
      auto x = pi::open_xtest(display);
      if (!x) return x.err();
      *current = std::move(*x);
    }
    return pi::share(*current);
  };
  Injector injector(opener, driver ? std::move(*driver) : std::unique_ptr<pi::KernelDriver>());
  auto desk = injector.sync_input_desktop();
  injector.set_current_desktop(desk);
  log(fmt::format("DIAG: Initial desktop sync = 0x{:X}", desk));
  log(fmt::format("DIAG: Selected input method = {}", injector.self_test()));

  std::filesystem::path lock_path;
  if (auto dir = platform::ensure_runtime_dir(); dir)
    lock_path = *dir / names.lock;
  else
    lock_path = platform::runtime_path(names.lock);
  auto lock = acquire_instance(lock_path, std::chrono::seconds(5));
  switch (lock.outcome) {
    case InstanceOutcome::failed: log(fmt::format("Failed to create mutex: {}", lock.error)); return 0;
    case InstanceOutcome::busy: log("Another instance is already running (waited 5s), exiting..."); return 0;
    case InstanceOutcome::took_over: log("Previous instance crashed, taking over mutex..."); [[fallthrough]];
    case InstanceOutcome::acquired: log("Single instance check passed, starting pipe server..."); break;
  }

  PipeServer server(platform::runtime_path(names.socket));
  for (;;) {
    auto st = server.run_once(injector, pads);
    if (st)
      log("Pipe server disconnected, restarting...");
    else
      log(fmt::format("Pipe server error: {}, restarting...", st.error()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace input_helper
