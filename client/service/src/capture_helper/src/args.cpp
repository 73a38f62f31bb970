#include "capture_helper/args.h"

#include <fmt/format.h>

#include <cctype>

#include "base/ascii.h"
#include "base/hex.h"

namespace capture_helper {

namespace {

// The standard unsigned 32-bit decimal syntax: an optional '+', then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

base::Result<std::uint32_t> parse_bounded_arg(std::string_view name, std::string_view value, std::uint32_t max) {
  auto v = parse_u32(value);
  if (!v) return base::Err(fmt::format("invalid {} value", name));
  if (*v == 0 || *v > max) return base::Err(fmt::format("{} must be in 1..={}", name, max));
  return *v;
}

base::Result<CaptureConfig> parse_capture_args(const std::vector<std::string>& args) {
  CaptureConfig cfg;
  if (args.size() == 1 && (args[0].empty() || args[0][0] != '-')) {
    auto fps = parse_bounded_arg("fps", args[0], kMaxFps);
    if (!fps) return fps.err();
    cfg.fps = *fps;
    return cfg;
  }
  std::optional<std::uint32_t> width, height;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& opt = args[i];
    if (opt == "--probe-codecs") {
      cfg.probe_codecs = true;
      ++i;
      continue;
    }
    const bool valued = opt == "--fps" || opt == "--bitrate" || opt == "--codec" || opt == "--channel" ||
                        opt == "--output-width" || opt == "--output-height";
    if (!valued) return base::Err(fmt::format("unknown capture-helper argument: {}", opt));
    if (i + 1 >= args.size()) return base::Err(fmt::format("missing value for {}", opt));
    const std::string& value = args[i + 1];
    if (opt == "--fps") {
      auto v = parse_bounded_arg("fps", value, kMaxFps);
      if (!v) return v.err();
      cfg.fps = *v;
    } else if (opt == "--bitrate") {
      auto v = parse_bounded_arg("bitrate", value, kMaxBitrateKbps);
      if (!v) return v.err();
      cfg.bitrate_kbps = *v;
    } else if (opt == "--codec") {
      const auto c = base::trim(value);
      if (base::iequals(c, "h264"))
        cfg.codec = gpu_pipeline::VideoCodec::H264;
      else if (base::iequals(c, "h265") || base::iequals(c, "hevc"))
        cfg.codec = gpu_pipeline::VideoCodec::H265;
      else if (base::iequals(c, "av1"))
        cfg.codec = gpu_pipeline::VideoCodec::AV1;
      else
        return base::Err("codec must be h264, h265, or av1");
    } else if (opt == "--channel") {
      bool good = value.size() == 32;
      for (char c : value)
        if (base::hex_value(c) < 0) good = false;
      if (!good) return base::Err("capture channel must be exactly 32 hexadecimal characters");
      cfg.channel = base::ascii_lower(value);
    } else {
      const bool is_width = opt == "--output-width";
      auto& slot = is_width ? width : height;
      const char* which = is_width ? "width" : "height";
      if (slot) return base::Err(fmt::format("duplicate --output-{} argument", which));
      auto v = parse_u32(value);
      if (!v) return base::Err(fmt::format("invalid output {} value", which));
      slot = *v;
    }
    i += 2;
  }
  if (width.has_value() != height.has_value())
    return base::Err("--output-width and --output-height must be provided together");
  if (width) {
    if (*width < 2 || *width > 7680) return base::Err("output width must be in 2..=7680");
    if (*height < 2 || *height > 4320) return base::Err("output height must be in 2..=4320");
    if (*width % 2 != 0 || *height % 2 != 0) return base::Err("exact output width and height must both be even");
    cfg.exact_output = std::pair{*width, *height};
  }
  return cfg;
}

SocketNames socket_names(const std::optional<std::string>& channel) {
  if (!channel) return {"VelmoraCaptureHelper", "VelmoraInputHelper", "VelmoraLogHelper"};
  return {"VelmoraCapture-" + *channel, "VelmoraCaptureControl-" + *channel, "VelmoraLog-" + *channel};
}

std::string output_text(const CaptureConfig& config) {
  if (!config.exact_output) return "native/height-controlled";
  return fmt::format("{}x{} exact", config.exact_output->first, config.exact_output->second);
}

}  // namespace capture_helper
