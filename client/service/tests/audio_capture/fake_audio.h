#pragma once
// A scripted audio facility: one default device (or none) whose name, format and failures the
// test sets, and whose live stream the test feeds buffer by buffer from its own thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/facility.h"

namespace audio_testing {

struct FakeDevice {
  std::optional<std::string> name = "Fake Speakers";  // nullopt: the name cannot be read
  platform::audio::StreamConfig config{48000, 2, platform::audio::SampleFormat::I16};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
};

class FakeAudioHost final : public platform::audio::AudioHost {
 public:
  std::unique_ptr<platform::audio::OutputDevice> default_output_device() override;

  void set_device(std::optional<FakeDevice> device);

  // Hand one buffer to the playing stream, as the facility's thread would; false when no stream
  // is playing.
  bool deliver_i16(const std::vector<std::int16_t>& samples);
  bool deliver_u16(const std::vector<std::uint16_t>& samples);
  bool deliver_f32(const std::vector<float>& samples);
  // The playing stream fails with this description.
  bool fail_stream(const std::string& description);

  int streams_built();
  bool playing();

 private:
  friend class FakeStream;
  friend class FakeOutput;
  std::mutex mu_;
  std::optional<FakeDevice> device_ = FakeDevice{};
  class FakeStream* live_ = nullptr;  // playing stream, under mu_
  int built_ = 0;
};

}  // namespace audio_testing
