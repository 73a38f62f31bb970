// The GameStream session's video reception thread: its own UDP socket and loop (a 50 ms frame
// expiry, a 1 s statistics tick), the frame assembler and the hand-off gate. It shares nothing
// with the session; both sides talk through queued messages (the session's side is a mailbox
// its loop watches), and frame bytes cross as shared buffers without a copy.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "reception/gamestream_reception.h"

namespace app {

// Microseconds of the monotonic clock both sides of the hand-off read.
std::int64_t gsTraceClockUs();

// The reception thread's name.
inline constexpr const char* kReceiverThreadName = "gs-video-receiver";

class GameStreamVideoReceiver {
 public:
  struct Init {
    QString hostAddress;  // IPv4 text
    std::uint16_t videoPort = 0;
    std::array<std::uint8_t, 16> sessionKey{};
    std::array<std::uint8_t, 16> iv{};
    int receiveBufferBytes = 8388608;
    std::optional<std::int64_t> gameSession;
    QString nativeLibraryPath;  // empty: the library beside the executable
    // Tests: called on the thread after each turn of reading with the datagrams it took.
    std::function<void(int datagrams)> afterTurnForTests;
    // Tests: the thread's "now" in microseconds (a paused time the test moves); empty:
    // gsTraceClockUs.
    std::function<std::int64_t()> nowUsForTests;
  };
  // Run on the thread that called start (the session's), in the order the thread sent them,
  // until stop.
  struct Events {
    std::function<void(const GameStreamVideoHandoffDispatch&)> frame;  // answer with acknowledge()
    std::function<void(const QString& reason)> keyFrameRequest;
    // Hand-off drops, and how many of them were at a break of the chain.
    std::function<void(const GsReceptionCounters&, std::int64_t handoffDrops, std::int64_t atBreak)> stats;
    std::function<void(const QString& text)> log;
    std::function<void(const QString& text)> warning;
  };

  // Null when the thread cannot start (its socket does not bind, the host address does not
  // parse, or the test switch says so); the session then receives video itself.
  static std::unique_ptr<GameStreamVideoReceiver> start(Init init, QObject* context, Events events);
  static void setStartFailsForTests(bool fails);

  ~GameStreamVideoReceiver();
  GameStreamVideoReceiver(const GameStreamVideoReceiver&) = delete;
  GameStreamVideoReceiver& operator=(const GameStreamVideoReceiver&) = delete;

  void punch();
  void acknowledge(int id, bool accepted);
  // Asks the thread to end and joins it: once this returns the socket is closed and nothing of
  // the receiver (its Init's hook included) runs any more.
  void stop();
  std::uint16_t localPort() const { return localPort_; }

  struct Shared;
  struct SessionSide;

 private:
  GameStreamVideoReceiver(std::shared_ptr<Shared> shared, std::thread thread, std::shared_ptr<SessionSide> side,
                          QSocketNotifier* notifier, std::uint16_t port)
      : shared_(std::move(shared)),
        thread_(std::move(thread)),
        side_(std::move(side)),
        notifier_(notifier),
        localPort_(port) {}
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::shared_ptr<SessionSide> side_;
  QPointer<QSocketNotifier> notifier_;
  std::uint16_t localPort_;
  bool stopped_ = false;
};

}  // namespace app
