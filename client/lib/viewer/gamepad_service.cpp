#include "gamepad_service.h"
#include "app_log.h"

#include <QHash>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>

namespace app {

constexpr const char* kGamepadServiceTag = "GamepadService";

// ---- SDL2 facility ----

struct SdlGamepadFacility::Pad {
  SDL_GameController* controller = nullptr;
  QString id;
  bool up = false, down = false, left = false, right = false;
  double leftTrigger = 0, rightTrigger = 0;
};

SdlGamepadFacility::SdlGamepadFacility() {
  timer_.setInterval(4);
  QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
}

SdlGamepadFacility::~SdlGamepadFacility() { unsubscribe(); }

void SdlGamepadFacility::subscribe(std::function<void(const GamepadEvent&)> handler) {
  handler_ = std::move(handler);
  if (!initialised_) {
    // The window is Qt's: SDL reads controllers only, also while another window has the focus.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    // SDL's events would otherwise take SIGINT and SIGTERM for a quit event of its own, and the
    // app would no longer end on them during a session.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
      logs::warning(kGamepadServiceTag, "Gamepad input unavailable: " + QString::fromUtf8(SDL_GetError()));
      return;
    }
    initialised_ = true;
  }
  for (int i = 0; i < SDL_NumJoysticks(); ++i) open(i);
  timer_.start();
}

void SdlGamepadFacility::unsubscribe() {
  timer_.stop();
  handler_ = nullptr;
  for (auto& [id, pad] : pads_) SDL_GameControllerClose(pad->controller);
  pads_.clear();
  if (initialised_) {
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    initialised_ = false;
  }
}

void SdlGamepadFacility::open(int deviceIndex) {
  if (!SDL_IsGameController(deviceIndex)) return;
  SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(deviceIndex);
  if (pads_.count(instance)) return;
  SDL_GameController* controller = SDL_GameControllerOpen(deviceIndex);
  if (controller == nullptr) return;
  auto pad = std::make_unique<Pad>();
  pad->controller = controller;
  pad->id = QStringLiteral("sdl-%1").arg(instance);
  pads_.emplace(instance, std::move(pad));
}

void SdlGamepadFacility::emitAxis(Pad& pad, const QString& key, double raw) {
  if (handler_) handler_(GamepadEvent{pad.id, GamepadEvent::Kind::analog, key, raw});
}

void SdlGamepadFacility::emitPov(Pad& pad) {
  // The hat as Windows reports it: hundredths of a degree clockwise from up, 65535 centred.
  int angle = 65535;
  if (pad.up && pad.right)
    angle = 4500;
  else if (pad.down && pad.right)
    angle = 13500;
  else if (pad.down && pad.left)
    angle = 22500;
  else if (pad.up && pad.left)
    angle = 31500;
  else if (pad.up)
    angle = 0;
  else if (pad.right)
    angle = 9000;
  else if (pad.down)
    angle = 18000;
  else if (pad.left)
    angle = 27000;
  emitAxis(pad, QStringLiteral("pov"), angle);
}

void SdlGamepadFacility::poll() {
  if (!initialised_) return;
  SDL_GameControllerUpdate();
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    switch (event.type) {
      case SDL_CONTROLLERDEVICEADDED: open(event.cdevice.which); break;
      case SDL_CONTROLLERDEVICEREMOVED: {
        auto it = pads_.find(event.cdevice.which);
        if (it != pads_.end()) {
          QString id = it->second->id;
          SDL_GameControllerClose(it->second->controller);
          pads_.erase(it);
          if (handler_) handler_(GamepadEvent{id, GamepadEvent::Kind::removed, {}, 0});
        }
        break;
      }
      case SDL_CONTROLLERBUTTONDOWN:
      case SDL_CONTROLLERBUTTONUP: {
        auto it = pads_.find(event.cbutton.which);
        if (it == pads_.end() || !handler_) break;
        Pad& pad = *it->second;
        bool pressed = event.type == SDL_CONTROLLERBUTTONDOWN;
        int b = event.cbutton.button;
        if (b >= SDL_CONTROLLER_BUTTON_DPAD_UP && b <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT) {
          if (b == SDL_CONTROLLER_BUTTON_DPAD_UP) pad.up = pressed;
          if (b == SDL_CONTROLLER_BUTTON_DPAD_DOWN) pad.down = pressed;
          if (b == SDL_CONTROLLER_BUTTON_DPAD_LEFT) pad.left = pressed;
          if (b == SDL_CONTROLLER_BUTTON_DPAD_RIGHT) pad.right = pressed;
          emitPov(pad);
          break;
        }
        // SDL's order A, B, X, Y, Back, Guide, Start, LS, RS, LB, RB -> the XUSB names.
        int number = -1;
        switch (b) {
          case SDL_CONTROLLER_BUTTON_A: number = 0; break;
          case SDL_CONTROLLER_BUTTON_B: number = 1; break;
          case SDL_CONTROLLER_BUTTON_X: number = 2; break;
          case SDL_CONTROLLER_BUTTON_Y: number = 3; break;
          case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: number = 4; break;
          case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: number = 5; break;
          case SDL_CONTROLLER_BUTTON_BACK: number = 6; break;
          case SDL_CONTROLLER_BUTTON_START: number = 7; break;
          case SDL_CONTROLLER_BUTTON_LEFTSTICK: number = 8; break;
          case SDL_CONTROLLER_BUTTON_RIGHTSTICK: number = 9; break;
          case SDL_CONTROLLER_BUTTON_GUIDE: number = 10; break;
          default: break;
        }
        if (number >= 0) {
          handler_(GamepadEvent{pad.id, GamepadEvent::Kind::button, QStringLiteral("button-%1").arg(number),
                                pressed ? 1.0 : 0.0});
        }
        break;
      }
      case SDL_CONTROLLERAXISMOTION: {
        auto it = pads_.find(event.caxis.which);
        if (it == pads_.end()) break;
        Pad& pad = *it->second;
        double raw = static_cast<double>(event.caxis.value) + 32768.0;  // 0..65535
        switch (event.caxis.axis) {
          case SDL_CONTROLLER_AXIS_LEFTX: emitAxis(pad, QStringLiteral("dwxpos"), raw); break;
          case SDL_CONTROLLER_AXIS_LEFTY: emitAxis(pad, QStringLiteral("dwypos"), raw); break;
          case SDL_CONTROLLER_AXIS_RIGHTX: emitAxis(pad, QStringLiteral("dwupos"), raw); break;
          case SDL_CONTROLLER_AXIS_RIGHTY: emitAxis(pad, QStringLiteral("dwrpos"), raw); break;
          case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
          case SDL_CONTROLLER_AXIS_TRIGGERRIGHT: {
            double level = std::clamp(event.caxis.value / 32767.0, 0.0, 1.0);
            if (event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT)
              pad.leftTrigger = level;
            else
              pad.rightTrigger = level;
            emitAxis(pad, QStringLiteral("dwzpos"), 32767.5 * (1 + pad.leftTrigger - pad.rightTrigger));
            break;
          }
          default: break;
        }
        break;
      }
      default: break;
    }
  }
}

// ---- The service ----

GamepadService::GamepadService(std::shared_ptr<GamepadFacility> facility, QObject* parent)
    : QObject(parent), facility_(facility ? std::move(facility) : std::make_shared<SdlGamepadFacility>()) {}

GamepadService::~GamepadService() {
  if (subscribed_) facility_->unsubscribe();
}

int GamepadService::gamepadIdFromString(const QString& id) {
  // The lowest free number rather than a hash: two pads never meet on one number, and a pad
  // plugged in again takes the place it left.
  if (auto it = numbers_.find(id); it != numbers_.end()) return it->second;
  std::set<int> taken;
  for (const auto& [other, n] : numbers_) taken.insert(n);
  int number = 0;
  while (number < 256 && taken.count(number)) ++number;
  if (number == 256) number = static_cast<int>(qHash(id) & 0xFF);
  numbers_.emplace(id, number);
  return number;
}

void GamepadService::startForwarding(Callback callback) {
  callback_ = std::move(callback);
  logs::info(kGamepadServiceTag, "Starting gamepad forwarding");
  if (!subscribed_) {
    subscribed_ = true;
    facility_->subscribe([this](const GamepadEvent& e) { handleEvent(e); });
  }
}

void GamepadService::stopForwarding() {
  logs::info(kGamepadServiceTag, "Stopping gamepad forwarding");
  if (subscribed_) {
    facility_->unsubscribe();
    subscribed_ = false;
  }
  for (const QString& id : seen_) report(gamepadIdFromString(id), QStringLiteral("disconnected"));
  seen_.clear();
  numbers_.clear();
  dpad_.clear();
  callback_ = nullptr;
}

void GamepadService::report(int pad, const QString& type, std::optional<int> axis, std::optional<int> button,
                            std::optional<bool> pressed, std::optional<double> value) {
  if (callback_) callback_(pad, type, axis, button, pressed, value);
}

void GamepadService::handleEvent(const GamepadEvent& event) {
  if (!callback_) return;
  if (event.kind == GamepadEvent::Kind::removed) {
    // An unplugged pad is unplugged at the host too, so none of its buttons stays held there.
    auto it = std::find(seen_.begin(), seen_.end(), event.gamepadId);
    if (it == seen_.end()) return;
    int pad = gamepadIdFromString(event.gamepadId);
    seen_.erase(it);
    numbers_.erase(event.gamepadId);
    dpad_.erase(pad);
    logs::info(kGamepadServiceTag, "Gamepad disconnected: " + event.gamepadId + " (id=" + QString::number(pad) + ")");
    report(pad, QStringLiteral("disconnected"));
    return;
  }
  int pad = gamepadIdFromString(event.gamepadId);
  if (std::find(seen_.begin(), seen_.end(), event.gamepadId) == seen_.end()) {
    seen_.push_back(event.gamepadId);
    logs::info(kGamepadServiceTag, "Gamepad connected: " + event.gamepadId + " (id=" + QString::number(pad) + ")");
    report(pad, QStringLiteral("connected"));
  }
  if (event.kind == GamepadEvent::Kind::button) {
    if (auto button = mapButton(event.key)) report(pad, QStringLiteral("button"), {}, *button, event.value > 0.5);
  } else {
    handleAnalog(pad, event.key, event.value);
  }
}

namespace {

std::optional<int> buttonNumber(long long n) {
  if (n < 0 || n >= 15) return std::nullopt;
  return n == 10 ? 14 : static_cast<int>(n);
}

}  // namespace

std::optional<int> GamepadService::mapButton(const QString& key) {
  const QString k = key.toLower();
  if (k.startsWith(QStringLiteral("button-"))) {
    bool ok = false;
    long long n = k.mid(7).toLongLong(&ok);
    if (ok) return buttonNumber(n);
  }
  static const std::map<QString, int> names = {
      {"keycode_button_a", 0},      {"keycode_button_b", 1},     {"keycode_button_x", 2},
      {"keycode_button_y", 3},      {"keycode_button_l1", 4},    {"keycode_button_r1", 5},
      {"keycode_button_select", 6}, {"keycode_button_start", 7}, {"keycode_button_thumbl", 8},
      {"keycode_button_thumbr", 9}, {"keycode_dpad_up", 10},     {"keycode_dpad_down", 11},
      {"keycode_dpad_left", 12},    {"keycode_dpad_right", 13},  {"keycode_button_mode", 14},
      {"keycode_button_l2", 4},     {"keycode_button_r2", 5}};
  if (auto it = names.find(k); it != names.end()) return it->second;
  bool ok = false;
  long long n = key.toLongLong(&ok);
  if (ok) return buttonNumber(n);
  auto has = [&](const char* word) { return k.contains(QLatin1String(word)); };
  if (k == "a") return 0;
  if (k == "b") return 1;
  if (k == "x") return 2;
  if (k == "y") return 3;
  if (k == "lb" || (has("left") && has("bumper"))) return 4;
  if (k == "rb" || (has("right") && has("bumper"))) return 5;
  if (has("back") || has("select")) return 6;
  if (has("start")) return 7;
  if (k == "l3" || (has("left") && has("thumb"))) return 8;
  if (k == "r3" || (has("right") && has("thumb"))) return 9;
  if (has("dpad") && has("up")) return 10;
  if (has("dpad") && has("down")) return 11;
  if (has("dpad") && has("left")) return 12;
  if (has("dpad") && has("right")) return 13;
  if (has("guide") || has("home") || has("xbox")) return 14;
  logs::debug(kGamepadServiceTag, "Unknown button key: " + key);
  return std::nullopt;
}

void GamepadService::sendAxis(int pad, int axis, double value) {
  report(pad, QStringLiteral("axis"), axis, {}, {}, std::clamp(value, -1.0, 1.0));
}

void GamepadService::handleAnalog(int pad, const QString& key, double raw) {
  const QString k = key.toLower();
  double v = raw / 32767.5 - 1;
  if (k == "dwxpos")
    sendAxis(pad, 0, v);
  else if (k == "dwypos")
    sendAxis(pad, 1, -v);
  else if (k == "dwupos")
    sendAxis(pad, 2, v);
  else if (k == "dwrpos")
    sendAxis(pad, 3, -v);
  else if (k == "dwzpos") {
    sendAxis(pad, 4, v > 0 ? v : 0);
    sendAxis(pad, 5, v < 0 ? -v : 0);
  } else if (k == "pov")
    updatePov(pad, raw);
  else if (k == "dwvpos")
    return;
  else
    logs::debug(kGamepadServiceTag, "Unknown axis key: " + key);
}

void GamepadService::updatePov(int pad, double value) {
  long long a = std::llround(value);
  std::vector<int> held;
  if (a >= 0 && a <= 36000) {
    if (a == 36000) a = 0;  // a full turn is straight up, not up and left
    if (a > 27000 || a < 9000) held.push_back(10);
    if (a > 9000 && a < 27000) held.push_back(11);
    if (a > 18000) held.push_back(12);
    if (a > 0 && a < 18000) held.push_back(13);
  }
  setDpad(pad, held);
}

void GamepadService::setDpad(int pad, const std::vector<int>& held) {
  std::vector<int>& before = dpad_[pad];
  for (int b : held) {
    if (std::find(before.begin(), before.end(), b) == before.end()) report(pad, QStringLiteral("button"), {}, b, true);
  }
  for (int b : before) {
    if (std::find(held.begin(), held.end(), b) == held.end()) report(pad, QStringLiteral("button"), {}, b, false);
  }
  before = held;
}

}  // namespace app
