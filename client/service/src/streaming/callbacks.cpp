#include "streaming/callbacks.h"

#include "logging/log.h"
#include "runtime/time.h"
#include "streaming/candidates.h"

namespace streaming {
namespace {

runtime::Task<void> handle_file_message_then(std::shared_ptr<FileChannelHandlers> handlers, std::string viewer_id,
                                             std::weak_ptr<rtc::DataChannel> channel, rtc::DataChannelMessage m,
                                             std::function<void()> done) {
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{std::move(done)};
  co_await handlers->on_message(std::move(viewer_id), std::move(channel), std::move(m));
}

runtime::Task<void> mark_peer_state(std::string viewer_id, Flag connected, host::SharedWebRtcStatus status,
                                    std::shared_ptr<runtime::Notify> wake, SharedLastActivity activity,
                                    rtc::PeerConnectionState state) {
  using S = rtc::PeerConnectionState;
  if (state == S::Disconnected || state == S::Failed || state == S::Closed) {
    VLOG_WARN(kLogTarget, "Peer {} disconnected/failed/closed \u2014 marking viewer disconnected", viewer_id);
    connected->store(false);
  } else if (state == S::Connected) {
    VLOG_INFO(kLogTarget, "WebRTC peer connected: {}", viewer_id);
    // Before the flag: the pruning never sees the viewer connected with its set-up's stamp.
    if (activity) activity->stamp(runtime::Clock::now());
    connected->store(true);
    if (status) {
      auto g = co_await status->lock();
      g->viewer_connected = true;
    }
    // The main loop starts the capture for the first connected viewer: told now, it need not
    // find out at its next turn (up to 250 ms on, a quarter of the way to the first picture).
    if (wake) wake->notify_one();
  }
}

}  // namespace

runtime::Task<void> on_peer_connection_state(std::string viewer_id, Flag connected, host::SharedWebRtcStatus status,
                                             rtc::PeerConnectionState state, std::shared_ptr<runtime::Notify> wake,
                                             SharedLastActivity activity) {
  VLOG_INFO(kLogTarget, "Peer connection state ({}): {}", viewer_id, rtc::to_string(state));
  return mark_peer_state(std::move(viewer_id), std::move(connected), std::move(status), std::move(wake),
                         std::move(activity), state);
}

void on_ice_connection_state(rtc::IceConnectionState state) {
  VLOG_INFO(kLogTarget, "ICE connection state: {}", rtc::to_string(state));
}

void on_ice_gathering_state(rtc::IceGatheringState state, const Counter& total) {
  VLOG_INFO(kLogTarget, "ICE gathering state: {} (local candidates so far: {})", rtc::to_string(state), total->load());
}

void on_input_reliable_open() { VLOG_INFO(kLogTarget, "Input data channel opened - ready to receive input events"); }

void on_input_reliable_close(const Flag& connected) {
  VLOG_WARN(kLogTarget, "Input data channel closed \u2014 marking viewer disconnected");
  connected->store(false);
}

void on_input_reliable_error(const std::string& error) {
  VLOG_ERROR(kLogTarget, "Input data channel error: {}", error);
}

void install_input_reliable_callbacks(rtc::DataChannel& ch, Flag connected) {
  ch.on_open([] { on_input_reliable_open(); });
  ch.on_close([connected] { on_input_reliable_close(connected); });
  ch.on_error([](std::string e) { on_input_reliable_error(e); });
}

namespace {
runtime::Task<void> then_done(runtime::Task<void> work, std::function<void()> done) {
  // Handlers catch their own failures; one that escapes is logged, and the channel goes on.
  try {
    co_await std::move(work);
  } catch (const std::exception& e) {
    VLOG_ERROR(kLogTarget, "Data channel message handler failed: {}", e.what());
  } catch (...) {
    VLOG_ERROR(kLogTarget, "Data channel message handler failed");
  }
  done();
}
}  // namespace

void install_input_message_callbacks(const std::shared_ptr<rtc::DataChannel>& reliable, rtc::DataChannel& realtime,
                                     runtime::Executor ex, std::shared_ptr<InputHandlers> handlers,
                                     InputMessageContext ctx) {
  ctx.channel = reliable;
  // The next message of a channel is delivered only once the previous one was handled, so a
  // key's press and release (or a run of moves) reach the sender in the order they came.
  reliable->on_message_async([ex, handlers, ctx](rtc::DataChannelMessage m, std::function<void()> done) {
    (void)runtime::spawn(ex, then_done(handlers->handle_input_message(ctx, std::move(m)), std::move(done)));
  });
  realtime.on_message_async([ex, handlers, slot = ctx.input_sender, activity = ctx.last_activity](
                                rtc::DataChannelMessage m, std::function<void()> done) {
    (void)runtime::spawn(
        ex, then_done(handlers->handle_realtime_input_message(slot, activity, std::move(m)), std::move(done)));
  });
}

void install_peer_callbacks(rtc::PeerConnection& pc, const MainPeerHandles& h) {
  pc.on_ice_candidate([h](std::optional<rtc::IceCandidateInit> c) {
    (void)runtime::spawn(h.executor, on_local_ice_candidate(h.viewer_id, std::move(c), h.signaling,
                                                            h.local_candidates_total, h.local_candidate_count));
  });
  pc.on_ice_connection_state_change([](rtc::IceConnectionState s) { on_ice_connection_state(s); });
  pc.on_ice_gathering_state_change(
      [total = h.local_candidates_total](rtc::IceGatheringState s) { on_ice_gathering_state(s, total); });
  pc.on_connection_state_change([ex = h.executor, id = h.viewer_id, connected = h.connected, status = h.webrtc_status,
                                 wake = h.wake_main_loop, activity = h.last_activity](rtc::PeerConnectionState s) {
    (void)runtime::spawn(ex, on_peer_connection_state(id, connected, status, s, wake, activity));
  });
}

void install_file_channel_callbacks(const std::shared_ptr<rtc::DataChannel>& channel, FileChannelKind kind,
                                    runtime::Executor ex, std::shared_ptr<FileChannelHandlers> handlers,
                                    std::string viewer_id, DownloadRegistry downloads, UploadRegistry uploads) {
  channel->on_open([kind] {
    switch (kind) {
      case FileChannelKind::Main: VLOG_INFO(kLogTarget, "File data channel opened - ready for file transfers"); break;
      case FileChannelKind::FileOnly: VLOG_INFO(kLogTarget, "File-only data channel opened"); break;
      case FileChannelKind::OnDemandFileOnly: VLOG_INFO(kLogTarget, "On-demand file-only data channel opened"); break;
    }
  });
  channel->on_close([ex, handlers, viewer_id, downloads, uploads] {
    (void)runtime::spawn(ex, handlers->on_channel_closed(viewer_id, downloads, uploads));
  });
  std::weak_ptr<rtc::DataChannel> weak = channel;
  // One message at a time: an upload's chunks must be written in the order they came.
  channel->on_message_async([ex, handlers, viewer_id, weak](rtc::DataChannelMessage m, std::function<void()> done) {
    (void)runtime::spawn(ex, handle_file_message_then(handlers, viewer_id, weak, std::move(m), std::move(done)));
  });
}

}  // namespace streaming
