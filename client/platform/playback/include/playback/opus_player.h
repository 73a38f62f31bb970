#pragma once
// Opus playback on the audio facility's default output device: a playback thread decodes the
// packets into a 60 ms PCM buffer that the device's callback drains. Queue and buffer are fixed
// rings: nothing is allocated per packet once they are warm.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "media/codec.h"
#include "platform/audio/facility.h"

namespace playback {

struct OpusPlayerOptions {
  // Names the player in its log lines and errors: "<name> PulseAudio stream failed: ...".
  std::string name = "GameStream";
  std::string thread_name = "gamestream-audi";  // at most 15 characters
  media::LogFn log;
};

class OpusPlayer {
 public:
  static constexpr std::size_t kQueueCapacity = 3;
  static constexpr std::size_t kMaxPacket = 16384;

  // Opens the decoder and the default output device and starts playing; the error is its
  // display text ("No PulseAudio output device is available").
  static base::Result<std::unique_ptr<OpusPlayer>> start(std::shared_ptr<platform::audio::AudioHost> host,
                                                         OpusPlayerOptions options = {});
  // Stops and joins the playback thread: the output stream is closed when it returns.
  ~OpusPlayer();
  OpusPlayer(const OpusPlayer&) = delete;
  OpusPlayer& operator=(const OpusPlayer&) = delete;

  enum class Submitted { queued, queued_dropping_oldest, stopping, output_failed, invalid };
  // Queues one packet (1..kMaxPacket bytes); a full queue drops its oldest.
  Submitted submit(std::span<const std::uint8_t> packet);
  // The thread stops at its next packet; the destructor still joins it.
  void request_stop();
  // Packets dropped from a full queue, and packets that did not decode.
  std::uint64_t dropped() const;
  std::uint64_t undecodable() const;
  // Packets decoded into the buffer.
  std::uint64_t played() const;

  struct Shared;

 private:
  explicit OpusPlayer(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace playback
