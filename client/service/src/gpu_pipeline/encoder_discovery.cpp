#include "gpu_pipeline/encoder_discovery.h"

#include <algorithm>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
}
#include <va/va.h>

#include "base/ascii.h"
#include "gpu_pipeline/codec_probe.h"
#include "gpu_pipeline/encoder_config.h"
#include "video_codec/log_target.h"
#include "logging/log.h"

namespace gpu_pipeline {
namespace {

struct KnownEncoder {
  VideoSubtype subtype;
  const char* name;
  bool hardware;
  VAProfile va_profile;
};

// Hardware first: the platform's own order of preference.
constexpr KnownEncoder kKnownEncoders[] = {
    {kSubtypeH264, "h264_vaapi", true, VAProfileH264High},
    {kSubtypeHevc, "hevc_vaapi", true, VAProfileHEVCMain},
    {kSubtypeAv1, "av1_vaapi", true, VAProfileAV1Profile0},
    {kSubtypeH264, "libx264", false, VAProfileNone},
    {kSubtypeHevc, "libx265", false, VAProfileNone},
    {kSubtypeAv1, "libsvtav1", false, VAProfileNone},
};

class SystemActivate final : public EncoderActivate {
 public:
  SystemActivate(const AVCodec* codec, std::string name, bool hardware)
      : codec_(codec), name_(std::move(name)), hardware_(hardware) {}
  base::Result<std::string> friendly_name() const override { return name_; }
  base::Result<ActivatedEncoder> activate() const override { return ActivatedEncoder{codec_, hardware_}; }

 private:
  const AVCodec* codec_;
  std::string name_;
  bool hardware_;
};

bool offers_encode(const encoder::GpuDevice& device, VAProfile profile) {
  auto* hw = reinterpret_cast<AVHWDeviceContext*>(device.ref()->data);
  VADisplay display = static_cast<AVVAAPIDeviceContext*>(hw->hwctx)->display;
  int max = vaMaxNumEntrypoints(display);
  if (max <= 0) return false;
  std::vector<VAEntrypoint> entrypoints(static_cast<std::size_t>(max));
  int count = 0;
  if (vaQueryConfigEntrypoints(display, profile, entrypoints.data(), &count) != VA_STATUS_SUCCESS) return false;
  entrypoints.resize(static_cast<std::size_t>(std::clamp(count, 0, max)));
  return std::any_of(entrypoints.begin(), entrypoints.end(), [](VAEntrypoint e) {
    return e == VAEntrypointEncSlice || e == VAEntrypointEncSliceLP;
  });
}

// Render nodes that open, each with its device; none on machines without a GPU.
std::vector<encoder::GpuDevice> open_render_nodes() {
  std::vector<encoder::GpuDevice> devices;
  std::error_code ec;
  if (!std::filesystem::exists("/dev/dri", ec)) return devices;
  for (int minor = 128; minor < 192; ++minor) {
    std::string node = fmt::format("/dev/dri/renderD{}", minor);
    if (!std::filesystem::exists(node, ec)) continue;
    auto device = encoder::GpuDevice::open(node);
    if (device.ok()) devices.push_back(std::move(device).value());
  }
  return devices;
}

class SystemEnumerator final : public EncoderEnumerator {
 public:
  base::Result<EncoderArray> enumerate(VideoSubtype subtype, std::uint32_t flags) const override {
    const bool hardware = (flags & kEnumFlagHardware) != 0;
    std::vector<ActivatePtr> entries;
    std::vector<encoder::GpuDevice> devices;
    bool opened = false;
    for (const KnownEncoder& known : kKnownEncoders) {
      if (known.subtype != subtype || known.hardware != hardware) continue;
      const AVCodec* codec = avcodec_find_encoder_by_name(known.name);
      if (!codec) continue;
      if (!known.hardware) {
        entries.push_back(std::make_shared<SystemActivate>(codec, codec->long_name ? codec->long_name : known.name, false));
        continue;
      }
      if (!opened) {
        devices = open_render_nodes();
        opened = true;
      }
      for (const auto& device : devices) {
        if (!offers_encode(device, known.va_profile)) continue;
        std::string name = codec->long_name ? codec->long_name : known.name;
        if (!device.vendor().empty()) name += " on " + device.vendor();
        entries.push_back(std::make_shared<SystemActivate>(codec, std::move(name), true));
      }
    }
    EncoderArray array;
    array.count = static_cast<std::uint32_t>(entries.size());
    array.entries = std::move(entries);
    return array;
  }
};

using base::ascii_lower;

bool names_vendor(std::string_view name) {
  static constexpr std::string_view kVendors[] = {"nvidia", "amd", "intel", "qualcomm", "radeon", "geforce"};
  const std::string lower = ascii_lower(name);
  return std::any_of(std::begin(kVendors), std::end(kVendors),
                     [&](std::string_view v) { return lower.find(v) != std::string::npos; });
}

bool listed(const std::vector<EncoderCandidate>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const EncoderCandidate& c) { return c.name == name; });
}

}  // namespace

const EncoderEnumerator& system_encoder_enumerator() {
  static const SystemEnumerator e;
  return e;
}

base::Result<std::vector<ActivatePtr>> enum_video_encoders(const EncoderEnumerator& enumerator, VideoSubtype subtype,
                                                           std::uint32_t flags) {
  auto array = enumerator.enumerate(subtype, flags | kEnumFlagSortAndFilter);
  if (!array.ok()) return base::Err("Encoder enumeration: " + array.error());
  if (!array->entries) {
    if (array->count == 0) return std::vector<ActivatePtr>{};
    return base::Err("Encoder enumeration returned a null activation array");
  }
  std::vector<ActivatePtr> list;
  list.reserve(array->entries->size());
  for (auto& entry : *array->entries) {
    if (entry) list.push_back(std::move(entry));
  }
  return list;
}

base::Result<std::string> encoder_friendly_name(const EncoderActivate& activate) {
  auto name = activate.friendly_name();
  if (!name.ok()) return base::Err("Failed to get friendly name");
  return name;
}

base::Result<std::vector<EncoderCandidate>> find_hardware_encoder(const EncoderEnumerator& enumerator,
                                                                  VideoCodec codec) {
  const VideoSubtype subtype = video_subtype(codec);
  const std::string& target = log_target();
  std::vector<EncoderCandidate> list;

  // Hardware pass: every flagged encoder, same names allowed.
  VR_TRY(auto hardware, enum_video_encoders(enumerator, subtype, kEnumFlagHardware));
  for (auto& activate : hardware) {
    std::string name = encoder_friendly_name(*activate).value_or("Unknown Hardware Encoder");
    VLOG_INFO(target, "Found hardware encoder via flag: {}", name);
    list.push_back({std::move(activate), std::move(name)});
  }

  // The default set, walked twice: vendor-named encoders first, then the rest.
  VR_TRY(auto defaults, enum_video_encoders(enumerator, subtype, 0));
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    std::string name = encoder_friendly_name(*defaults[i]).value_or("");
    if (!names_vendor(name) || listed(list, name)) continue;
    VLOG_INFO(target, "Found hardware encoder via name match: {}", name);
    list.push_back({defaults[i], std::move(name)});
  }
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    std::string name = encoder_friendly_name(*defaults[i]).value_or("");
    if (listed(list, name)) continue;  // also every vendor-named one
    VLOG_INFO(target, "Adding fallback encoder: {}", name);
    list.push_back({std::move(defaults[i]), std::move(name)});
  }
  return list;
}

base::Result<std::vector<EncoderCandidate>> find_hardware_encoder(VideoCodec codec) {
  return find_hardware_encoder(system_encoder_enumerator(), codec);
}

base::Result<encoder::FfmpegEncoder> create_encoder(const EncoderEnumerator& enumerator, const encoder::GpuDevice& device,
                                                 std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                 std::uint32_t bitrate_kbps, VideoCodec codec) {
  const std::string& target = log_target();
  auto candidates = find_hardware_encoder(enumerator, codec);
  if (!candidates.ok() || candidates->empty()) {
    if (codec == VideoCodec::AV1) {
      std::string outcome = candidates.ok() ? std::string("0 candidates") : candidates.error();
      VLOG_ERROR(target, "No AV1 hardware encoder available (enum: {}); falling back to H264", outcome);
      return create_encoder(enumerator, device, width, height, fps, bitrate_kbps, VideoCodec::H264);
    }
    return base::Err(fmt::format("No {} encoders found on this system", display_name(codec)));
  }

  std::string last_error;
  for (auto& candidate : *candidates) {
    VLOG_INFO(target, "Attempting to initialize encoder: {}", candidate.name);
    auto configured = configure_async_encoder(*candidate.activate, candidate.name, device, bitrate_kbps, fps,
                                              video_subtype(codec), width, height, codec);
    candidate.activate.reset();
    if (configured.ok()) {
      configured->codec = codec;
      return configured;  // the untried candidates are released with the list
    }
    VLOG_DEBUG(target, "Failed to initialize encoder {}: {}. Trying next candidate...", candidate.name,
               configured.error());
    last_error = configured.error();
  }

  if (codec == VideoCodec::AV1) {
    VLOG_ERROR(target, "All AV1 encoders failed ({}); falling back to H264", last_error);
    return create_encoder(enumerator, device, width, height, fps, bitrate_kbps, VideoCodec::H264);
  }
  return base::Err("All encoders failed. Last error: " + last_error);
}

base::Result<encoder::FfmpegEncoder> create_encoder(const encoder::GpuDevice& device, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps,
                                                 VideoCodec codec) {
  auto started = media_foundation_started();
  if (!started.ok()) return base::Err(started.error());
  return create_encoder(system_encoder_enumerator(), device, width, height, fps, bitrate_kbps, codec);
}

EncoderFactory system_encoder_factory() {
  return [](const EncoderParams& p) -> base::Result<std::unique_ptr<FrameEncoder>> {
    // No render node is no error: the software encoders need none.
    auto device = encoder::GpuDevice::open_default();
    encoder::GpuDevice none;
    VR_TRY(auto e, create_encoder(device.ok() ? *device : none, p.width, p.height, p.fps, p.bitrate_kbps, p.codec));
    return frame_encoder_of(std::move(e));
  };
}

}  // namespace gpu_pipeline
