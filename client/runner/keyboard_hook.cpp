#include "keyboard_hook.h"

#include <QVariantMap>

#include "platform/input/keymap.h"
#include "platform/sleep_inhibitor.h"
#include "platform/x11/screen_saver.h"
#include "clock.h"
#include "app_log.h"
#include "runner_calls.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace runner {
namespace {

namespace pi = platform::input;
using app::MethodChannel;
using app::MethodReply;

// How often a wanted grab that could not start yet (no focus, a key held) is tried again.
constexpr std::int64_t kRetryMs = 50;

bool is_lock_vk(std::uint16_t vk) { return vk == pi::kVkCapsLock || vk == pi::kVkNumLock || vk == pi::kVkScrollLock; }

bool& awake_requested() {
  static bool requested = false;
  return requested;
}

// The system half of keep-awake: no suspend while a remote session wants the screen.
platform::SleepInhibitor& sleep_inhibitor() {
  static platform::SleepInhibitor inhibitor;
  return inhibitor;
}

void keep_system_awake(bool on) {
  if (!on) {
    sleep_inhibitor().release();
    return;
  }
  // Without logind the display is still kept on; the reply is the display's.
  if (auto held = sleep_inhibitor().hold("Velmora Remote", "A remote session is in progress"); !held)
    app::logs::warning(QStringLiteral("ScreenAwake"),
                       QStringLiteral("System sleep not inhibited: %1").arg(QString::fromStdString(held.error())));
}

}  // namespace

KeyboardHook::KeyboardHook(MethodChannel& keyboard, MethodChannel& awake, app::Clock& clock)
    : keyboard_(keyboard), awake_(awake), clock_(clock) {
  keyboard_.setHandler(MethodChannel::End::runner, [this](const QString& m, const QVariant& a, MethodChannel::Reply r) {
    handleKeyboardHookCall(m, a, std::move(r));
  });
  awake_.setHandler(MethodChannel::End::runner, &KeyboardHook::handleScreenAwakeCall);
}

KeyboardHook::~KeyboardHook() {
  // The window is going: no key is sent on a released channel, the display may sleep again.
  if (awake_requested()) {
    platform::x11::keep_display_awake(false);
    keep_system_awake(false);
    awake_requested() = false;
  }
  awake_.setHandler(MethodChannel::End::runner, {});
  setActive(false);
  keyboard_.setHandler(MethodChannel::End::runner, {});
  if (retry_ != 0) clock_.cancel(retry_);
}

void KeyboardHook::setWindow(QWindow* window) {
  window_ = window;
  update();
}

bool KeyboardHook::ensureConnection() {
  if (conn_ && conn_->alive()) return true;
  notifier_.reset();
  conn_.reset();
  selected_ = 0;
  grabbed_ = false;
  auto opened = platform::x11::Connection::open("");
  if (!opened.ok()) return false;
  conn_ = std::move(opened).value();
  // Repeats arrive as presses alone, without the release X puts between them.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(conn_->display(), True, &supported);
  notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(conn_->display()), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readEvents(); });
  return true;
}

void KeyboardHook::setActive(bool active) {
  active_ = active;
  if (!active) {
    hangulDown_ = false;
    hanjaDown_ = false;
  }
  update();
}

void KeyboardHook::update() {
  if (retry_ != 0) {
    clock_.cancel(retry_);
    retry_ = 0;
  }
  bool want = active_ && window_ && window_->isVisible();
  if (!want) {
    if (grabbed_) release();
    return;
  }
  if (!ensureConnection()) return;
  Window target = static_cast<Window>(window_->winId());
  if (selected_ != target) {
    XSelectInput(conn_->display(), target, FocusChangeMask);
    selected_ = target;
  }
  if (grabbed_) {
    if (!windowFocused()) release();
  } else if (windowFocused() && !nonLockKeyHeld()) {
    grab();
  }
  XFlush(conn_->display());
  // Focus and keys are watched again until the grab holds; once it holds, the focus-out event
  // says when it should end.
  if (!grabbed_ || !windowFocused())
    retry_ = clock_.callLater(kRetryMs, nullptr, [this] {
      retry_ = 0;
      update();
    });
}

bool KeyboardHook::windowFocused() {
  if (!window_ || !conn_) return false;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(conn_->display(), &focus, &revert);
  return focus == static_cast<Window>(window_->winId());
}

bool KeyboardHook::nonLockKeyHeld() {
  char keys[32] = {};
  XQueryKeymap(conn_->display(), keys);
  for (int code = 8; code < 256; ++code) {
    if ((keys[code / 8] & (1 << (code % 8))) == 0) continue;
    auto key = pi::key_of_x_keycode(static_cast<std::uint32_t>(code));
    if (!key || !is_lock_vk(pi::vk_of_key(*key))) return true;
  }
  return false;
}

void KeyboardHook::grab() {
  int r = XGrabKeyboard(conn_->display(), static_cast<Window>(window_->winId()), False, GrabModeAsync, GrabModeAsync,
                        CurrentTime);
  grabbed_ = r == GrabSuccess;
}

void KeyboardHook::release() {
  if (conn_ && conn_->alive()) {
    XUngrabKeyboard(conn_->display(), CurrentTime);
    XFlush(conn_->display());
  }
  grabbed_ = false;
  auto held = std::move(pressed_);
  pressed_.clear();
  for (const auto& [scan, vk] : held) sendKey(scan, vk, false);
}

void KeyboardHook::sendKey(std::uint16_t scan_code, std::uint16_t vk, bool pressed) {
  if (pressed)
    pressed_.insert({scan_code, vk});
  else
    pressed_.erase({scan_code, vk});
  keyboard_.invoke(MethodChannel::End::runner, QString::fromLatin1(app::kKeyEventMethod),
                   app::encodeKeyEvent({scan_code, vk, pressed}));
}

void KeyboardHook::readEvents() {
  if (!conn_) return;
  Display* dpy = conn_->display();
  bool focusMoved = false;
  while (conn_->alive() && XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == FocusOut || ev.type == FocusIn) {
      focusMoved = true;
      continue;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) continue;
    if (!grabbed_ || !active_) continue;
    bool down = ev.type == KeyPress;
    auto key = pi::key_of_x_keycode(ev.xkey.keycode);
    if (!key) continue;
    std::uint16_t vk = pi::vk_of_key(*key, (ev.xkey.state & Mod2Mask) != 0);
    std::uint16_t scan = static_cast<std::uint16_t>(key->scan | (key->extended ? pi::kExtendedPrefix : 0));
    // The Korean keys: one press while held, whatever the repeat.
    if (vk == pi::kVkHangul || vk == pi::kVkHanja) {
      bool& held = vk == pi::kVkHangul ? hangulDown_ : hanjaDown_;
      if (down && held) continue;
      held = down;
    }
    sendKey(scan, vk, down);
  }
  if (!conn_->alive()) {
    grabbed_ = false;
    return;
  }
  if (focusMoved) update();
}

std::uint32_t KeyboardHook::lockKeys() {
  if (!ensureConnection()) return 0;
  return pi::xkb_lock_states(conn_->display());
}

void KeyboardHook::handleKeyboardHookCall(const QString& method, const QVariant& argument, MethodChannel::Reply reply) {
  if (method == QLatin1String("setActive")) {
    bool on = argument.metaType() == QMetaType::fromType<bool>() && argument.toBool();
    setActive(on);
    reply(MethodReply::success());
  } else if (method == QLatin1String("getLockKeys")) {
    reply(MethodReply::success(static_cast<int>(lockKeys())));
  } else {
    reply(MethodReply::notImplemented());
  }
}

void KeyboardHook::handleScreenAwakeCall(const QString& method, const QVariant& argument, MethodChannel::Reply reply) {
  if (method != QLatin1String("setEnabled")) {
    reply(MethodReply::notImplemented());
    return;
  }
  bool on = argument.metaType() == QMetaType::fromType<bool>() && argument.toBool();
  if (!platform::x11::keep_display_awake(on)) {
    reply(MethodReply::error(QStringLiteral("screen_awake_failed"), QStringLiteral("XScreenSaverSuspend failed")));
    return;
  }
  keep_system_awake(on);
  awake_requested() = on;
  reply(MethodReply::success());
}

}  // namespace runner
