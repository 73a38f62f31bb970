#include "streaming/service.h"

#include <unistd.h>

#include "audio_capture/opus.h"
#include "logging/log.h"

namespace streaming {

TaskList& TaskList::operator=(TaskList&& o) noexcept {
  if (this != &o) {
    abort_all();
    handles = std::move(o.handles);
  }
  return *this;
}

TaskList::~TaskList() { abort_all(); }

void TaskList::abort_all() {
  for (auto& h : handles) h.abort();
  handles.clear();
}

namespace {

host::AudioOutputs make_audio_outputs() {
  auto encoder = audio_capture::OpusEncoder::create();
  if (!encoder) {
    VLOG_WARN(kLogTarget, "{}. Audio will not work.", encoder.error());
    return host::AudioOutputs::create(nullptr);
  }
  VLOG_INFO(kLogTarget, "Opus encoder initialized: 48kHz, stereo, 128kbps, LowDelay");
  return host::AudioOutputs::create(std::move(*encoder));
}

}  // namespace

StreamingService::StreamingService(signaling::SharedSignalingClient signaling_client, host::SharedWebRtcStatus status,
                                   Flag transport_closed_flag)
    : signaling(std::move(signaling_client)) {
  media.video_frames = runtime::broadcast::channel<VideoFrame>(kVideoFramesCapacity).first;
  media.audio = make_audio_outputs();
  setup.webrtc_status = std::move(status);
  setup.transport_closed = transport_closed_flag ? std::move(transport_closed_flag) : make_flag();
}

}  // namespace streaming
