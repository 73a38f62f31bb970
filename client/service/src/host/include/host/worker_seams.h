#pragma once
// What the WebRTC host's main task and its capture sessions call of their neighbours: the viewer
// sessions' signaling side, the GameStream host, the video sources, the input senders and the
// process itself. The worker binds the real ones; tests fill them with fakes. The GameStream
// host's defaults are the answers with no GameStream host running.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture_frames/encoded_frame.h"
#include "capture_frames/frame_channel.h"
#include "gamestream_api/gamestream_api.h"
#include "runtime/task.h"
#include "video_codec/video_codec.h"

namespace audio_capture {
class AudioCapture;
}

namespace streaming {
struct StreamingService;
class InputSender;
}  // namespace streaming

namespace host {

using Flag = std::shared_ptr<std::atomic<bool>>;
using SharedU32 = std::shared_ptr<std::atomic<std::uint32_t>>;
using VideoFrame = std::shared_ptr<const capture_receiver::EncodedFrame>;
using ServicePtr = std::shared_ptr<streaming::StreamingService>;

// ---- Viewer sessions ----

// One viewer's input data channel as the capture session uses it.
class ViewerChannel {
 public:
  virtual ~ViewerChannel() = default;
  virtual bool is_open() const = 0;
  // The outcome is not looked at.
  virtual void send_text(const std::string& text) = 0;
};
using ViewerChannels = std::vector<std::shared_ptr<ViewerChannel>>;

struct ViewerSessionOps {
  // Direct reachability, prepared once per process, and its start-up line; empty: none.
  std::function<runtime::Task<void>()> prepare_direct_reach;
  // Connects, registers as host or always-on device and starts the signaling receivers.
  std::function<runtime::Task<base::Status>(ServicePtr service, std::string device_name, bool always_on)>
      run_signaling_receiver;
  std::function<runtime::Task<base::Status>(std::string viewer_id, std::string viewer_name, ServicePtr service)>
      setup_viewer_session;
  // At the end of a run: cancels the signaling receivers and closes the connection; empty: left.
  std::function<runtime::Task<void>(ServicePtr service)> stop_signaling_receiver;
  // One input channel per viewer entry.
  std::function<runtime::Task<ViewerChannels>(ServicePtr service)> viewer_input_channels;
  // The clipboard poller; empty: none runs.
  std::function<runtime::Task<void>(Flag running, ServicePtr service)> run_clipboard_poller;
};

// ---- GameStream host ----

using gamestream_host::CaptureDemand;
using gamestream_host::CaptureLease;
using gamestream_host::CaptureState;

// ---- Video sources and input ----

// A started or startable video source (the capture helper source or the in-process one).
class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual base::Result<capture_receiver::FrameReceiver> start(std::uint32_t fps) = 0;
  // May block (helper waits, thread joins): called on the blocking pool.
  virtual void stop() = 0;
};

// The capture helper source: its input sender is its own.
class HelperSource : public VideoSource {
 public:
  virtual std::shared_ptr<streaming::InputSender> input_sender() = 0;
};

struct ExactSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The in-process source and the cells its input sender steers.
class InProcessSource : public VideoSource {
 public:
  SharedU32 bitrate_kbps;
  SharedU32 fps;
  SharedU32 output_width;
  SharedU32 output_height;
  Flag recovery_signal;
  std::optional<gpu_pipeline::VideoCodec> pinned_codec;
};

struct QualityCells {
  SharedU32 bitrate_kbps;
  SharedU32 fps;
  SharedU32 output_width;  // set only for an exact capture
  SharedU32 output_height;
};

// A pipe-mode sender for the privileged input helper, before it is shared.
class PipeInputSender {
 public:
  virtual ~PipeInputSender() = default;
  // Up to `attempts` tries 500 ms apart; blocks.
  virtual base::Status connect(std::uint32_t attempts) = 0;
  virtual std::shared_ptr<streaming::InputSender> into_shared() = 0;
};

// A process this session launched, ended by its handle only.
class LaunchedProcess {
 public:
  virtual ~LaunchedProcess() = default;
  virtual std::uint32_t pid() const = 0;
  virtual bool is_running() = 0;
  virtual base::Status terminate() = 0;
};

struct CaptureOps {
  std::function<base::Result<std::unique_ptr<HelperSource>>(std::string helper_path, gpu_pipeline::VideoCodec codec,
                                                            std::uint32_t bitrate_kbps, Flag recovery,
                                                            std::optional<ExactSize> exact)>
      new_helper_source;
  std::function<base::Result<std::unique_ptr<InProcessSource>>(std::optional<gpu_pipeline::VideoCodec> exact_codec,
                                                               std::optional<ExactSize> exact)>
      new_in_process_source;
  std::function<std::unique_ptr<PipeInputSender>(QualityCells cells)> new_pipe_sender;
  // Empty: there is no in-process injection and the unconnected pipe sender stays.
  std::function<std::shared_ptr<streaming::InputSender>(QualityCells cells)> new_direct_sender;
  // The privileged input helper beside the host program; empty or erroring: none launched.
  std::function<base::Result<std::unique_ptr<LaunchedProcess>>(std::string& session_out)> launch_input_helper;
  // Whether a console session exists to launch the privileged input helper in; empty: one does.
  std::function<bool()> console_session;
  // Looks whether the input helper launched in that session can open its display, and hands
  // the viewers' input channels the reason when not; an empty session: no helper injects, no
  // reason stands. Blocking; empty: not looked at.
  std::function<void(const std::string& session)> check_input_display;
  // The text of <ProgramData>/VelmoraRemote/encoder_info.txt, or nothing.
  std::function<std::optional<std::string>()> read_encoder_info;
  // The system-audio capture; empty: the real one through libpulse. Null: no audio this run.
  std::function<std::unique_ptr<audio_capture::AudioCapture>()> new_audio_capture;
  // Selects H.264 for the rest of the process (gpu_pipeline::lock_h264_for_session).
  std::function<void()> lock_h264;
  // The 500 ms hold before connecting to the privileged input helper.
  std::function<void(std::chrono::milliseconds)> hold;
};

// ---- The process ----

// Ends the process with `code`; tests record the call instead.
using ExitProcess = std::function<void(int code)>;
// Flushes the logs and ends the process at once.
void exit_process_now(int code);

// Everything one WebRTC host run uses.
struct WorkerSeams {
  ViewerSessionOps viewers;
  std::shared_ptr<gamestream_host::GameStreamApi> gamestream = gamestream_host::no_gamestream_host();
  CaptureOps capture;
  ExitProcess exit_process = exit_process_now;
  // The virtual display job of one capture run; blocks until `stop` is raised.
  std::function<void(Flag stop)> virtual_display_job;
  // Ends capture and input helpers this worker launched earlier that still run; how many.
  std::function<int()> end_stale_helpers;
  // Readies the WebRTC stack off the first viewer's path; blocks.
  std::function<void()> prepare_webrtc;
};

}  // namespace host
