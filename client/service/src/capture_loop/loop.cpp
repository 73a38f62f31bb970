#include "capture_loop/loop.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "logging/log.h"
#include "platform/fs.h"

namespace capture_loop {

using namespace std::chrono_literals;

namespace {
constexpr Duration kRepaintAfter = 2s;
}  // namespace

bool is_desktop_switch_error(base::ErrorKind kind) {
  return kind == base::ErrorKind::desktop_switched || kind == base::ErrorKind::access_lost;
}

void write_encoder_info(const std::string& dir, const std::string& name) {
  if (dir.empty()) return;
  const std::filesystem::path folder(dir);
  // Only into the real product folder, never through a link standing in its place.
  if (!platform::check_real_dir(folder, ::geteuid())) return;
  (void)platform::write_file_atomic(folder / "encoder_info.txt", name, 0644);
}

base::Result<Pipeline> Loop::build(bool duplication, std::uint32_t fps, std::uint32_t kbps) {
  return build(duplication, fps, kbps, codec, output);
}

base::Result<Pipeline> Loop::build(bool duplication, std::uint32_t fps, std::uint32_t kbps,
                                   gpu_pipeline::VideoCodec with_codec,
                                   const std::optional<gpu_pipeline::Size>& with_output) {
  gpu_pipeline::PipelineOptions o;
  o.fps = fps;
  o.bitrate_kbps = kbps;
  o.output_limit = with_output;
  o.exact_output = output_exact && with_output.has_value();
  o.codec = with_codec;
  o.use_duplication = duplication;
  VR_TRY(auto p, backend.create_pipeline(o));
  if (policy.check) VR_TRY_STATUS(policy.check(*p, duplication, with_output));
  return p;
}

void Loop::commit(Pipeline p) {
  pipeline = std::move(p);
  fallback_.committed(*this);
}

bool Loop::force_key_frame(gpu_pipeline::GpuPipeline& p, std::string_view reason) {
  auto r = p.force_key_frame();
  if (r.ok()) {
    if (!policy.key_frame_forced.empty()) VLOG_DEBUG(policy.target, fmt::runtime(policy.key_frame_forced), reason);
    return true;
  }
  VLOG_WARN(policy.target, fmt::runtime(policy.key_frame_failed), reason, r.error());
  return false;
}

void Loop::take_key_frame_request() {
  if (!cells.key_frame->exchange(false) || !pipeline) return;
  const bool forced = force_key_frame(*pipeline, "shared recovery signal");
  if (forced && !policy.key_frame_taken.empty()) VLOG_INFO(policy.target, fmt::runtime(policy.key_frame_taken));
  expect_key_frame(forced);
}

Step Loop::capture() {
  if (!pipeline) return base::Err("GPU pipeline not available (awaiting XShm restore)");
  if (mode == Mode::duplication) return pipeline->acquire_frame(policy.repeat_last, 0);
  // A failing grabber counts as a desktop switch: a fresh grabber follows the desktop.
  if (!grabber) return base::Err(base::ErrorKind::desktop_switched, "XGetImage capture not initialized");
  auto frame = grabber->capture_frame();
  if (!frame.ok())
    return base::Err(base::ErrorKind::desktop_switched, fmt::format("XGetImage capture failed: {}", frame.error()));
  return pipeline->encode_bgra_frame(*frame);
}

Next Loop::unit(gpu_pipeline::EncodedOutput&& out) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now() - step_start).count();
  // As the frame record's field: microseconds modulo 2^32.
  const auto latency = static_cast<std::uint32_t>(std::max<std::int64_t>(us, 0));
  fallback_.unit_arrived(*this);
  last_frame = now();
  if (out.data.empty()) return Next::go_on;
  return sink_.deliver(*this, std::move(out), latency);
}

base::Status Loop::run() {
  VR_TRY_STATUS(fallback_.start(*this));
  for (;;) {
    if (!cells.running->load()) break;
    take_key_frame_request();
    if (codec_request) codec_request(*this);
    rates.bitrate(*this);
    rates.fps(*this);
    if (size_request && size_request(*this)) continue;
    if (policy.paced) rates.pace(*this);
    step_start = now();
    fallback_.decide(*this);
    const std::uint64_t before = pipeline ? pipeline->frames_submitted() : 0;
    auto step = capture();
    if (pipeline) delivery.submitted(before, pipeline->frames_submitted());
    if (!step.ok()) {
      if (auto end = fallback_.failed(*this, step.err())) return base::Err(*end);
      continue;
    }
    if (!step->has_value()) {
      if (!policy.paced) pause(rates.interval / 2);
      fallback_.nothing_new(*this);
      if (now() - last_frame > kRepaintAfter) {
        nudge();
        last_frame = now();
        if (!policy.repainted.empty()) VLOG_DEBUG(policy.target, fmt::runtime(policy.repainted));
      }
      continue;
    }
    if (unit(std::move(**step)) == Next::stop) break;
  }
  VLOG_INFO(policy.target, fmt::runtime(policy.stopped), delivery.frames_sent);
  pipeline.reset();
  grabber.reset();
  return base::ok();
}

}  // namespace capture_loop
