// Input for the app's Android build inside the LDPlayer emulator: while LDPlayer's main window is
// the active window and the app's activity has the focus inside it, the right button, the wheels
// and the Hangul key (right Alt counted as it) are taken from the desktop by passive grabs on the
// root window and sent to the emulator as `sendevent` lines through a long-running `adb shell`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "platform/process.h"

namespace platform::x11 {
class Connection;
}

namespace runner {

inline constexpr const char* kHangulLine =
    "sendevent /dev/input/event2 1 122 1; sendevent /dev/input/event2 0 0 0; sendevent /dev/input/event2 1 122 0; "
    "sendevent /dev/input/event2 0 0 0\n";
inline constexpr const char* kRightDownLine =
    "sendevent /dev/input/event4 1 273 1; sendevent /dev/input/event4 0 0 0\n";
inline constexpr const char* kRightUpLine = "sendevent /dev/input/event4 1 273 0; sendevent /dev/input/event4 0 0 0\n";
std::string VerticalWheelLine(int notches);
std::string HorizontalWheelLine(int notches);

// Adds a wheel delta (120 a notch) to the remainder; returns the whole notches to send.
int AccumulateWheel(std::int32_t& remainder, int delta);

// At most 64 lines wait; a new one beyond that drops the oldest.
class BridgeLineQueue {
 public:
  static constexpr std::size_t kCapacity = 64;
  void push(std::string line);
  std::deque<std::string>& lines() { return lines_; }

 private:
  std::deque<std::string> lines_;
};

// An adb the bridge may run: a regular file, executable, owned by root or this user and not
// writable by others, in folders that hold to the same.
bool TrustedAdb(const std::string& path);

class LdPlayerInputBridge {
 public:
  LdPlayerInputBridge();
  ~LdPlayerInputBridge();

  bool Start();
  void Stop();
  bool running() const { return running_.load(); }
  bool focused() const { return focused_.load(); }
  // The grabs are in place.
  bool engaged() const { return engaged_.load(); }

  // VELMORA_LDPLAYER_ADB, else the adb beside a running emulator process.
  static std::string FindAdb();
  static std::string FindAdbNextToEmulator();
  // argv, not a shell; at most 1500 ms; true for exit code 0 in time.
  static bool RunAdbCommand(const std::string& adb, const char* const* arguments, std::string& output);

  void EnqueueLine(std::string line);

 private:
  bool QueryAndroidFocus(const std::string& adb);
  bool IsLdPlayerForeground();
  bool RunAdbShell();
  void StopAdbShellLocked();
  void MonitorFocus();
  void WriterLoop();
  void GrabLoop();

  std::atomic<bool> running_{false};
  std::atomic<bool> focused_{false};
  std::atomic<bool> engaged_{false};
  int lock_fd_ = -1;
  std::unique_ptr<platform::x11::Connection> grab_conn_;     // the grabbing thread's
  std::unique_ptr<platform::x11::Connection> monitor_conn_;  // the focus monitor's

  std::mutex queue_lock_;
  std::condition_variable queue_wake_;
  BridgeLineQueue queue_;

  std::mutex process_lock_;
  std::string adb_path_;
  platform::Process shell_;     // the long-running `adb shell`
  base::UniqueFd shell_input_;  // its standard input

  std::thread monitor_, writer_, grabber_;
};

}  // namespace runner
