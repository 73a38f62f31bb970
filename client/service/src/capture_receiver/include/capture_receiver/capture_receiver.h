#pragma once
// The capture helper source: launches the capture helper and the input helper into the active
// console session, reads the helper's frame socket into a frame channel, tells it its quality
// and forwards key-frame requests on its control socket, and relaunches it when it dies.
// The handle owns no thread; the three threads of a run are detached and share the run's state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "capture_frames/frame_channel.h"
#include "input_sender/input_sender.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/sessions.h"
#include "session_launcher/session_launcher.h"
#include "video_codec/video_codec.h"

namespace capture_receiver {

inline constexpr const char* kLogTarget = "velmora_host::capture_receiver";
inline constexpr std::uint32_t kMaxRelaunches = 3;
inline constexpr const char* kCaptureHelperName = "velmora-capture";
inline constexpr const char* kInputHelperName = "velmora-input";

// Socket names in the runtime folder, all formed from the channel id.
std::string frame_socket_name(const std::string& channel_id);    // "VelmoraCapture-<id>"
std::string control_socket_name(const std::string& channel_id);  // "VelmoraCaptureControl-<id>"
std::string input_socket_name(const std::string& channel_id);    // "VelmoraInput-<id>"

// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_channel_id();

// The capture helper beside the running program.
std::string default_helper_path();
// The input helper beside the capture helper; beside the running program when the capture
// helper's path has no folder, so that no helper is ever started by a relative name.
std::string input_helper_path(const std::string& helper_path);

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The capture helper process of a run: its pidfd behind a short lock (never held across a
// wait), and its pid for anyone who only reads it. A helper is ended only through this pidfd.
class HelperProcess {
 public:
  void store(platform::Process p);
  // Takes the process out (pid becomes 0); nullopt when there is none.
  std::optional<platform::Process> take();
  // Takes it out only when it is still the process with `pid`.
  std::optional<platform::Process> take_if(std::uint32_t pid);
  bool is_running();
  std::uint32_t pid() const { return pid_.load(); }

 private:
  std::mutex mu_;
  std::optional<platform::Process> process_;
  std::atomic<std::uint32_t> pid_{0};
};

// Which thread of a run is waiting.
enum class Waiter { frame_reader, control_writer, input_connector };

// Seams for tests; empty members take the normal behaviour.
struct SourceHooks {
  // A wait of one of the run's threads; false when it was cut short because the run stops.
  // Normally a wait on the run's canceller.
  std::function<bool(Waiter, std::chrono::milliseconds)> sleep;
  // Called by the frame reader after a relaunch has started a helper and before it is stored.
  std::function<void()> after_relaunch;
};

// What the three threads of one run share.
struct RunState {
  std::shared_ptr<platform::SessionSource> sessions;
  SharedFlag running;
  std::shared_ptr<HelperProcess> helper;
  std::shared_ptr<std::atomic<std::uint32_t>> input_helper_pid;
  std::shared_ptr<platform::local_socket::Canceller> cancel;
  SourceHooks hooks;
  std::shared_ptr<std::atomic<int>> live_threads;

  bool sleep(Waiter who, std::chrono::milliseconds d) const;
  // Accepts a socket's server only when it is root and the process we launched for it.
  base::Status check_peer(const platform::local_socket::Connection& c, std::uint32_t launched_pid) const;
};

// What the frame reader needs to relaunch the helper exactly as it was first launched.
struct LaunchConfig {
  std::string helper_path;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::string codec_word;
  std::string channel_id;
  std::optional<session_launcher::OutputSize> exact_output;
};

// The thread bodies; each catches everything and lowers the live-thread count at its end.
// The frame reader reconnects after every break, relaunches a dead helper at most 3 times, and
// at its end closes the channel, clears `running` and cancels the run's waits.
void run_frame_pipe_reader(FrameSender tx, std::shared_ptr<RunState> run, LaunchConfig cfg);
// One connection's frame records until an error, the end of the run, or a closed channel; each
// record checked and sent on as an item.
base::Status read_frame_records(platform::local_socket::Connection& conn, FrameSender& tx, const RunState& run);
// Sends the quality record on every connection and a key-frame record for each request.
void capture_control_pipe(std::shared_ptr<RunState> run, std::string socket_name, SharedFlag keyframe_request,
                          std::uint32_t bitrate_kbps, std::uint32_t fps);
// Connects the input sender once, 1.5 s after the start, retrying while the run lasts.
void input_sender_connector(std::shared_ptr<RunState> run, std::shared_ptr<input_sender::SharedInputSender> sender);

class CaptureReceiver {
 public:
  // CaptureReceiver::new: not running, with a fresh channel id and its input sender.
  CaptureReceiver(std::shared_ptr<platform::SessionSource> sessions, std::string helper_path,
                  gpu_pipeline::VideoCodec codec, std::uint32_t bitrate_kbps, SharedFlag keyframe_request,
                  std::optional<session_launcher::OutputSize> exact_output);
  // CaptureReceiver::new_exact: the size checked as the in-process capture checks it.
  static base::Result<std::unique_ptr<CaptureReceiver>> new_exact(
      std::shared_ptr<platform::SessionSource> sessions, std::string helper_path, gpu_pipeline::VideoCodec codec,
      std::uint32_t bitrate_kbps, SharedFlag keyframe_request, std::uint32_t width, std::uint32_t height);
  // Stops first.
  ~CaptureReceiver();
  CaptureReceiver(const CaptureReceiver&) = delete;
  CaptureReceiver& operator=(const CaptureReceiver&) = delete;

  // Launches the helpers and starts the run's threads; the receiving end of a new channel of 8.
  // Errors: "Already running", or the capture helper's launch error.
  base::Result<FrameReceiver> start(std::uint32_t fps);
  // Clears `running`, disconnects the input sender and ends both helpers (waiting up to 3 s for
  // each); waits for no thread.
  void stop();

  const std::string& channel_id() const { return channel_id_; }
  const std::string& helper_path() const { return helper_path_; }
  std::optional<session_launcher::OutputSize> exact_output() const { return exact_output_; }
  bool running() const { return running_->load(); }
  std::uint32_t helper_pid() const { return helper_->pid(); }
  std::uint32_t input_helper_pid() const { return input_helper_pid_->load(); }
  const std::shared_ptr<input_sender::SharedInputSender>& input_sender() const { return input_sender_; }
  // Threads of this handle's runs that have not ended yet.
  int live_threads() const { return live_threads_->load(); }

  SourceHooks hooks;

 private:
  std::shared_ptr<platform::SessionSource> sessions_;
  std::string helper_path_;
  std::string channel_id_;
  gpu_pipeline::VideoCodec codec_;
  std::uint32_t bitrate_kbps_;
  std::optional<session_launcher::OutputSize> exact_output_;
  SharedFlag running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HelperProcess> helper_ = std::make_shared<HelperProcess>();
  std::shared_ptr<std::atomic<std::uint32_t>> input_helper_pid_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  SharedFlag keyframe_request_;
  std::shared_ptr<input_sender::SharedInputSender> input_sender_;
  std::shared_ptr<std::atomic<int>> live_threads_ = std::make_shared<std::atomic<int>>(0);

  std::mutex run_mu_;  // the input helper's pidfd and the current run's canceller
  std::optional<platform::Process> input_helper_;
  std::shared_ptr<platform::local_socket::Canceller> cancel_;
};

}  // namespace capture_receiver
