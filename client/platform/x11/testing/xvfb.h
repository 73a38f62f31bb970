#pragma once
// Test support: a private Xvfb server, external X clients (xdotool) and simple windows.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

struct _XDisplay;

namespace capture_testing {

class Xvfb {
 public:
  // Starts Xvfb on a free display number, which it locks, with one screen of the given size;
  // `extra_args` go after the usual ones (e.g. "-extension", "MIT-SCREEN-SAVER").
  static base::Result<std::unique_ptr<Xvfb>> start(int width = 1920, int height = 1080,
                                                   std::vector<std::string> extra_args = {});
  // Starts a real Xorg (root only) from `config`, e.g. with the dummy video driver, whose mode
  // list the config sets; its log goes to `log_file`.
  static base::Result<std::unique_ptr<Xvfb>> start_xorg(const std::string& config, const std::string& log_file);
  // start_xorg with the dummy driver offering 1920x1080 at 60 and 144 Hz, 2560x1440@60 and
  // 1280x720@60 (the server adds its own near-60 modes of the same sizes), starting at
  // 1920x1080@60; its config and log go into `folder`. Root only, with xserver-xorg-video-dummy.
  static base::Result<std::unique_ptr<Xvfb>> start_dummy_xorg(const std::string& folder);
  ~Xvfb();
  const std::string& display() const { return display_; }
  // Ends the server and waits for it.
  void stop();
  // Starts a server again on the same display number.
  base::Status restart();

 private:
  base::Status launch(bool fixed_number);
  // The pid in the display number's lock file, -1 if none.
  pid_t lock_holder() const;
  std::string display_;
  int width_ = 0;
  int height_ = 0;
  std::string program_ = "Xvfb";
  std::vector<std::string> server_args_;  // after the display options
  pid_t pid_ = -1;
};

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

// Runs argv[0] (searched in PATH) with DISPLAY set, waits, and returns its exit code and output;
// one still running after 30 s is killed and reads -1.
CommandResult run(const std::string& display, const std::vector<std::string>& argv);

// A mapped, solid-coloured top-level window on its own connection; destroyed with the value.
class TestWindow {
 public:
  static base::Result<std::unique_ptr<TestWindow>> create(const std::string& display, int x, int y, int w, int h,
                                                          std::uint32_t rgb);
  ~TestWindow();
  unsigned long id() const { return window_; }
  // Moves the window and waits until the server processed it.
  void move(int x, int y);
  // Defines a cursor from the standard cursor font for this window.
  void set_font_cursor(unsigned shape);
  // Defines a size x size two-colour cursor (hot spot in the middle) for this window.
  void set_box_cursor(int size);

 private:
  TestWindow() = default;
  _XDisplay* dpy_ = nullptr;
  unsigned long window_ = 0;
};

// Sets the root window's background to a solid colour and clears it.
base::Status paint_root(const std::string& display, std::uint32_t rgb);
// Sets the root window's background to a fixed pseudo-random picture (detail for the encoder).
base::Status paint_root_noise(const std::string& display);

}  // namespace capture_testing
