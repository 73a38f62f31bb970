// What the remote screen sends to the host, whichever route carries it: the WebRTC session's
// input channels or a committed GameStream connection. The connection manager hands out the
// route's; the screen never chooses again per event. View positions are logical pixels of the
// video view, which each route maps onto its own picture. A route that cannot send an event
// drops it.
#pragma once

#include <QPointF>
#include <QString>

#include <optional>

namespace app {

class RemoteInput {
 public:
  virtual ~RemoteInput() = default;

  virtual void sendMouseMove(double viewX, double viewY) = 0;
  // `view`: where the press happened, for a route that places the pointer with the button.
  virtual void sendMouseButton(int button, bool pressed, std::optional<QPointF> view = std::nullopt) = 0;
  // Hundredths of a notch, positive down.
  virtual void sendMouseScroll(double dx, double dy) = 0;
  virtual void sendMouseDelta(double dx, double dy) = 0;
  virtual void sendRawKeyEvent(bool pressed, int scanCode, int vkCode) = 0;
  virtual void sendTextInput(const QString& text) = 0;
  virtual void sendGamepadEvent(int gamepadId, const QString& eventType, std::optional<int> axis,
                                std::optional<int> button, std::optional<bool> pressed,
                                std::optional<double> value) = 0;
  // Bits 1 Num, 2 Caps, 4 Scroll Lock; false when the route could not take them, so the caller
  // sends them again.
  virtual bool sendLockKeyState(int states) = 0;

 protected:
  RemoteInput() = default;
  RemoteInput(const RemoteInput&) = default;
  RemoteInput& operator=(const RemoteInput&) = default;
};

}  // namespace app
