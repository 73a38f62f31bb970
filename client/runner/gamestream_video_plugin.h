// GameStream video for the client UI: the channel velmora_remote/gamestream_video takes
// compressed access units from the app, a decode worker decodes them (VAAPI, or the native
// library's CPU decoder) into the shared BGRA surface a registered texture names.
// Why one class of this size: the channel, the decode worker and the surface share one
// texture's life and one worker thread's hand-over.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWindow>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu_video.h"
#include "method_channel.h"
#include "texture_registrar.h"

namespace runner {

// The five decoder entry points of libvelmora_native.so, bound at run time.
struct NativeDecoderApi {
  // Unloaded when the last holder lets go: frames of the CPU fallback hold the library's buffers.
  std::shared_ptr<void> module;
  std::int32_t (*create_decoder_for_codec)(std::uint32_t, std::uint32_t, std::int32_t) = nullptr;
  std::uint32_t (*get_available_decoders)() = nullptr;
  std::uint8_t* (*decode_frame)(const std::uint8_t*, std::uint32_t, std::int32_t*) = nullptr;
  void (*destroy_decoder)() = nullptr;
  void (*free_buffer)(void*) = nullptr;
  bool bound() const { return module != nullptr; }
};

struct NativeFrame {
  std::shared_ptr<GameStreamGpuFrame> frame;
  std::int64_t frame_index = -1;
  std::int64_t published_ns = 0;
  bool pulled = false;  // under the texture state's lock
};

struct TextureState {
  std::mutex lock;
  std::shared_ptr<NativeFrame> current;
  std::int64_t last_pulled_frame_index = -1;
  std::int64_t publish_to_pull_us = -1;
  std::int64_t pull_count = 0;
};

class GameStreamVideoPlugin : public QObject {
  Q_OBJECT

 public:
  // `library`: the native library's path; empty: libvelmora_native.so beside the executable.
  // `textures`: where its pictures are registered for the app's GameStream view. `channel`: the
  // video channel, whose runner end it serves while it lives.
  GameStreamVideoPlugin(app::TextureRegistrar& textures, app::MethodChannel& channel, QWindow* window = nullptr,
                        QString library = {});
  ~GameStreamVideoPlugin() override;

  // The window the completions belong to (the main window, once the engine made it).
  void setWindow(QWindow* window) { window_ = window; }

  struct PendingSubmit {
    // The caller's bytes, shared: the app keeps them until the submit is answered.
    QByteArray data;
    app::MethodChannel::Reply reply;
    std::uint64_t frame_index = 0;
    std::int32_t codec = 0;
    std::int32_t fps = 0;
    bool key_frame = false;
    std::int64_t ingress_ns = 0;
    std::int64_t enqueue_ns = 0;
    std::int64_t input_copy_us = 0;
  };

  struct Completion {
    app::MethodChannel::Reply reply;
    std::string error;
    std::int64_t frame_index = 0;
    bool frame_published = false;
    std::int64_t encoded_bytes = 0, decoded_bytes = 0, input_copy_us = 0, queue_us = 0, decode_us = 0,
                 publish_notify_us = 0, native_total_us = 0, gpu_surface_bytes = 0;
    bool gpu_surface = false, cpu_fallback = false, requires_keyframe = false;
    std::int64_t device_recoveries = 0;
    bool has_statistics = false;
    std::int64_t completed_ns = 0;
    bool is_dispose = false;
    bool log_first_unit = false;
  };

  // Tests: runs on the worker each time it has taken a unit, before decoding it.
  std::function<void()> onUnitTaken;

  // Appends one diagnostics line (any thread).
  static void WriteLog(const std::string& text);

 private:
  app::TextureRegistrar& textures_;
  app::MethodChannel& channel_;
  void HandleMethodCall(const QString& method, const QVariant& argument, app::MethodChannel::Reply reply);
  void Initialize(const QVariant& argument, const app::MethodChannel::Reply& reply);
  void Submit(const QVariant& argument, app::MethodChannel::Reply reply);
  void Dispose(app::MethodChannel::Reply reply);
  bool BindLibrary(QString& error);
  void UnbindLibrary();
  void RunWorker();
  void RunDispose(app::MethodChannel::Reply reply);
  void StopWorker();
  void PostCompletion(Completion completion);
  void DrainCompletions();
  void CompleteSubmit(Completion& completion);
  void FinishDispose(std::function<void()> callback);

  // The worker's parts.
  struct Worker;
  void DecodeUnit(Worker& w, PendingSubmit& unit, Completion& c, std::shared_ptr<GameStreamGpuFrame>& frame);
  AnnexBSummary LogIngress(const PendingSubmit& unit);
  // A pipeline of the session's size; the decoder refuses pictures larger than it.
  std::unique_ptr<FramePresenter> NewPipeline(std::string& error);

  QPointer<QWindow> window_;
  QString library_path_;
  std::atomic<std::int64_t> texture_id_{-1};
  std::uint32_t width_ = 0, height_ = 0;
  std::int32_t fps_ = 60;
  std::int64_t frame_bytes_ = 0;
  NativeDecoderApi api_;
  std::uint32_t codec_mask_ = 0;
  std::uint32_t active_codec_ = 0;
  bool cpu_decoder_created_ = false;
  std::atomic<std::uint64_t> device_recoveries_{0};

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<PendingSubmit> pending_;
  std::vector<Completion> completions_;
  std::int64_t pending_count_ = 0;
  std::int64_t backpressure_rejections_ = 0;
  bool stopping_ = false;

  std::shared_ptr<TextureState> texture_state_;  // GUI thread writes; the worker keeps its own copy
  std::mutex texture_state_lock_;                // guards the pointer above against the worker's read
  std::thread worker_;
  std::atomic<bool> worker_running_{false};
  std::thread dispose_thread_;
  std::shared_ptr<std::atomic<bool>> dispose_in_progress_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace runner
