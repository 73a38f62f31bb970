// The viewer machine's game controllers as the host's Xbox-style pad model: pad number, buttons
// 0..14 in XUSB order, axes 0..5 with values in -1..1.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace app {

// One event of the gamepad facility: a button level (> 0.5 pressed), a raw joystick position
// 0..65535, the POV hat in hundredths of a degree (65535 centred), or the pad's removal.
struct GamepadEvent {
  enum class Kind { button, analog, removed };
  QString gamepadId;
  Kind kind = Kind::button;
  QString key;
  double value = 0;
};

// Where events come from: SDL2's game controllers in the app, a script in tests.
class GamepadFacility {
 public:
  virtual ~GamepadFacility() = default;
  virtual void subscribe(std::function<void(const GamepadEvent&)> handler) = 0;
  virtual void unsubscribe() = 0;
};

// SDL2 game controllers, polled on the UI loop while subscribed. Buttons A..RS are "button-0"..
// "button-9", Guide "button-10"; the D-pad is the "pov" angle; sticks are dwxpos/dwypos (left)
// and dwupos/dwrpos (right), triggers one dwzpos = 32767.5 x (1 + LT - RT).
class SdlGamepadFacility : public GamepadFacility {
 public:
  SdlGamepadFacility();
  ~SdlGamepadFacility() override;
  void subscribe(std::function<void(const GamepadEvent&)> handler) override;
  void unsubscribe() override;
  // One round of SDL's events (the poll timer calls it; tests call it directly).
  void poll();

 private:
  struct Pad;
  void open(int deviceIndex);
  void emitAxis(Pad& pad, const QString& key, double raw);
  void emitPov(Pad& pad);
  std::function<void(const GamepadEvent&)> handler_;
  std::map<int, std::unique_ptr<Pad>> pads_;  // by SDL instance id
  QTimer timer_;
  bool initialised_ = false;
};

class GamepadService : public QObject {
  Q_OBJECT

 public:
  // pad, event type ("connected", "button", "axis", "disconnected"), axis, button, pressed, value.
  using Callback = std::function<void(int pad, const QString& eventType, std::optional<int> axis,
                                      std::optional<int> button, std::optional<bool> pressed,
                                      std::optional<double> value)>;

  // The SDL facility when none is given.
  explicit GamepadService(std::shared_ptr<GamepadFacility> facility = nullptr, QObject* parent = nullptr);
  ~GamepadService() override;

  void startForwarding(Callback callback);
  void stopForwarding();

  // The facility's handler.
  void handleEvent(const GamepadEvent& event);

  // The pad number of an id: the lowest not held by another seen id, kept while it is seen.
  int gamepadIdFromString(const QString& id);
  static std::optional<int> mapButton(const QString& key);

 private:
  void handleAnalog(int pad, const QString& key, double raw);
  void sendAxis(int pad, int axis, double value);
  void updatePov(int pad, double value);
  void setDpad(int pad, const std::vector<int>& held);
  void report(int pad, const QString& type, std::optional<int> axis = {}, std::optional<int> button = {},
              std::optional<bool> pressed = {}, std::optional<double> value = {});

  std::shared_ptr<GamepadFacility> facility_;
  Callback callback_;
  bool subscribed_ = false;
  std::vector<QString> seen_;  // in the order first seen
  std::map<QString, int> numbers_;  // of the seen ids
  std::map<int, std::vector<int>> dpad_;
};

}  // namespace app
