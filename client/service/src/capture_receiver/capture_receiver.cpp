#include "capture_receiver/capture_receiver.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <random>
#include <thread>

#include "base/uuid.h"
#include "direct_capture/direct_capture.h"
#include "logging/log.h"
#include "platform/paths.h"

namespace capture_receiver {

namespace ls = platform::local_socket;

std::string frame_socket_name(const std::string& channel_id) { return "VelmoraCapture-" + channel_id; }
std::string control_socket_name(const std::string& channel_id) { return "VelmoraCaptureControl-" + channel_id; }
std::string input_socket_name(const std::string& channel_id) { return "VelmoraInput-" + channel_id; }

std::string new_channel_id() {
  auto u = base::Uuid::new_v4();
  if (u) return u->simple();
  // getrandom cannot fail once the pool is up; the id only needs to be unique, not secret.
  base::Uuid fallback;
  std::random_device rd;
  for (auto& b : fallback.bytes) b = static_cast<std::uint8_t>(rd());
  fallback.bytes[6] = static_cast<std::uint8_t>((fallback.bytes[6] & 0x0f) | 0x40);
  fallback.bytes[8] = static_cast<std::uint8_t>((fallback.bytes[8] & 0x3f) | 0x80);
  return fallback.simple();
}

namespace {
std::filesystem::path exe_dir() {
  auto exe = platform::current_exe();
  if (!exe) return {};
  return std::filesystem::path(*exe).parent_path();
}
}  // namespace

std::string default_helper_path() {
  auto dir = exe_dir();
  return dir.empty() ? std::string(kCaptureHelperName) : (dir / kCaptureHelperName).string();
}

std::string input_helper_path(const std::string& helper_path) {
  auto dir = std::filesystem::path(helper_path).parent_path();
  if (dir.empty()) dir = exe_dir();
  return dir.empty() ? std::string(kInputHelperName) : (dir / kInputHelperName).string();
}

// --- HelperProcess ---

void HelperProcess::store(platform::Process p) {
  std::optional<platform::Process> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(process_);
    pid_.store(p.pid());
    process_ = std::move(p);
  }
  // `old` (an ended helper) is released and reaped here, outside the lock.
}

std::optional<platform::Process> HelperProcess::take() {
  std::lock_guard lock(mu_);
  std::optional<platform::Process> out = std::move(process_);
  process_.reset();
  pid_.store(0);
  return out;
}

std::optional<platform::Process> HelperProcess::take_if(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  if (!process_ || process_->pid() != pid) return std::nullopt;
  std::optional<platform::Process> out = std::move(process_);
  process_.reset();
  pid_.store(0);
  return out;
}

bool HelperProcess::is_running() {
  std::lock_guard lock(mu_);
  return process_ && process_->is_running();
}

// --- RunState ---

bool RunState::sleep(Waiter who, std::chrono::milliseconds d) const {
  if (hooks.sleep) return hooks.sleep(who, d) && running->load();
  return cancel->sleep_for(d) && running->load();
}

base::Status RunState::check_peer(const ls::Connection& c, std::uint32_t launched_pid) const {
  auto peer = c.peer_credentials();
  if (!peer) return base::Err("peer credentials unavailable: " + peer.error());
  if (peer->uid != 0 || launched_pid == 0 || static_cast<std::uint32_t>(peer->pid) != launched_pid)
    return base::Err(
        fmt::format("served by pid {} uid {}, not the launched helper (pid {})", peer->pid, peer->uid, launched_pid));
  return base::ok();
}

// --- CaptureReceiver ---

CaptureReceiver::CaptureReceiver(std::shared_ptr<platform::SessionSource> sessions, std::string helper_path,
                                 gpu_pipeline::VideoCodec codec, std::uint32_t bitrate_kbps,
                                 SharedFlag keyframe_request, std::optional<session_launcher::OutputSize> exact_output)
    : sessions_(std::move(sessions)),
      helper_path_(std::move(helper_path)),
      channel_id_(new_channel_id()),
      codec_(codec),
      bitrate_kbps_(bitrate_kbps),
      exact_output_(exact_output),
      keyframe_request_(std::move(keyframe_request)) {
  // Only the input helper we launched, running as root, is given viewers' input.
  auto input_pid = input_helper_pid_;
  input_sender::PeerCheck check = [input_pid](const ls::PeerCredentials& peer) -> base::Status {
    const auto launched = input_pid->load();
    if (peer.uid != 0 || launched == 0 || static_cast<std::uint32_t>(peer.pid) != launched)
      return base::Err(
          fmt::format("served by pid {} uid {}, not the launched input helper (pid {})", peer.pid, peer.uid, launched));
    return base::ok();
  };
  input_sender_ = std::make_shared<input_sender::SharedInputSender>(
      input_sender::InputSender(platform::runtime_path(input_socket_name(channel_id_)), std::move(check)));
}

base::Result<std::unique_ptr<CaptureReceiver>> CaptureReceiver::new_exact(
    std::shared_ptr<platform::SessionSource> sessions, std::string helper_path, gpu_pipeline::VideoCodec codec,
    std::uint32_t bitrate_kbps, SharedFlag keyframe_request, std::uint32_t width, std::uint32_t height) {
  VR_TRY(auto size, direct_capture::validate_exact_output(width, height));
  return std::make_unique<CaptureReceiver>(std::move(sessions), std::move(helper_path), codec, bitrate_kbps,
                                           std::move(keyframe_request),
                                           session_launcher::OutputSize{size.first, size.second});
}

CaptureReceiver::~CaptureReceiver() { stop(); }

base::Result<FrameReceiver> CaptureReceiver::start(std::uint32_t fps) {
  std::lock_guard lock(run_mu_);
  if (running_->exchange(true)) return base::Err("Already running");
  auto cancel = ls::Canceller::create();
  if (!cancel) {
    running_->store(false);
    return cancel.err();
  }
  cancel_ = *cancel;

  LaunchConfig cfg{helper_path_, fps,          bitrate_kbps_, std::string(gpu_pipeline::codec_word(codec_)),
                   channel_id_,  exact_output_};
  auto helper = session_launcher::launch_capture_helper(*sessions_, cfg.helper_path, cfg.fps, cfg.bitrate_kbps,
                                                        cfg.codec_word, cfg.channel_id, cfg.exact_output);
  if (!helper) {
    running_->store(false);
    return helper.err();
  }
  const auto pid = helper->pid();
  helper_->store(std::move(*helper));
  VLOG_INFO(kLogTarget, "Capture helper launched with PID: {}", pid);

  const auto input_path = input_helper_path(helper_path_);
  auto active = sessions_->active_console_session();
  const std::string session_id = active ? active->id : "1";
  base::Result<platform::Process> input = base::Err("No active console session found");
  if (active)
    input = session_launcher::launch_in_session(*sessions_, input_path, {"--channel", channel_id_}, active->id);
  if (input) {
    input_helper_pid_->store(input->pid());
    VLOG_INFO(kLogTarget, "Input helper launched as root in session {}, PID: {}", session_id, input->pid());
    input_helper_ = std::move(*input);
  } else {
    VLOG_WARN(kLogTarget, "Failed to launch input helper: {}. Input may not work.", input.error());
  }
  input_sender::set_display_problem(input ? session_launcher::input_helper_display_problem(*sessions_, session_id)
                                          : std::string());

  auto [tx, rx] = frame_channel(kHelperChannelCapacity);
  auto run = std::make_shared<RunState>(
      RunState{sessions_, running_, helper_, input_helper_pid_, cancel_, hooks, live_threads_});
  *live_threads_ += 3;
  std::thread(run_frame_pipe_reader, std::move(tx), run, cfg).detach();
  std::thread(capture_control_pipe, run, control_socket_name(channel_id_), keyframe_request_, bitrate_kbps_, fps)
      .detach();
  std::thread(input_sender_connector, run, input_sender_).detach();
  return std::move(rx);
}

namespace {

// what: "capture helper" or "input helper"; What: the same capitalised.
void end_process(platform::Process p, const char* what, const char* What) {
  const auto pid = p.pid();
  VLOG_INFO(kLogTarget, "Terminating {} PID: {}", what, pid);
  (void)p.terminate();
  if (!p.wait_for_exit(std::chrono::milliseconds(3000)))
    VLOG_WARN(kLogTarget, "{} PID {} did not exit within 3s", What, pid);
}

}  // namespace

void CaptureReceiver::stop() {
  VLOG_INFO(kLogTarget, "CaptureReceiver::stop() called");
  std::optional<platform::Process> input;
  {
    std::lock_guard lock(run_mu_);
    running_->store(false);
    if (cancel_) cancel_->cancel();
    input = std::move(input_helper_);
    input_helper_.reset();
  }
  {
    std::lock_guard lock(input_sender_->mu);
    input_sender_->sender.disconnect();
  }
  // A relaunch that races this stop ends its own helper: the reader looks at `running` again
  // once it has stored the new process.
  if (auto helper = helper_->take()) end_process(std::move(*helper), "capture helper", "Capture helper");
  if (input) end_process(std::move(*input), "input helper", "Input helper");
  input_helper_pid_->store(0);
}

}  // namespace capture_receiver
