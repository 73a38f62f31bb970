#include "gamepad_service.h"

#include <QString>

#include <SDL2/SDL.h>

#include <gtest/gtest.h>

#include <csignal>

#include <memory>
#include <string>
#include <vector>

namespace app {
namespace {

class ScriptedFacility : public GamepadFacility {
 public:
  void subscribe(std::function<void(const GamepadEvent&)> h) override { handler = std::move(h); }
  void unsubscribe() override { handler = nullptr; }
  void send(const QString& id, GamepadEvent::Kind kind, const QString& key, double value) {
    if (handler) handler(GamepadEvent{id, kind, key, value});
  }
  std::function<void(const GamepadEvent&)> handler;
};

// Each callback as one readable line: "type pad [bN=1|0] [aN=v]".
struct Recorder {
  std::vector<std::string> lines;
  GamepadService::Callback callback() {
    return [this](int pad, const QString& type, std::optional<int> axis, std::optional<int> button,
                  std::optional<bool> pressed, std::optional<double> value) {
      std::string line = type.toStdString();
      if (button) line += " b" + std::to_string(*button) + "=" + (*pressed ? "1" : "0");
      if (axis) line += " a" + std::to_string(*axis) + "=" + QString::number(*value, 'g', 4).toStdString();
      (void)pad;
      lines.push_back(line);
    };
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

using V = std::vector<std::string>;
constexpr auto kButton = GamepadEvent::Kind::button;
constexpr auto kAnalog = GamepadEvent::Kind::analog;

TEST(GamepadService, MapsButtonsAxesAndTheHatToThePadModel) {
  auto facility = std::make_shared<ScriptedFacility>();
  GamepadService service(facility);
  Recorder r;
  facility->send("pad", kButton, "button-0", 1);  // before forwarding: nothing
  EXPECT_TRUE(r.lines.empty());
  service.startForwarding(r.callback());
  facility->send("pad", kButton, "button-0", 0.51);
  EXPECT_EQ(r.take(), (V{"connected", "button b0=1"}));

  struct Case {
    GamepadEvent::Kind kind;
    QString key;
    double value;
    V out;
  };
  const Case cases[] = {
      {kButton, "button-0", 0.5, {"button b0=0"}},
      {kButton, "Button-10", 1, {"button b14=1"}},
      {kButton, "button-15", 1, {}},
      {kButton, "KEYCODE_BUTTON_L2", 1, {"button b4=1"}},
      {kButton, "7", 1, {"button b7=1"}},
      {kButton, "Left Bumper", 1, {"button b4=1"}},
      {kButton, "dpad_right", 1, {"button b13=1"}},
      {kButton, "xbox", 1, {"button b14=1"}},
      {kButton, "what", 1, {}},
      {kAnalog, "dwxpos", 65535, {"axis a0=1"}},
      {kAnalog, "dwypos", 0, {"axis a1=1"}},
      {kAnalog, "dwzpos", 0, {"axis a4=0", "axis a5=1"}},
      {kAnalog, "DWZPOS", 65535, {"axis a4=1", "axis a5=0"}},
      {kAnalog, "dwvpos", 5, {}},
      {kAnalog, "pov", 4500, {"button b10=1", "button b13=1"}},
      {kAnalog, "pov", 13500, {"button b11=1", "button b10=0"}},
      {kAnalog, "pov", 65535, {"button b11=0", "button b13=0"}},
      {kAnalog, "pov", 36000, {"button b10=1"}},  // straight up only
      {kAnalog, "pov", 27000, {"button b12=1", "button b10=0"}},
  };
  for (const Case& c : cases) {
    facility->send("pad", c.kind, c.key, c.value);
    EXPECT_EQ(r.take(), c.out) << c.key.toStdString() << " " << c.value;
  }
  facility->send("second", kButton, "button-1", 1);
  EXPECT_EQ(r.take(), (V{"connected", "button b1=1"}));
  EXPECT_NE(service.gamepadIdFromString("pad"), service.gamepadIdFromString("second"));
  EXPECT_EQ(service.gamepadIdFromString("pad"), service.gamepadIdFromString("pad"));
  service.stopForwarding();
  EXPECT_EQ(r.take(), (V{"disconnected", "disconnected"}));
  facility->send("pad", kButton, "button-0", 1);
  EXPECT_TRUE(r.lines.empty());
}

TEST(SdlGamepadFacility, AVirtualControllerArrivesInThePadModel) {
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();  // keeps SDL up
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.name = "test pad";
  int device = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(device, 0) << SDL_GetError();
  SDL_Joystick* joystick = SDL_JoystickOpen(device);
  ASSERT_NE(joystick, nullptr);

  auto facility = std::make_shared<SdlGamepadFacility>();
  GamepadService service(facility);
  Recorder r;
  service.startForwarding(r.callback());
  facility->poll();
  r.take();
  auto step = [&](auto set) {
    set();
    SDL_JoystickUpdate();
    facility->poll();
    return r.take();
  };
  // The virtual joystick's own order is SDL's controller order.
  EXPECT_EQ(step([&] { SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1); }),
            (V{"connected", "button b0=1"}));
  EXPECT_EQ(step([&] { SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_GUIDE, 1); }), (V{"button b14=1"}));
  EXPECT_EQ(step([&] { SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_DPAD_UP, 1); }),
            (V{"button b10=1"}));
  EXPECT_EQ(step([&] { SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, 32767); }), (V{"axis a0=1"}));
  EXPECT_EQ(step([&] { SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767); }),
            (V{"axis a4=0", "axis a5=1"}));
  service.stopForwarding();
  EXPECT_EQ(r.take(), (V{"disconnected"}));
  SDL_JoystickClose(joystick);
  SDL_JoystickDetachVirtual(device);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

TEST(SdlGamepadFacility, LeavesTheProcessSignalsAlone) {
  // SIGTERM still ends the app while pads are read.
  auto facility = std::make_shared<SdlGamepadFacility>();
  facility->subscribe([](const GamepadEvent&) {});
  ASSERT_NE(SDL_WasInit(SDL_INIT_EVENTS), 0u);
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
  facility->unsubscribe();
}

}  // namespace
}  // namespace app
