#include "streaming/hooks.h"

#include "gpu_pipeline/codec_probe.h"
#include "runtime/time.h"

namespace streaming {

namespace {

// For a service without its neighbours: what arrives is dropped.
class DroppingFileHandlers final : public FileChannelHandlers {
 public:
  runtime::Task<void> on_channel_closed(std::string, DownloadRegistry, UploadRegistry) override { co_return; }
  runtime::Task<void> on_message(std::string, std::weak_ptr<rtc::DataChannel>, rtc::DataChannelMessage) override {
    co_return;
  }
};

class DroppingInputHandlers final : public InputHandlers {
 public:
  runtime::Task<void> handle_input_message(InputMessageContext ctx, rtc::DataChannelMessage) override {
    ctx.last_activity->stamp(runtime::Clock::now());
    co_return;
  }
  runtime::Task<void> handle_realtime_input_message(SharedInputSlot, SharedLastActivity activity,
                                                    rtc::DataChannelMessage) override {
    activity->stamp(runtime::Clock::now());
    co_return;
  }
};

}  // namespace

std::shared_ptr<FileChannelHandlers> file_handlers_or_default(const SessionHooks& hooks) {
  static const auto dropping = std::make_shared<DroppingFileHandlers>();
  return hooks.files ? hooks.files : dropping;
}

std::shared_ptr<FileChannelHandlers> file_handlers_for(const SessionHooks& hooks, const FileChannelRequest& request) {
  if (hooks.file_channel_handlers) {
    if (auto made = hooks.file_channel_handlers(request)) return made;
  }
  return file_handlers_or_default(hooks);
}

std::shared_ptr<InputHandlers> input_handlers_or_default(const SessionHooks& hooks) {
  static const auto dropping = std::make_shared<DroppingInputHandlers>();
  return hooks.input ? hooks.input : dropping;
}

const SessionHooks& default_hooks() {
  static const SessionHooks defaults;
  return defaults;
}

void select_codec(const SessionHooks& hooks, std::string_view requested) {
  if (hooks.select_codec) {
    hooks.select_codec(requested);
  } else {
    gpu_pipeline::set_selected_codec(requested);
  }
}

const SessionHooks& hooks_of(const StreamingService& service) {
  return service.hooks ? *service.hooks : default_hooks();
}

SessionContext SessionContext::of(const StreamingService& s, runtime::Executor executor, std::string signaling_url) {
  return SessionContext{
      std::move(executor),
      s.tables,
      s.transfers,
      s.setup,
      s.signaling,
      s.hooks ? s.hooks : std::shared_ptr<const SessionHooks>(std::shared_ptr<const SessionHooks>{}, &default_hooks()),
      std::move(signaling_url)};
}

ViewerTeardown SessionContext::teardown() const {
  ViewerTeardown t = ViewerTeardown::of(tables, transfers, setup);
  t.take_hooks(*hooks);
  return t;
}

}  // namespace streaming
