#include "gamestream_host/standalone_capture.h"

#include <boost/asio/post.hpp>

#include "capture_receiver/capture_receiver.h"
#include "direct_capture/direct_capture.h"
#include "gpu_pipeline/codec_probe.h"
#include "gamestream_host/session_quality.h"
#include "gamestream_host/shared_audio.h"
#include "gamestream_host/stun.h"
#include "input_sender/input_sender.h"
#include "logging/log.h"
#include "runtime/blocking.h"

namespace gamestream_host {
namespace {

void release_owner_byte(CaptureOwner& owner) {
  std::uint8_t exact = kOwnerExact;
  owner.compare_exchange_strong(exact, kOwnerNone);
}

}  // namespace

StandaloneCaptureLease::Source::Source() = default;
StandaloneCaptureLease::Source::Source(Source&&) noexcept = default;
StandaloneCaptureLease::Source& StandaloneCaptureLease::Source::operator=(Source&&) noexcept = default;
StandaloneCaptureLease::Source::~Source() = default;

StandaloneCaptureLease::StandaloneCaptureLease(Source source, std::shared_ptr<std::atomic<bool>> stop,
                                               runtime::JoinHandle<void> forwarder, SharedRegistration registration,
                                               std::shared_ptr<CaptureOwner> owner,
                                               std::unique_ptr<SharedAudioLease> audio)
    : source_(std::move(source)),
      stop_(std::move(stop)),
      forwarder_(std::move(forwarder)),
      registration_(std::move(registration)),
      owner_(std::move(owner)),
      audio_(std::move(audio)) {}

StandaloneCaptureLease::~StandaloneCaptureLease() {
  stop_->store(true);
  if (source_.direct) source_.direct->stop();
  if (source_.helper) source_.helper->stop();
  forwarder_.abort();
  VLOG_INFO(kGameStreamLogTarget, "Stopped standalone GameStream shared capture (last holder released)");
  source_ = Source{};
  stop_.reset();
  forwarder_ = runtime::JoinHandle<void>{};
  audio_.reset();
  registration_.reset();
  release_owner_byte(*owner_);
  owner_.reset();
}

base::Result<LeasePtr> start_standalone_capture(const runtime::Executor& ex, const CaptureSettings& settings,
                                                const GameStreamSession& session, std::shared_ptr<HostMedia> media,
                                                std::shared_ptr<CaptureOwner> owner,
                                                std::shared_ptr<std::atomic<bool>> host_running) {
  const std::uint32_t fps = normalise_fps(session.fps);
  const std::uint32_t bitrate = normalise_bitrate(session.bitrate_kbps);
  const auto codec = session.codec;
  auto force_keyframe = std::make_shared<std::atomic<bool>>(true);
  StandaloneCaptureLease::Source source;
  SharedSender input;
  capture_receiver::FrameReceiver frames;
  // The frame channel closes when a helper's run ends; the in-process capture has a flag too.
  auto capture_running = std::make_shared<std::atomic<bool>>(true);
  auto fail = [&](std::string error) -> base::Result<LeasePtr> {
    source = StandaloneCaptureLease::Source{};
    release_owner_byte(*owner);
    return base::Err(std::move(error));
  };
  if (settings.in_process) {
    VLOG_INFO(kGameStreamLogTarget, "Starting standalone GameStream direct capture at exact {}x{}", session.width,
              session.height);
    auto made =
        direct_capture::DirectCapture::new_exact(gpu_pipeline::system_encoders(), codec, session.width, session.height);
    if (!made) return fail(made.error());
    auto& capture = **made;
    capture.bitrate_kbps->store(bitrate);
    capture.fps->store(fps);
    capture.recovery_signal = force_keyframe;
    if (settings.direct_backend) capture.backend_factory = settings.direct_backend;
    auto started = capture.start(fps);
    if (!started) return fail(started.error());
    frames = std::move(*started);
    capture_running = capture.running;
    input = std::make_shared<input_sender::SharedInputSender>(input_sender::InputSender::new_direct_exact(
        capture.bitrate_kbps, capture.fps, capture.output_width, capture.output_height));
    source.direct = std::move(*made);
  } else {
    VLOG_INFO(kGameStreamLogTarget, "Starting standalone GameStream capture helper at exact {}x{}", session.width,
              session.height);
    auto made = capture_receiver::CaptureReceiver::new_exact(settings.sessions, settings.helper_path, codec, bitrate,
                                                             force_keyframe, session.width, session.height);
    if (!made) return fail(made.error());
    auto started = (*made)->start(fps);
    if (!started) return fail(started.error());
    frames = std::move(*started);
    input = (*made)->input_sender();
    source.helper = std::move(*made);
  }
  auto registration = register_host_capture(media, static_cast<std::uint8_t>(codec), force_keyframe, input);
  if (!registration) return fail("Active GameStream host could not register standalone capture");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto forwarder = runtime::spawn(ex, forward_standalone_frames(capture_running, stop, std::move(frames), registration));
  auto audio = start_shared_audio(ex, registration, std::move(host_running), settings.audio);
  VLOG_INFO(kGameStreamLogTarget, "Started standalone GameStream shared capture: {} {}fps {}kbps (shared audio: {})",
            gpu_pipeline::display_name(codec), fps, bitrate, audio ? "yes" : "unavailable");
  return std::make_shared<StandaloneCaptureLease>(std::move(source), std::move(stop), std::move(forwarder),
                                                  std::move(registration), std::move(owner), std::move(audio));
}

LeaseHold::~LeaseHold() {
  if (!lease) return;
  boost::asio::post(runtime::detail::blocking_executor(ex_),
                    [l = std::move(lease), counted = runtime::detail::BlockingCount{}]() mutable { l.reset(); });
}

runtime::Task<void> LeaseHold::release(StandaloneSlot& slot) {
  if (!lease) co_return;
  auto guard = co_await slot.lock();
  auto job = [l = std::move(lease)]() mutable { l.reset(); };
  auto pending = runtime::spawn_blocking(std::move(job));
  co_await std::move(pending);
}

}  // namespace gamestream_host
