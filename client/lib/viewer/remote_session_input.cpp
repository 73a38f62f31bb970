// The session's input senders and the host's messages on the input channels.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

#include "messages/streaming.h"
#include "async_task.h"
#include "remote_session_service.h"
#include "remote_view_transform.h"
#include "viewer_log.h"

namespace app {

namespace {
constexpr const char* kRemoteSessionInputTag = "RemoteSession";
constexpr qsizetype kMaxInputMessageChars = 8388608;
constexpr qsizetype kMaxClipboardChunkFrameBytes = 61440;

QString channelStateText(rtc::DataChannelState s) {
  auto t = rtc::to_string(s);
  return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

std::optional<std::int32_t> positiveSide(double v) {
  if (!(v > 0)) return std::nullopt;
  return static_cast<std::int32_t>(std::min(v, 2147483647.0));
}

// A JSON number truncated to an integer; absent or another type gives the fallback.
int truncated(const QJsonValue& v, int fallback) {
  if (!v.isDouble()) return fallback;
  double d = v.toDouble();
  if (!std::isfinite(d)) return fallback;
  return static_cast<int>(std::clamp(std::trunc(d), -2147483648.0, 2147483647.0));
}
double number(const QJsonValue& v) { return v.isDouble() ? v.toDouble() : 0.0; }
}  // namespace

void RemoteSessionNotifier::setViewSize(double width, double height) {
  viewWidth_ = width;
  viewHeight_ = height;
}

void RemoteSessionNotifier::setRemoteVideoSize(double width, double height) {
  remoteWidth_ = width;
  remoteHeight_ = height;
}

int RemoteSessionNotifier::scaleX(double viewX) const {
  auto rect = RemoteViewTransform::fittedVideoRect({viewWidth_, viewHeight_}, {remoteWidth_, remoteHeight_});
  if (!rect || rect->width() <= 0) return static_cast<int>(viewX);
  double x = (viewX - rect->left()) / rect->width() * remoteWidth_;
  return static_cast<int>(std::clamp(x, 0.0, remoteWidth_ - 1));
}

int RemoteSessionNotifier::scaleY(double viewY) const {
  auto rect = RemoteViewTransform::fittedVideoRect({viewWidth_, viewHeight_}, {remoteWidth_, remoteHeight_});
  if (!rect || rect->height() <= 0) return static_cast<int>(viewY);
  double y = (viewY - rect->top()) / rect->height() * remoteHeight_;
  return static_cast<int>(std::clamp(y, 0.0, remoteHeight_ - 1));
}

double RemoteSessionNotifier::cursorScale() const {
  auto rect = RemoteViewTransform::fittedVideoRect({viewWidth_, viewHeight_}, {remoteWidth_, remoteHeight_});
  if (!rect) return 1.0;
  return rect->width() / remoteWidth_;
}

void RemoteSessionNotifier::attachRealtimeSender(const std::shared_ptr<SessionDataChannel>& channel) {
  if (realtimeSender_) realtimeSender_->dispose();
  std::weak_ptr<SessionDataChannel> weak = channel;
  realtimeSender_ = std::make_shared<LatestAsyncValueSender<std::string>>(
      [weak](const std::string& text) {
        auto ch = weak.lock();
        if (ch) ch->sendText(QString::fromStdString(text));
        return completedFuture();
      },
      [](std::exception_ptr e) {
        vlog::warning(kRemoteSessionInputTag, "Failed to send realtime mouse input: " + errText(e));
      });
}

void RemoteSessionNotifier::sendInputEvent(const std::string& json, InputTarget target, const char* mouseAction) {
  const auto& channel = target == InputTarget::realtime ? realtime_ : reliable_;
  bool down = mouseAction != nullptr && std::string_view(mouseAction) == "down";
  if (!channel) {
    if (down) vlog::warning(kRemoteSessionInputTag, "Input channel is null - cannot send mouse down");
    return;
  }
  if (!channel->isOpen()) {
    if (down) vlog::warning(kRemoteSessionInputTag, "Input channel not open: " + channelStateText(channel->state()));
    return;
  }
  bool move = mouseAction != nullptr &&
              (std::string_view(mouseAction) == "move" || std::string_view(mouseAction) == "move_relative");
  if (move) {
    if (realtimeSender_) realtimeSender_->add(json);
    return;
  }
  try {
    channel->sendText(QString::fromStdString(json));
  } catch (...) {
    vlog::warning(kRemoteSessionInputTag, "Failed to send input event: " + errText(std::current_exception()));
  }
}

void RemoteSessionNotifier::sendMouseMove(double viewX, double viewY) {
  int x = scaleX(viewX);
  int y = scaleY(viewY);
  if (x == lastSentX_ && y == lastSentY_) return;
  lastSentX_ = x;
  lastSentY_ = y;
  streaming::input::Mouse m{"move", x, y, std::nullopt, positiveSide(remoteWidth_), positiveSide(remoteHeight_)};
  sendInputEvent(streaming::encode_input_event(m), InputTarget::realtime, "move");
}

void RemoteSessionNotifier::sendMouseButton(int button, bool pressed, std::optional<QPointF> view) {
  const char* action = pressed ? "down" : "up";
  streaming::input::Mouse m{action, std::nullopt, std::nullopt, static_cast<std::uint8_t>(std::clamp(button, 0, 255)),
                            std::nullopt, std::nullopt};
  if (view) {
    m.x = scaleX(view->x());
    m.y = scaleY(view->y());
    m.screen_width = positiveSide(remoteWidth_);
    m.screen_height = positiveSide(remoteHeight_);
  }
  if (reliable_ && reliable_->isOpen())
    vlog::info(kRemoteSessionInputTag, QString("Sending mouse %1: button=%2").arg(action).arg(button));
  sendInputEvent(streaming::encode_input_event(m), InputTarget::reliable, action);
}

void RemoteSessionNotifier::sendMouseScroll(double dx, double dy) {
  auto clampTrunc = [](double v) {
    return std::isfinite(v) ? static_cast<std::int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0)) : 0;
  };
  streaming::input::Scroll s{clampTrunc(dx), clampTrunc(dy)};
  sendInputEvent(streaming::encode_input_event(s), InputTarget::reliable, nullptr);
}

void RemoteSessionNotifier::sendMouseDelta(double dx, double dy) {
  auto roundAway = [](double v) {
    return std::isfinite(v) ? static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0)) : 0;
  };
  streaming::input::Mouse m{"move_relative", roundAway(dx), roundAway(dy), std::nullopt, std::nullopt, std::nullopt};
  sendInputEvent(streaming::encode_input_event(m), InputTarget::realtime, "move_relative");
}

void RemoteSessionNotifier::sendRawKeyEvent(bool pressed, int scanCode, int vkCode) {
  vlog::fine(kRemoteSessionInputTag,
             QString("Sending key event: scanCode=%1, pressed=%2").arg(scanCode).arg(pressed ? "true" : "false"));
  streaming::input::Key k{static_cast<std::uint32_t>(std::max(scanCode, 0)), static_cast<std::uint32_t>(std::max(vkCode, 0)),
                          pressed};
  sendInputEvent(streaming::encode_input_event(k), InputTarget::reliable, nullptr);
}

void RemoteSessionNotifier::sendTextInput(const QString& text) {
  if (text.isEmpty()) return;
  // Typed text is private: only its length reaches the log.
  vlog::info(kRemoteSessionInputTag, QString("Sending text input: %1").arg(text.size()));
  streaming::input::Text t{text.toStdString()};
  sendInputEvent(streaming::encode_input_event(t), InputTarget::reliable, nullptr);
}

void RemoteSessionNotifier::sendGamepadEvent(int gamepadId, const QString& eventType, std::optional<int> axis,
                                             std::optional<int> button, std::optional<bool> pressed,
                                             std::optional<double> value) {
  streaming::input::Gamepad g;
  g.gamepad_id = static_cast<std::uint32_t>(std::max(gamepadId, 0));
  g.event_type = eventType.toStdString();
  if (button) g.button = static_cast<std::uint32_t>(std::max(*button, 0));
  g.pressed = pressed;
  if (axis) g.axis = static_cast<std::uint32_t>(std::max(*axis, 0));
  if (value) g.value = static_cast<float>(*value);
  bool realtime = eventType == "axis";
  if (realtime) {
    // Axis events take the realtime channel but are not coalesced.
    if (realtime_ && realtime_->isOpen()) {
      try {
        realtime_->sendText(QString::fromStdString(streaming::encode_input_event(g)));
      } catch (...) {
        vlog::warning(kRemoteSessionInputTag, "Failed to send input event: " + errText(std::current_exception()));
      }
    }
    return;
  }
  sendInputEvent(streaming::encode_input_event(g), InputTarget::reliable, nullptr);
}

bool RemoteSessionNotifier::sendLockKeyState(int states) {
  if (!reliable_ || !reliable_->isOpen()) return false;
  streaming::input::Lock l{states, 7};
  sendInputEvent(streaming::encode_input_event(l), InputTarget::reliable, nullptr);
  return true;
}

bool RemoteSessionNotifier::sendCommand(const char* json, const char* notOpen, const QString& sent, const char* failure) {
  if (!reliable_ || !reliable_->isOpen()) {
    vlog::warning(kRemoteSessionInputTag, notOpen);
    return false;
  }
  try {
    reliable_->sendText(QString::fromLatin1(json));
    vlog::info(kRemoteSessionInputTag, sent);
    return true;
  } catch (...) {
    vlog::warning(kRemoteSessionInputTag, failure + errText(std::current_exception()));
    return false;
  }
}

void RemoteSessionNotifier::requestDisplayModes() {
  sendCommand(R"({"type":"list_display_modes"})", "Cannot request display modes: input channel not open",
              "Requested host display modes", "Failed to request display modes: ");
}

void RemoteSessionNotifier::setHostDisplayResolution(int width, int height) {
  std::string json = R"({"type":"set_display_resolution","width":)" + std::to_string(width) +
                     R"(,"height":)" + std::to_string(height) + "}";
  sendCommand(json.c_str(), "Cannot set host display resolution: input channel not open",
              QString("Requested host display resolution change to %1x%2").arg(width).arg(height),
              "Failed to set host display resolution: ");
}

bool RemoteSessionNotifier::sendCtrlAltDel() {
  return sendCommand(R"({"type":"sas"})", "Cannot send Ctrl+Alt+Del: input channel not open", "Requested host Ctrl+Alt+Del (SAS)",
              "Failed to send Ctrl+Alt+Del: ");
}

void RemoteSessionNotifier::sendRestart() {
  sendCommand(R"({"type":"restart"})", "Cannot request host restart: input channel not open", "Requested host restart",
              "Failed to request host restart: ");
}

void RemoteSessionNotifier::handleInputChannelMessage(const QString& text) {
  if (disposed_) return;
  if (text.size() > kMaxInputMessageChars) {
    vlog::warning(kRemoteSessionInputTag, "Dropping oversized input-channel message");
    return;
  }
  if (text.contains(QLatin1String("\"image_chunk\"")) && text.toUtf8().size() > kMaxClipboardChunkFrameBytes) {
    vlog::warning(kRemoteSessionInputTag, "Dropping oversized clipboard image chunk frame");
    return;
  }
  try {
    QJsonParseError parseError{};
    QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (!doc.isObject()) throw FormatError(parseError.error != QJsonParseError::NoError ? parseError.errorString().toStdString()
                                                                                        : std::string("not a JSON object"));
    QJsonObject m = doc.object();
    QString type = m.value("type").toString();
    if (type == "host_stats") {
      hostStats_.encodeTimeMs = number(m.value("encodeTimeMs"));
      QString name = m.value("encoderName").toString();
      if (!name.isEmpty()) hostStats_.encoderName = name;
      hostStats_.captureFps = number(m.value("captureFps"));
      hostStats_.encodeFps = number(m.value("encodeFps"));
      hostStats_.sendFps = number(m.value("sendFps"));
      vlog::fine(kRemoteSessionInputTag, QString("Received host stats: encodeTime=%1ms, encoder=%2")
                                             .arg(hostStats_.encodeTimeMs)
                                             .arg(QString::fromStdString(vlog::peerText(hostStats_.encoderName))));
    } else if (type == "cursor") {
      handleCursorMessage(m);
    } else if (type == "display_modes") {
      handleDisplayModesMessage(m);
    } else if (type == "clipboard") {
      // The clipboard exchange takes these frames.
      deliverInputChannelText(text);
    } else if (type == "display_change_result") {
      bool ok = m.value("ok").toBool(false);
      vlog::info(kRemoteSessionInputTag, QString("Host display change result: %1x%2 ok=%3")
                                             .arg(truncated(m.value("width"), 0))
                                             .arg(truncated(m.value("height"), 0))
                                             .arg(ok ? "true" : "false"));
    }
  } catch (...) {
    vlog::warning(kRemoteSessionInputTag,
                  "Failed to handle input channel message: " + errText(std::current_exception()));
  }
}

void RemoteSessionNotifier::handleCursorMessage(const QJsonObject& m) {
  CursorData c;
  const CursorData previous = cursor_.value_or(CursorData{});
  c.visible = m.value("visible").toBool(true);
  bool shapeChanged = m.value("shapeChanged").toBool(false);
  c.x = truncated(m.value("x"), previous.x);
  c.y = truncated(m.value("y"), previous.y);
  if (shapeChanged) {
    c.shapeType = truncated(m.value("shapeType"), 2);
    c.width = truncated(m.value("width"), 0);
    c.height = truncated(m.value("height"), 0);
    c.hotspotX = truncated(m.value("hotspotX"), 0);
    c.hotspotY = truncated(m.value("hotspotY"), 0);
    QString data = m.value("shapeData").toString();
    if (!data.isEmpty()) {
      auto decoded = QByteArray::fromBase64Encoding(data.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
      if (!decoded) throw FormatError("shapeData is not Base64");
      c.shapeData = *decoded;
      vlog::info(kRemoteSessionInputTag, QString("Received cursor shape: %1x%2, type=%3, %4 bytes")
                                             .arg(c.width)
                                             .arg(c.height)
                                             .arg(c.shapeType)
                                             .arg(c.shapeData->size()));
    }
  } else {
    c.shapeType = previous.shapeType;
    c.width = previous.width;
    c.height = previous.height;
    c.hotspotX = previous.hotspotX;
    c.hotspotY = previous.hotspotY;
  }
  cursor_ = c;
  if (onCursorUpdate) onCursorUpdate(*cursor_);
}

void RemoteSessionNotifier::handleDisplayModesMessage(const QJsonObject& m) {
  std::vector<HostDisplayMode> modes;
  for (const QJsonValue& v : m.value("modes").toArray()) {
    if (!v.isObject()) continue;
    QJsonObject o = v.toObject();
    HostDisplayMode mode{truncated(o.value("width"), 0), truncated(o.value("height"), 0), truncated(o.value("refresh"), 0)};
    if (mode.width >= 1 && mode.height >= 1) modes.push_back(mode);
  }
  std::optional<QSize> current;
  if (m.value("current").isObject()) {
    QJsonObject o = m.value("current").toObject();
    QSize size(truncated(o.value("width"), 0), truncated(o.value("height"), 0));
    if (size.width() >= 1 && size.height() >= 1) current = size;
  }
  displayModes_ = modes;
  hostDisplaySize_ = current;
  vlog::info(kRemoteSessionInputTag,
             QString("Received %1 host display modes, current=%2")
                 .arg(modes.size())
                 .arg(current ? QString("%1x%2").arg(current->width()).arg(current->height()) : QString("null")));
  if (onDisplayModes) onDisplayModes(displayModes_, hostDisplaySize_);
}

}  // namespace app
