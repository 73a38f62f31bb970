#include "remote_session_input.h"

#include <algorithm>
#include <cmath>

#include "messages/data_channels.h"
#include "messages/json.h"
#include "messages/streaming.h"
#include "async_task.h"
#include "remote_view_transform.h"
#include "app_log.h"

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
int truncated(const messages::Value* v, int fallback) { return data_channels::truncated_int(v).value_or(fallback); }
}  // namespace

void RemoteSessionInput::setViewSize(double width, double height) {
  viewWidth_ = width;
  viewHeight_ = height;
}

void RemoteSessionInput::setRemoteVideoSize(double width, double height) {
  remoteWidth_ = width;
  remoteHeight_ = height;
}

int RemoteSessionInput::scaleX(double viewX) const {
  auto rect = RemoteViewTransform::fittedVideoRect({viewWidth_, viewHeight_}, {remoteWidth_, remoteHeight_});
  if (!rect || rect->width() <= 0) return static_cast<int>(viewX);
  double x = (viewX - rect->left()) / rect->width() * remoteWidth_;
  return static_cast<int>(std::clamp(x, 0.0, remoteWidth_ - 1));
}

int RemoteSessionInput::scaleY(double viewY) const {
  auto rect = RemoteViewTransform::fittedVideoRect({viewWidth_, viewHeight_}, {remoteWidth_, remoteHeight_});
  if (!rect || rect->height() <= 0) return static_cast<int>(viewY);
  double y = (viewY - rect->top()) / rect->height() * remoteHeight_;
  return static_cast<int>(std::clamp(y, 0.0, remoteHeight_ - 1));
}

double RemoteSessionInput::cursorScale() const {
  auto rect = RemoteViewTransform::fittedVideoRect({viewWidth_, viewHeight_}, {remoteWidth_, remoteHeight_});
  if (!rect) return 1.0;
  return rect->width() / remoteWidth_;
}

void RemoteSessionInput::dispose() {
  if (realtimeSender_) realtimeSender_->dispose();
}

void RemoteSessionInput::attachRealtime(std::shared_ptr<SessionDataChannel> channel) {
  realtime_ = channel;
  if (realtimeSender_) realtimeSender_->dispose();
  std::weak_ptr<SessionDataChannel> weak = channel;
  realtimeSender_ = std::make_shared<LatestAsyncValueSender<std::string>>(
      [weak](const std::string& text) {
        auto ch = weak.lock();
        if (!ch) return completedFuture(base::ok());
        return completedFuture(ch->sendText(QString::fromStdString(text)));
      },
      [](const base::Err& e) {
        logs::warning(kRemoteSessionInputTag, "Failed to send realtime mouse input: " + errText(e));
      });
}

void RemoteSessionInput::send(const std::string& json, Target target, const char* mouseAction) {
  const auto& channel = target == Target::realtime ? realtime_ : reliable_;
  bool down = mouseAction != nullptr && std::string_view(mouseAction) == "down";
  if (!channel) {
    if (down) logs::warning(kRemoteSessionInputTag, "Input channel is null - cannot send mouse down");
    return;
  }
  if (!channel->isOpen()) {
    if (down) logs::warning(kRemoteSessionInputTag, "Input channel not open: " + channelStateText(channel->state()));
    return;
  }
  bool move = mouseAction != nullptr &&
              (std::string_view(mouseAction) == "move" || std::string_view(mouseAction) == "move_relative");
  if (move) {
    if (realtimeSender_) realtimeSender_->add(json);
    return;
  }
  if (base::Status sent = channel->sendText(QString::fromStdString(json)); !sent.ok())
    logs::warning(kRemoteSessionInputTag, "Failed to send input event: " + errText(sent.err()));
}

void RemoteSessionInput::sendMouseMove(double viewX, double viewY) {
  int x = scaleX(viewX);
  int y = scaleY(viewY);
  if (x == lastSentX_ && y == lastSentY_) return;
  lastSentX_ = x;
  lastSentY_ = y;
  streaming::input::Mouse m{"move", x, y, std::nullopt, positiveSide(remoteWidth_), positiveSide(remoteHeight_)};
  send(streaming::encode_input_event(m), Target::realtime, "move");
}

void RemoteSessionInput::sendMouseButton(int button, bool pressed, std::optional<QPointF> view) {
  const char* action = pressed ? "down" : "up";
  streaming::input::Mouse m{action,       std::nullopt,
                            std::nullopt, static_cast<std::uint8_t>(std::clamp(button, 0, 255)),
                            std::nullopt, std::nullopt};
  if (view) {
    m.x = scaleX(view->x());
    m.y = scaleY(view->y());
    m.screen_width = positiveSide(remoteWidth_);
    m.screen_height = positiveSide(remoteHeight_);
  }
  if (reliable_ && reliable_->isOpen())
    logs::info(kRemoteSessionInputTag, QString("Sending mouse %1: button=%2").arg(action).arg(button));
  send(streaming::encode_input_event(m), Target::reliable, action);
}

void RemoteSessionInput::sendMouseScroll(double dx, double dy) {
  auto clampTrunc = [](double v) {
    return std::isfinite(v) ? static_cast<std::int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0)) : 0;
  };
  streaming::input::Scroll s{clampTrunc(dx), clampTrunc(dy)};
  send(streaming::encode_input_event(s), Target::reliable, nullptr);
}

void RemoteSessionInput::sendMouseDelta(double dx, double dy) {
  auto roundAway = [](double v) {
    return std::isfinite(v) ? static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0)) : 0;
  };
  streaming::input::Mouse m{"move_relative", roundAway(dx), roundAway(dy), std::nullopt, std::nullopt, std::nullopt};
  send(streaming::encode_input_event(m), Target::realtime, "move_relative");
}

void RemoteSessionInput::sendRawKeyEvent(bool pressed, int scanCode, int vkCode) {
  // Not the key: the log never says what was typed.
  logs::debug(kRemoteSessionInputTag, QString("Sending key event: pressed=%1").arg(pressed ? "true" : "false"));
  streaming::input::Key k{static_cast<std::uint32_t>(std::max(scanCode, 0)),
                          static_cast<std::uint32_t>(std::max(vkCode, 0)), pressed};
  send(streaming::encode_input_event(k), Target::reliable, nullptr);
}

void RemoteSessionInput::sendTextInput(const QString& text) {
  if (text.isEmpty()) return;
  // Typed text is private: only its length reaches the log.
  logs::info(kRemoteSessionInputTag, QString("Sending text input: %1").arg(text.size()));
  streaming::input::Text t{text.toStdString()};
  send(streaming::encode_input_event(t), Target::reliable, nullptr);
}

void RemoteSessionInput::sendGamepadEvent(int gamepadId, const QString& eventType, std::optional<int> axis,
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
      if (base::Status sent = realtime_->sendText(QString::fromStdString(streaming::encode_input_event(g))); !sent.ok())
        logs::warning(kRemoteSessionInputTag, "Failed to send input event: " + errText(sent.err()));
    }
    return;
  }
  send(streaming::encode_input_event(g), Target::reliable, nullptr);
}

bool RemoteSessionInput::sendLockKeyState(int states) {
  if (!reliable_ || !reliable_->isOpen()) return false;
  streaming::input::Lock l{states, 7};
  send(streaming::encode_input_event(l), Target::reliable, nullptr);
  return true;
}

bool RemoteSessionInput::sendCommand(const char* json, const char* notOpen, const QString& sent, const char* failure,
                                     const std::shared_ptr<SessionDataChannel>& companion) {
  SessionDataChannel* channel = nullptr;
  if (reliable_ && reliable_->isOpen())
    channel = reliable_.get();
  else if (companion && companion->isOpen())
    channel = companion.get();
  if (!channel) {
    logs::warning(kRemoteSessionInputTag, notOpen);
    return false;
  }
  if (base::Status done = channel->sendText(QString::fromLatin1(json)); !done.ok()) {
    logs::warning(kRemoteSessionInputTag, failure + errText(done.err()));
    return false;
  }
  logs::info(kRemoteSessionInputTag, sent);
  return true;
}

void RemoteSessionInput::requestDisplayModes() {
  sendCommand(R"({"type":"list_display_modes"})", "Cannot request display modes: input channel not open",
              "Requested host display modes", "Failed to request display modes: ");
}

void RemoteSessionInput::setHostDisplayResolution(int width, int height) {
  std::string json = R"({"type":"set_display_resolution","width":)" + std::to_string(width) + R"(,"height":)" +
                     std::to_string(height) + "}";
  sendCommand(json.c_str(), "Cannot set host display resolution: input channel not open",
              QString("Requested host display resolution change to %1x%2").arg(width).arg(height),
              "Failed to set host display resolution: ");
}

bool RemoteSessionInput::sendCtrlAltDel(const std::shared_ptr<SessionDataChannel>& companion) {
  return sendCommand(R"({"type":"sas"})", "Cannot send Ctrl+Alt+Del: input channel not open",
                     "Requested host Ctrl+Alt+Del (SAS)", "Failed to send Ctrl+Alt+Del: ", companion);
}

bool RemoteSessionInput::sendRestart(const std::shared_ptr<SessionDataChannel>& companion) {
  return sendCommand(R"({"type":"restart"})", "Cannot request host restart: input channel not open",
                     "Requested host restart", "Failed to request host restart: ", companion);
}

void RemoteSessionInput::handleMessage(const QString& text) {
  if (text.size() > kMaxInputMessageChars) {
    logs::warning(kRemoteSessionInputTag, "Dropping oversized input-channel message");
    return;
  }
  if (text.contains(QLatin1String("\"image_chunk\"")) && text.toUtf8().size() > kMaxClipboardChunkFrameBytes) {
    logs::warning(kRemoteSessionInputTag, "Dropping oversized clipboard image chunk frame");
    return;
  }
  if (base::Status handled = handleParsedMessage(text); !handled.ok())
    logs::warning(kRemoteSessionInputTag, "Failed to handle input channel message: " + errText(handled.err()));
}

base::Status RemoteSessionInput::handleParsedMessage(const QString& text) {
  {
    const QByteArray utf8 = text.toUtf8();
    auto parsed = messages::parse_json_value(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (!parsed) return base::Err(base::ErrorKind::invalid_data, parsed.error().display());
    if (!parsed->is_object()) return base::Err(base::ErrorKind::invalid_data, "not a JSON object");
    const messages::Value& m = *parsed;
    const messages::Value* typeValue = m.find("type");
    const QString type =
        typeValue && typeValue->is_string() ? QString::fromStdString(typeValue->as_string()) : QString();
    if (type == "host_stats") {
      const data_channels::HostStats stats = data_channels::read_host_stats_message(m);
      hostStats_.encodeTimeMs = stats.encode_time_ms;
      if (!stats.encoder_name.empty()) hostStats_.encoderName = QString::fromStdString(stats.encoder_name);
      hostStats_.captureFps = stats.capture_fps;
      hostStats_.encodeFps = stats.encode_fps;
      hostStats_.sendFps = stats.send_fps;
      logs::debug(kRemoteSessionInputTag, QString("Received host stats: encodeTime=%1ms, encoder=%2")
                                              .arg(hostStats_.encodeTimeMs)
                                              .arg(QString::fromStdString(logs::peerText(hostStats_.encoderName))));
    } else if (type == "cursor") {
      return handleCursorMessage(m);
    } else if (type == "display_modes") {
      handleDisplayModesMessage(m);
    } else if (type == "clipboard") {
      // The clipboard exchange takes these frames.
      if (onClipboardFrame) onClipboardFrame(text);
    } else if (type == "display_change_result") {
      const messages::Value* okValue = m.find("ok");
      bool ok = okValue && okValue->is_bool() && okValue->as_bool();
      logs::info(kRemoteSessionInputTag, QString("Host display change result: %1x%2 ok=%3")
                                             .arg(truncated(m.find("width"), 0))
                                             .arg(truncated(m.find("height"), 0))
                                             .arg(ok ? "true" : "false"));
    }
  }
  return base::ok();
}

base::Status RemoteSessionInput::handleCursorMessage(const messages::Value& m) {
  auto update = data_channels::read_cursor_message(m);
  if (!update) return update.err();
  CursorData c;
  const CursorData previous = cursor_.value_or(CursorData{});
  c.visible = update->visible;
  c.x = update->x.value_or(previous.x);
  c.y = update->y.value_or(previous.y);
  if (update->shape_changed) {
    c.shapeType = update->shape_type.value_or(2);
    c.width = update->width.value_or(0);
    c.height = update->height.value_or(0);
    c.hotspotX = update->hotspot_x.value_or(0);
    c.hotspotY = update->hotspot_y.value_or(0);
    if (update->shape) {
      c.shapeData = QByteArray(reinterpret_cast<const char*>(update->shape->data()),
                               static_cast<qsizetype>(update->shape->size()));
      logs::info(kRemoteSessionInputTag, QString("Received cursor shape: %1x%2, type=%3, %4 bytes")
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
  return base::ok();
}

void RemoteSessionInput::handleDisplayModesMessage(const messages::Value& m) {
  std::vector<HostDisplayMode> modes;
  if (const messages::Value* list = m.find("modes"); list && list->is_array()) {
    for (const messages::Value& o : list->as_array()) {
      if (!o.is_object()) continue;
      HostDisplayMode mode{truncated(o.find("width"), 0), truncated(o.find("height"), 0),
                           truncated(o.find("refresh"), 0)};
      if (mode.width >= 1 && mode.height >= 1) modes.push_back(mode);
    }
  }
  std::optional<QSize> current;
  if (const messages::Value* o = m.find("current"); o && o->is_object()) {
    QSize size(truncated(o->find("width"), 0), truncated(o->find("height"), 0));
    if (size.width() >= 1 && size.height() >= 1) current = size;
  }
  displayModes_ = modes;
  hostDisplaySize_ = current;
  logs::info(kRemoteSessionInputTag,
             QString("Received %1 host display modes, current=%2")
                 .arg(modes.size())
                 .arg(current ? QString("%1x%2").arg(current->width()).arg(current->height()) : QString("null")));
  if (onDisplayModes) onDisplayModes(displayModes_, hostDisplaySize_);
}

}  // namespace app
