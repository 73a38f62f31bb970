#pragma once
// The audio facility: the machine's default output device and a loopback stream of what it
// plays. The real one is libpulse (pulse.h); tests use a fake behind the same interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8" .. "F64", the names the capture logs.
std::string_view sample_format_name(SampleFormat format) noexcept;

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::I16;
};

// The facility's descriptions of its errors.
inline constexpr std::string_view kDeviceNotAvailable =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamTypeNotSupported = "The requested stream type is not supported by the device.";
inline constexpr std::string_view kStreamConfigNotSupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kInvalidArgument =
    "The requested device does not support this capability (invalid argument)";
inline constexpr std::string_view kStreamDeviceGone = "the device associated with the stream is no longer available";
// "A backend-specific error has occurred: {}"
std::string backend_error(std::string_view description);

// The callbacks of one stream. Only the data callback of the stream's sample type is called,
// on the facility's own thread, once per delivered buffer of interleaved samples.
struct InputCallbacks {
  std::function<void(std::span<const std::int16_t>)> i16;
  std::function<void(std::span<const std::uint16_t>)> u16;
  std::function<void(std::span<const float>)> f32;
  // The stream failed or ended under us (device gone, server lost); called at most once.
  std::function<void(const std::string&)> error;
};

// Dropping the stream stops the capture; no callback runs once the destructor has returned,
// and the callbacks are released by then.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual base::Status play() = 0;
};

// One configuration an output device can play: a channel count, a sample-rate range, a format.
struct SupportedOutputConfig {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::I16;
};

// The callbacks of one playback stream: the data callback of the stream's sample type fills
// the whole buffer of interleaved samples, on the facility's own thread.
struct OutputCallbacks {
  std::function<void(std::span<std::int16_t>)> i16;
  std::function<void(std::span<std::uint16_t>)> u16;
  std::function<void(std::span<float>)> f32;
  std::function<void(const std::string&)> error;  // at most once
};

// Dropping the stream stops the playback; no callback runs once the destructor has returned.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual base::Status play() = 0;
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  virtual base::Result<std::string> name() const = 0;
  // The format a loopback stream of this device is delivered in.
  virtual base::Result<StreamConfig> default_output_config() const = 0;
  // A stream of what the device plays. Errors are the facility's descriptions above.
  virtual base::Result<std::unique_ptr<InputStream>> build_loopback_stream(const StreamConfig& config,
                                                                           InputCallbacks callbacks) = 0;
  // What the device plays, in the facility's order. Devices without playback list nothing.
  virtual base::Result<std::vector<SupportedOutputConfig>> supported_output_configs() const {
    return base::Err(std::string(kStreamTypeNotSupported));
  }
  virtual base::Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                                          OutputCallbacks callbacks) {
    return base::Err(std::string(kStreamTypeNotSupported));
  }
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The current default output device, or nullptr when there is none (or no audio server).
  virtual std::unique_ptr<OutputDevice> default_output_device() = 0;
};

}  // namespace platform::audio
