// The viewer session's input part, without the session: what goes to the host on its two input
// channels (moves on input-realtime, coalesced to the latest; everything else on input-reliable,
// in order) and what the host says on them (statistics, cursor, display modes; its clipboard
// frames are handed on). View positions are logical pixels of the view, mapped onto the remote
// picture as the view fits it.
#pragma once

#include <QPointF>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "latest_async_value_sender.h"
#include "remote_input.h"
#include "remote_cursor.h"
#include "session_peer.h"
#include "messages/value.h"

namespace app {

// The host's statistics from its "host_stats" messages.
struct HostStats {
  double encodeTimeMs = 0;
  QString encoderName;
  double captureFps = 0, encodeFps = 0, sendFps = 0;
};

struct HostDisplayMode {
  int width = 0, height = 0, refresh = 0;
  bool operator==(const HostDisplayMode&) const = default;
};

class RemoteSessionInput final : public RemoteInput {
 public:
  RemoteSessionInput() = default;
  ~RemoteSessionInput() override { dispose(); }
  RemoteSessionInput(const RemoteSessionInput&) = delete;
  RemoteSessionInput& operator=(const RemoteSessionInput&) = delete;

  // The host's channels as they arrive; a later one replaces the earlier.
  void attachReliable(std::shared_ptr<SessionDataChannel> channel) { reliable_ = std::move(channel); }
  void attachRealtime(std::shared_ptr<SessionDataChannel> channel);
  // The channels are forgotten (their closing is the session's).
  void detachChannels() {
    reliable_.reset();
    realtime_.reset();
  }
  // Moves still waiting are not sent.
  void dispose();
  const std::shared_ptr<SessionDataChannel>& reliable() const { return reliable_; }
  const std::shared_ptr<SessionDataChannel>& realtime() const { return realtime_; }

  void setViewSize(double width, double height);
  void setRemoteVideoSize(double width, double height);
  // The view point's remote pixel, clamped into the picture (the view point when a size is unknown).
  int scaleX(double viewX) const;
  int scaleY(double viewY) const;
  double cursorScale() const;

  void sendMouseMove(double viewX, double viewY) override;
  void sendMouseButton(int button, bool pressed, std::optional<QPointF> view = std::nullopt) override;
  void sendMouseScroll(double dx, double dy) override;
  void sendMouseDelta(double dx, double dy) override;
  void sendRawKeyEvent(bool pressed, int scanCode, int vkCode) override;
  void sendTextInput(const QString& text) override;
  void sendGamepadEvent(int gamepadId, const QString& eventType, std::optional<int> axis, std::optional<int> button,
                        std::optional<bool> pressed, std::optional<double> value) override;
  // False when the reliable channel is not open.
  bool sendLockKeyState(int states) override;
  void requestDisplayModes();
  void setHostDisplayResolution(int width, int height);
  // Ctrl+Alt+Del and restart go on the reliable channel, or, without it (video and input over
  // GameStream), on `companion`, the clipboard companion's channel, which the host also takes
  // them on. False when neither is open.
  bool sendCtrlAltDel(const std::shared_ptr<SessionDataChannel>& companion = nullptr);
  bool sendRestart(const std::shared_ptr<SessionDataChannel>& companion = nullptr);

  // One text the host sent on an input or clipboard channel.
  void handleMessage(const QString& text);
  std::function<void(const CursorData&)> onCursorUpdate;
  std::function<void(const std::vector<HostDisplayMode>&, std::optional<QSize>)> onDisplayModes;
  std::function<void(const QString&)> onClipboardFrame;

  const std::optional<CursorData>& cursor() const { return cursor_; }
  const HostStats& hostStats() const { return hostStats_; }
  const std::vector<HostDisplayMode>& hostDisplayModes() const { return displayModes_; }
  const std::optional<QSize>& hostDisplaySize() const { return hostDisplaySize_; }

 private:
  enum class Target { reliable, realtime };
  void send(const std::string& json, Target target, const char* mouseAction);
  bool sendCommand(const char* json, const char* notOpen, const QString& sent, const char* failure,
                   const std::shared_ptr<SessionDataChannel>& companion = nullptr);
  base::Status handleParsedMessage(const QString& text);
  base::Status handleCursorMessage(const messages::Value& m);
  void handleDisplayModesMessage(const messages::Value& m);

  std::shared_ptr<SessionDataChannel> reliable_, realtime_;
  std::shared_ptr<LatestAsyncValueSender<std::string>> realtimeSender_;
  double viewWidth_ = 0, viewHeight_ = 0;
  double remoteWidth_ = 0, remoteHeight_ = 0;
  int lastSentX_ = -1, lastSentY_ = -1;
  std::optional<CursorData> cursor_;
  HostStats hostStats_;
  std::vector<HostDisplayMode> displayModes_;
  std::optional<QSize> hostDisplaySize_;
};

}  // namespace app
