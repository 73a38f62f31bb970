#pragma once
// The capture thread's way to the display of the session in the foreground: logind's active
// seat0 session names it; when it cannot be opened, the display the helper started on is tried.
// Session events mark a change, which the capture loop takes on its next pass.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "capture_loop/backend.h"
#include "platform/sessions.h"

namespace capture_helper {

class InputDisplay {
 public:
  // `start_display`: the display the helper was started on (empty: $DISPLAY).
  InputDisplay(platform::SessionSource& sessions, std::shared_ptr<capture_loop::DisplayTarget> target,
               std::string start_display);

  // Once, before any other thread runs: XAUTHORITY is pointed at `cookies`, a file of our own
  // that holds the start display's X authority, to which each followed session's is added. The
  // variable itself never changes afterwards, so no thread reads it while it is written.
  static void take_over_cookies(const std::filesystem::path& cookies);

  // Points the backend at the active session's display, else at the start display; false (and
  // the target left as it was) when neither opens.
  bool switch_to_input_display();
  // A session event: the foreground session may have changed.
  void note_change() { changed_.store(true); }
  // True once per noted change.
  bool take_change() { return changed_.exchange(false); }

 private:
  platform::SessionSource& sessions_;
  std::shared_ptr<capture_loop::DisplayTarget> target_;
  std::string start_display_;
  std::atomic<bool> changed_{false};
};

}  // namespace capture_helper
