#include "capture_helper/input_display.h"

#include "capture_helper/capture_loop.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/x11/connection.h"

#include <cstdlib>
#include <mutex>

namespace capture_helper {
namespace {

// The display's name when it opens now, else the reason.
base::Result<std::string> try_open(const std::string& display) {
  VR_TRY(auto conn, platform::x11::Connection::open(display));
  return conn->name();
}

constexpr std::size_t kMaxCookies = 64 * 1024;

// Set once by take_over_cookies: our cookie file and the start display's entries.
std::mutex g_cookies_mu;
std::filesystem::path g_cookies;
std::string g_start_cookies;

// The start display's entries and those of `session_file`, which logind's answer names only
// when the session's user owns it. Xlib picks the entry of the display it opens.
void add_session_cookies(const std::string& session_file) {
  std::lock_guard l(g_cookies_mu);
  if (g_cookies.empty() || session_file.empty()) return;
  auto theirs = platform::read_regular_file(session_file, kMaxCookies);
  if (!theirs) {
    VLOG_WARN(kTarget, "Session X authority unreadable: {}", theirs.error());
    return;
  }
  if (auto st = platform::write_file_atomic(g_cookies, g_start_cookies + *theirs, 0600); !st)
    VLOG_WARN(kTarget, "Session X authority not taken: {}", st.error());
}

}  // namespace

void InputDisplay::take_over_cookies(const std::filesystem::path& cookies) {
  // Where Xlib looked so far: XAUTHORITY, else the home folder's file.
  std::string own;
  if (const char* v = std::getenv("XAUTHORITY"); v && *v)
    own = v;
  else if (const char* home = std::getenv("HOME"); home && *home)
    own = std::string(home) + "/.Xauthority";
  std::string start;
  if (!own.empty()) {
    auto read = platform::read_regular_file(own, kMaxCookies);
    if (read) start = std::move(*read);
  }
  if (auto st = platform::write_file_atomic(cookies, start, 0600); !st) {
    VLOG_WARN(kTarget, "Session X authority not followed: {}", st.error());
    return;
  }
  ::setenv("XAUTHORITY", cookies.c_str(), 1);
  std::lock_guard l(g_cookies_mu);
  g_cookies = cookies;
  g_start_cookies = std::move(start);
}

InputDisplay::InputDisplay(platform::SessionSource& sessions, std::shared_ptr<capture_loop::DisplayTarget> target,
                           std::string start_display)
    : sessions_(sessions), target_(std::move(target)), start_display_(std::move(start_display)) {}

bool InputDisplay::switch_to_input_display() {
  auto active = sessions_.active_console_session();
  base::Result<std::string> opened = base::Err("no active seat0 session with a display");
  if (active && !active->display.empty()) {
    add_session_cookies(active->xauthority);
    opened = try_open(active->display);
  }
  if (!opened) {
    const std::string first = opened.error();
    VLOG_WARN(kTarget, "Opening the input display failed: {}, trying the start display...", first);
    opened = try_open(start_display_);
    if (!opened) {
      VLOG_WARN(kTarget, "Opening the start display also failed: {}", opened.error());
      VLOG_WARN(kTarget, "Failed to open input display: {}", first);
      return false;
    }
    VLOG_INFO(kTarget, "Successfully opened the start display!");
  }
  // Each pipeline and grabber opens its own connection to it from now on.
  target_->display = *opened;
  VLOG_INFO(kTarget, "Successfully switched to input display {} (possibly login screen)", *opened);
  return true;
}

}  // namespace capture_helper
