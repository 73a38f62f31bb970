// The runner's side of velmora_remote/keyboard_hook and velmora_remote/screen_awake. While the
// app has the hook on and the main window has the focus, the keyboard is grabbed for the window
// on a connection of our own: every key goes to the app as "keyEvent" {scanCode, vkCode,
// pressed} and reaches nothing else; the lock keys still toggle (the server's XKB state).
// Keep-awake holds the display on (the screen saver suspended) and the system out of sleep (a
// logind inhibitor), until it is turned off or the window goes.
#pragma once

#include <QPointer>
#include <QSocketNotifier>
#include <QWindow>

#include <cstdint>
#include <memory>
#include <set>

#include "platform/x11/connection.h"
#include "method_channel.h"

namespace app {
class Clock;
}

namespace runner {

class KeyboardHook {
 public:
  // Serves the runner's end of both channels while it lives; calls before a window is set see
  // no focus.
  KeyboardHook(app::MethodChannel& keyboard, app::MethodChannel& awake, app::Clock& clock);
  ~KeyboardHook();
  KeyboardHook(const KeyboardHook&) = delete;
  KeyboardHook& operator=(const KeyboardHook&) = delete;

  // The main window the grab is for.
  void setWindow(QWindow* window);
  void setActive(bool active);
  bool active() const { return active_; }
  bool grabbed() const { return grabbed_; }
  // Bits 1 Num, 2 Caps, 4 Scroll Lock.
  std::uint32_t lockKeys();

  void handleKeyboardHookCall(const QString& method, const QVariant& argument, app::MethodChannel::Reply reply);
  static void handleScreenAwakeCall(const QString& method, const QVariant& argument, app::MethodChannel::Reply reply);

 private:
  bool ensureConnection();
  void readEvents();
  // Grabs when active, the window has the focus and no key but a lock key is held.
  void update();
  void grab();
  // Ends the grab; the keys the app saw pressed get their release.
  void release();
  bool windowFocused();
  bool nonLockKeyHeld();
  void sendKey(std::uint16_t scan_code, std::uint16_t vk, bool pressed);

  app::MethodChannel& keyboard_;
  app::MethodChannel& awake_;
  app::Clock& clock_;
  QPointer<QWindow> window_;
  std::unique_ptr<platform::x11::Connection> conn_;
  std::unique_ptr<QSocketNotifier> notifier_;
  unsigned long selected_ = 0;  // the window whose focus changes we follow
  bool active_ = false;
  bool grabbed_ = false;
  bool hangulDown_ = false;
  bool hanjaDown_ = false;
  std::uint64_t retry_ = 0;                                    // the clock callback that tries the grab again
  std::set<std::pair<std::uint16_t, std::uint16_t>> pressed_;  // (scanCode, vkCode) sent down
};

}  // namespace runner
