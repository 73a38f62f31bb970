#include "host/worker_bindings.h"

#include <thread>

#include "capture_receiver/capture_receiver.h"
#include "direct_capture/direct_capture.h"
#include "gpu_pipeline/codec_probe.h"
#include "host/launched_helpers.h"
#include "input_channels/input_channels.h"
#include "input_sender/input_sender.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sessions.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "session_launcher/session_launcher.h"
#include "streaming/direct_reach.h"
#include "streaming/service.h"

namespace host {
namespace {

constexpr const char* T = "velmora_host::host";
constexpr const char* kInputHelperImage = "velmora-input";

class HelperSourceImpl final : public HelperSource {
 public:
  explicit HelperSourceImpl(std::unique_ptr<capture_receiver::CaptureReceiver> r) : r_(std::move(r)) {}
  base::Result<capture_receiver::FrameReceiver> start(std::uint32_t fps) override { return r_->start(fps); }
  void stop() override { r_->stop(); }
  std::shared_ptr<streaming::InputSender> input_sender() override {
    auto shared = r_->input_sender();
    if (!shared) return nullptr;
    return input_channels::make_channel_sender(std::move(shared));
  }

 private:
  std::unique_ptr<capture_receiver::CaptureReceiver> r_;
};

class InProcessSourceImpl final : public InProcessSource {
 public:
  explicit InProcessSourceImpl(std::unique_ptr<direct_capture::DirectCapture> c) : c_(std::move(c)) {
    bitrate_kbps = c_->bitrate_kbps;
    fps = c_->fps;
    output_width = c_->output_width;
    output_height = c_->output_height;
    recovery_signal = c_->recovery_signal;
    pinned_codec = c_->pinned_codec;
  }
  base::Result<capture_receiver::FrameReceiver> start(std::uint32_t initial_fps) override {
    // The session may have replaced the recovery flag with the service's one.
    c_->recovery_signal = recovery_signal;
    return c_->start(initial_fps);
  }
  void stop() override { c_->stop(); }

 private:
  std::unique_ptr<direct_capture::DirectCapture> c_;
};

// The in-process capture's sender for the privileged input helper's default socket; it stores
// viewers' quality requests into the capture's cells.
class PipeSenderImpl final : public PipeInputSender {
 public:
  explicit PipeSenderImpl(const QualityCells& cells)
      : s_(std::make_shared<input_sender::SharedInputSender>(make(cells))) {}
  base::Status connect(std::uint32_t attempts) override {
    return input_sender::connect_shared(
        *s_, attempts,
        [](std::chrono::milliseconds d) {
          std::this_thread::sleep_for(d);
          return true;
        },
        [] { return true; });
  }
  std::shared_ptr<streaming::InputSender> into_shared() override { return input_channels::make_channel_sender(s_); }

 private:
  static input_sender::InputSender make(const QualityCells& c) {
    auto path = platform::runtime_path(input_sender::kDefaultInputSocket);
    if (c.output_width)
      return input_sender::InputSender::new_pipe_exact(c.bitrate_kbps, c.fps, c.output_width, c.output_height, path);
    return input_sender::InputSender::new_pipe(c.bitrate_kbps, c.fps, c.output_height, path);
  }
  std::shared_ptr<input_sender::SharedInputSender> s_;
};

class ProcessHandle final : public LaunchedProcess {
 public:
  explicit ProcessHandle(platform::Process p) : p_(std::move(p)) {}
  std::uint32_t pid() const override { return p_.pid(); }
  bool is_running() override { return p_.is_running(); }
  base::Status terminate() override { return p_.terminate(); }

 private:
  platform::Process p_;
};

class RtcViewerChannel final : public ViewerChannel {
 public:
  explicit RtcViewerChannel(std::shared_ptr<rtc::DataChannel> c) : c_(std::move(c)) {}
  bool is_open() const override { return c_->ready_state() == rtc::DataChannelState::Open; }
  void send_text(const std::string& text) override { (void)c_->send_text(text); }

 private:
  std::shared_ptr<rtc::DataChannel> c_;
};

std::filesystem::path beside_program(const char* name) {
  auto exe = platform::current_exe();
  if (!exe) return {};
  std::filesystem::path p(*exe);
  if (!p.has_parent_path()) return {};
  return p.parent_path() / name;
}

}  // namespace

void bind_network_and_display(WorkerSeams& s);

std::optional<std::string> read_encoder_info() {
  auto text = platform::read_regular_file(platform::product_dir() / "encoder_info.txt", 64 * 1024);
  if (!text) return std::nullopt;
  return *text;
}

WorkerSeams real_worker_seams(std::shared_ptr<platform::SessionSource> sessions) {
  WorkerSeams s;
  bind_network_and_display(s);
  s.viewers.viewer_input_channels = [](ServicePtr service) -> runtime::Task<ViewerChannels> {
    ViewerChannels out;
    auto viewers = service->tables.viewers;
    auto g = co_await viewers->lock();
    for (auto& [id, v] : *g)
      if (v.input_reliable) out.push_back(std::make_shared<RtcViewerChannel>(v.input_reliable));
    co_return out;
  };

  auto& c = s.capture;
  c.new_helper_source = [sessions](std::string path, gpu_pipeline::VideoCodec codec, std::uint32_t bitrate,
                                   Flag recovery,
                                   std::optional<ExactSize> exact) -> base::Result<std::unique_ptr<HelperSource>> {
    std::unique_ptr<capture_receiver::CaptureReceiver> r;
    if (exact) {
      auto made = capture_receiver::CaptureReceiver::new_exact(sessions, path, codec, bitrate, recovery, exact->width,
                                                               exact->height);
      if (!made) return made.err();
      r = std::move(*made);
    } else {
      r = std::make_unique<capture_receiver::CaptureReceiver>(sessions, path, codec, bitrate, recovery, std::nullopt);
    }
    return std::unique_ptr<HelperSource>(std::make_unique<HelperSourceImpl>(std::move(r)));
  };
  c.new_in_process_source = [](std::optional<gpu_pipeline::VideoCodec> pinned,
                               std::optional<ExactSize> exact) -> base::Result<std::unique_ptr<InProcessSource>> {
    std::unique_ptr<direct_capture::DirectCapture> d;
    if (exact && pinned) {
      auto made = direct_capture::DirectCapture::new_exact(gpu_pipeline::system_encoders(), *pinned, exact->width,
                                                           exact->height);
      if (!made) return made.err();
      d = std::move(*made);
    } else {
      d = std::make_unique<direct_capture::DirectCapture>(gpu_pipeline::system_encoders());
      d->pinned_codec = pinned;
    }
    return std::unique_ptr<InProcessSource>(std::make_unique<InProcessSourceImpl>(std::move(d)));
  };
  c.new_pipe_sender = [](QualityCells cells) -> std::unique_ptr<PipeInputSender> {
    return std::make_unique<PipeSenderImpl>(cells);
  };
  // Injection in this process when the privileged helper cannot be reached; shared, since the
  // GameStream sessions on this capture inject through it too.
  c.new_direct_sender = [](QualityCells cells) -> std::shared_ptr<streaming::InputSender> {
    auto direct = cells.output_width
                      ? input_sender::InputSender::new_direct_exact(cells.bitrate_kbps, cells.fps, cells.output_width,
                                                                    cells.output_height)
                      : input_sender::InputSender::new_direct(cells.bitrate_kbps, cells.fps, cells.output_height);
    return input_channels::make_channel_sender(std::make_shared<input_sender::SharedInputSender>(std::move(direct)));
  };
  c.launch_input_helper = [sessions](std::string& session_out) -> base::Result<std::unique_ptr<LaunchedProcess>> {
    if (!sessions) return base::Err("no session source");
    auto image = beside_program(kInputHelperImage);
    if (image.empty()) return base::Err("the host program's folder cannot be determined");
    auto active = sessions ? sessions->active_console_session() : std::nullopt;
    session_out = active ? active->id : "1";
    auto p = session_launcher::launch_in_session(*sessions, image.string(), {}, session_out);
    if (!p) return p.err();
    return std::unique_ptr<LaunchedProcess>(std::make_unique<ProcessHandle>(std::move(*p)));
  };
  c.console_session = [sessions] { return sessions && sessions->active_console_session().has_value(); };
  c.check_input_display = [sessions](const std::string& session) {
    // The helper's own log says it too, but no one at the host reads that one.
    input_sender::set_display_problem(session.empty() || !sessions
                                          ? std::string()
                                          : session_launcher::input_helper_display_problem(*sessions, session));
  };

  c.read_encoder_info = [] { return read_encoder_info(); };
  c.lock_h264 = [] { gpu_pipeline::lock_h264_for_session(); };
  c.hold = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  s.end_stale_helpers = [] { return launched_helpers().end_all(); };
  s.prepare_webrtc = [] {
    rtc::prepare_ice_servers(streaming::stun_ice_servers());
    rtc::warm_up();
  };
  (void)T;
  return s;
}

}  // namespace host
