// GameStream audio: the session's decrypted Opus packets go one at a time to native playback
// (Opus decoding and PulseAudio output in libvelmora_native). An invalid packet, a rejected one
// or a failed disposal ends audio for the session; video and input go on.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "gamestream_session.h"
#include "session_lifecycle.h"

namespace app {

class Clock;

class NativeBridge;

class GameStreamAudioBackend {
 public:
  virtual ~GameStreamAudioBackend() = default;
  virtual Future<base::Status> initialize() = 0;
  // True when the native queue dropped its oldest packet to take this one.
  virtual Future<base::Result<bool>> submit(QByteArray packet) = 0;
  virtual Future<void> dispose() = 0;
};

// The native library's playback through the client's bridge.
class NativeGameStreamAudioBackend final : public GameStreamAudioBackend {
 public:
  explicit NativeGameStreamAudioBackend(NativeBridge& bridge) : bridge_(bridge) {}
  Future<base::Status> initialize() override;
  Future<base::Result<bool>> submit(QByteArray packet) override;
  Future<void> dispose() override;

 private:
  NativeBridge& bridge_;
  bool initialized_ = false;
  bool disposed_ = false;
};

enum class GameStreamAudioAdapterPhase { uninitialized, initializing, ready, failed, disposed };
struct GameStreamAudioAdapterState {
  GameStreamAudioAdapterPhase phase = GameStreamAudioAdapterPhase::uninitialized;
  std::optional<QString> error;
};

class GameStreamSessionAudioAdapter final : public GameStreamAudioAdapter,
                                            public std::enable_shared_from_this<GameStreamSessionAudioAdapter> {
 public:
  GameStreamSessionAudioAdapter(Clock& clock, std::shared_ptr<GameStreamAudioBackend> backend,
                                GameStreamAudioCallbacks callbacks, std::int64_t drainWaitMs = 2000,
                                std::int64_t disposeWaitMs = 3000);

  // Called once; a second call is the caller's bug (StateError).
  Future<bool> initialize(std::function<base::Status(GameStreamFrameSink)> configure,
                          std::function<void()> clear) override;
  Future<void> dispose() override;

  const GameStreamAudioAdapterState& state() const { return state_; }
  std::int64_t submittedPackets() const { return submitted_; }
  void handlePacket(const std::vector<std::uint8_t>& packet);

 private:
  Future<bool> runInitialize(std::function<base::Status(GameStreamFrameSink)> configure, std::function<void()> clear);
  void setState(GameStreamAudioAdapterPhase phase, std::optional<QString> error = std::nullopt);
  void fail(const QString& error);
  void startDrain();
  Future<void> drainPackets();
  void failClosed();
  Future<void> shutdown(bool waitForDrain);
  void unregister();
  Future<void> disposeBackend();

  Clock& clock_;
  std::shared_ptr<GameStreamAudioBackend> backend_;
  GameStreamAudioCallbacks callbacks_;
  std::int64_t drainWaitMs_, disposeWaitMs_;
  std::deque<QByteArray> queue_;
  GameStreamAudioAdapterState state_;
  std::function<void()> unregister_;
  bool registered_ = false;
  std::optional<Future<void>> drain_;
  bool draining_ = false;
  bool backendDisposed_ = false;
  SessionLifecycleGate gate_;  // closed once disposed
  std::int64_t submitted_ = 0;
};

}  // namespace app
