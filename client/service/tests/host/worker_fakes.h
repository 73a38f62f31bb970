#pragma once
// Fakes of the seams the WebRTC host's main task and the capture session call: a scripted
// in-process video source whose frame channel the test feeds or ends, input senders that record,
// viewer channels that record what they were sent, and a process exit that records its code.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../audio_capture/fake_audio.h"
#include "audio_capture/audio_capture.h"
#include "capture_frames/frame_channel.h"
#include "host/worker_seams.h"
#include "runtime/time.h"
#include "streaming/service.h"

namespace worker_testing {

// What happened, in order, across every fake.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  bool has(const std::string& e) {
    std::lock_guard l(mu);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  // What happened since the last take.
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }
};

struct SourceScript {
  std::mutex mu;
  int created = 0;
  int starts = 0;
  std::vector<std::optional<gpu_pipeline::VideoCodec>> pinned;
  std::vector<runtime::TimePoint> start_times;
  std::vector<std::uint32_t> start_fps;
  std::vector<std::uint32_t> bitrates;
  std::optional<capture_receiver::FrameSender> sender;  // the running source's producer end
  bool end_at_once = false;                             // the source's channel closes right after start
  std::optional<std::string> start_error;
  std::shared_future<void> stop_gate;  // when set, the source's stop() blocks until it is ready
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  // Ends the running source's channel, as a capture thread that stopped would.
  void end_run() {
    std::lock_guard l(mu);
    sender.reset();
  }
  bool push(capture_receiver::EncodedFrame f) {
    std::lock_guard l(mu);
    return sender && sender->try_send(std::move(f)) == capture_receiver::SendStatus::Sent;
  }
  int start_count() {
    std::lock_guard l(mu);
    return starts;
  }
};

class FakeSource final : public host::InProcessSource {
 public:
  explicit FakeSource(std::shared_ptr<SourceScript> s) : s_(std::move(s)) {
    bitrate_kbps = std::make_shared<std::atomic<std::uint32_t>>(20000);
    fps = std::make_shared<std::atomic<std::uint32_t>>(60);
    output_width = std::make_shared<std::atomic<std::uint32_t>>(0);
    output_height = std::make_shared<std::atomic<std::uint32_t>>(0);
    recovery_signal = std::make_shared<std::atomic<bool>>(false);
  }
  ~FakeSource() override { s_->journal->add("source destroyed"); }
  base::Result<capture_receiver::FrameReceiver> start(std::uint32_t initial_fps) override {
    std::lock_guard l(s_->mu);
    if (s_->start_error) return base::Err(*s_->start_error);
    ++s_->starts;
    s_->start_times.push_back(runtime::Clock::now());
    s_->start_fps.push_back(initial_fps);
    s_->bitrates.push_back(bitrate_kbps->load());
    auto [tx, rx] = capture_receiver::frame_channel(8);
    if (!s_->end_at_once) s_->sender.emplace(std::move(tx));
    s_->journal->add("source start");
    return std::move(rx);
  }
  void stop() override {
    s_->journal->add("source stop");
    std::shared_future<void> gate;
    {
      std::lock_guard l(s_->mu);
      gate = s_->stop_gate;
    }
    if (gate.valid()) gate.wait();
    std::lock_guard l(s_->mu);
    s_->sender.reset();
    s_->journal->add("source stop returned");
  }

 private:
  std::shared_ptr<SourceScript> s_;
};

class RecordingInputSender final : public streaming::InputSender {
 public:
  explicit RecordingInputSender(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  base::Status release_all_gamepads() override {
    j_->add("gamepads released");
    return base::ok();
  }

 private:
  std::shared_ptr<Journal> j_;
};

class UnreachablePipe final : public host::PipeInputSender {
 public:
  explicit UnreachablePipe(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  base::Status connect(std::uint32_t attempts) override {
    j_->add("pipe connect x" + std::to_string(attempts));
    return base::Err("Failed to connect to input pipe after 4 attempts");
  }
  std::shared_ptr<streaming::InputSender> into_shared() override { return std::make_shared<RecordingInputSender>(j_); }

 private:
  std::shared_ptr<Journal> j_;
};

class RecordingChannel final : public host::ViewerChannel {
 public:
  bool is_open() const override { return open.load(); }
  void send_text(const std::string& text) override {
    std::lock_guard l(mu);
    sent.push_back(text);
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    auto out = std::move(sent);
    sent.clear();
    return out;
  }
  std::atomic<bool> open{true};
  std::mutex mu;
  std::vector<std::string> sent;
};

struct ExitRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> code;
  std::chrono::steady_clock::time_point at;
  void record(int c) {
    std::lock_guard l(mu);
    if (!code) {
      code = c;
      at = std::chrono::steady_clock::now();
    }
    cv.notify_all();
  }
  std::optional<int> wait_for(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    cv.wait_for(l, d, [&] { return code.has_value(); });
    return code;
  }
};

// Capture seams around one script: an in-process source, an unreachable privileged helper pipe
// and a direct sender that records.
inline host::CaptureOps fake_capture_ops(const std::shared_ptr<SourceScript>& script) {
  host::CaptureOps ops;
  ops.new_in_process_source =
      [script](std::optional<gpu_pipeline::VideoCodec> pinned,
               std::optional<host::ExactSize>) -> base::Result<std::unique_ptr<host::InProcessSource>> {
    {
      std::lock_guard l(script->mu);
      ++script->created;
      script->pinned.push_back(pinned);
    }
    return std::unique_ptr<host::InProcessSource>(std::make_unique<FakeSource>(script));
  };
  ops.new_pipe_sender = [script](host::QualityCells) -> std::unique_ptr<host::PipeInputSender> {
    return std::make_unique<UnreachablePipe>(script->journal);
  };
  ops.new_direct_sender = [script](host::QualityCells) -> std::shared_ptr<streaming::InputSender> {
    script->journal->add("direct sender");
    return std::make_shared<RecordingInputSender>(script->journal);
  };
  ops.launch_input_helper = [script](std::string&) -> base::Result<std::unique_ptr<host::LaunchedProcess>> {
    return base::Err("velmora-input: not found");
  };
  // The main task's tests run without audio: its capture thread keeps real time.
  ops.new_audio_capture = [] { return std::unique_ptr<audio_capture::AudioCapture>(); };
  ops.lock_h264 = [script] { script->journal->add("lock h264"); };
  return ops;
}

}  // namespace worker_testing
