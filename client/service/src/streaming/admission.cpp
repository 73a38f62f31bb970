#include "streaming/admission.h"

#include "gpu_pipeline/codec_probe.h"
#include "logging/log.h"
#include "runtime/time.h"

namespace streaming {

std::string debug_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(\"" + *value + "\")";
}

runtime::Task<bool> codec_change_allowed(SharedViewers viewers, Counter setups_in_progress) {
  bool empty = false;
  {
    auto g = co_await viewers->lock();
    empty = g->empty();
  }
  co_return empty && (!setups_in_progress || setups_in_progress->load() == 0);
}

runtime::Task<void> run_priority_signaling_receiver(signaling::IncomingReceiver subscription, AdmissionContext ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto item = co_await subscription.recv();
    if (item.lagged > 0) {
      VLOG_WARN(kLogTarget, "Priority signaling broadcast lagged, missed {} messages", item.lagged);
      continue;
    }
    if (item.closed || !item.value) co_return;
    if (auto* req = std::get_if<msg::ConnectionRequest>(&*item.value)) {
      (void)runtime::spawn(ex, handle_connection_request(std::move(*req), ctx));
    }
  }
}

namespace {

enum class Listing { Listed, Repeat, Refused };

struct ListOutcome {
  Listing listing = Listing::Refused;
  std::vector<std::string> expired;
};

runtime::Task<ListOutcome> list_viewer(PendingViewers pending, std::string viewer_id, std::string viewer_name) {
  ListOutcome out;
  const Instant now = runtime::Clock::now();
  auto g = co_await pending->lock();
  for (auto it = g->begin(); it != g->end();) {
    if (!it->webrtc_ready && it->listed_at != Instant{} && now >= it->listed_at &&
        now - it->listed_at >= PENDING_VIEWER_EXPIRY) {
      out.expired.push_back(it->viewer_id);
      it = g->erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& p : *g) {
    if (p.viewer_id == viewer_id) {
      out.listing = Listing::Repeat;
      co_return out;
    }
  }
  if (g->size() >= MAX_PENDING_VIEWERS) co_return out;
  g->push_back(PendingViewer{viewer_id, std::move(viewer_name), false, now});
  out.listing = Listing::Listed;
  co_return out;
}

runtime::Task<bool> queue_response(runtime::mpsc::Sender<SignalingMessage> writer, msg::ConnectionResponse response,
                                   bool& timed_out) {
  SignalingMessage m{std::move(response)};
  auto sent = co_await runtime::timeout(CONNECTION_RESPONSE_QUEUE_TIMEOUT, writer.send(std::move(m)));
  timed_out = !sent.ok();
  co_return sent.ok() && sent->ok();
}

// No ready host, or one that refuses: no capability (the host logs why itself).
runtime::Task<std::optional<gamestream_host::LaunchCapability>> issue_capability(
    std::shared_ptr<const SessionHooks> hooks, std::string viewer_id) {
  auto [outcome, capability] = co_await hooks->gamestream->authorize_client(std::move(viewer_id), std::nullopt);
  if (outcome != gamestream_host::AuthorizeOutcome::Issued) co_return std::nullopt;
  co_return std::move(capability);
}

runtime::Task<void> revoke(const std::shared_ptr<const SessionHooks>& hooks, std::string viewer_id) {
  co_await hooks->gamestream->revoke_client(std::move(viewer_id));
}

}  // namespace

runtime::Task<void> handle_connection_request(msg::ConnectionRequest req, AdmissionContext ctx) {
  VLOG_INFO(kLogTarget, "Priority connection request from: {} ({}), codec={}", req.viewer_name, req.viewer_id,
            debug_text(req.codec));

  ListOutcome listed = co_await list_viewer(ctx.pending_viewers, req.viewer_id, req.viewer_name);
  for (auto& id : listed.expired) {
    VLOG_INFO(kLogTarget, "Pending viewer {} expired before its session was set up", id);
    co_await revoke(ctx.hooks, id);
  }

  if (listed.listing == Listing::Refused) {
    VLOG_WARN(kLogTarget, "Rejecting viewer {}: pending viewer limit reached", req.viewer_id);
    msg::ConnectionResponse refusal;
    refusal.viewer_id = req.viewer_id;
    refusal.accepted = false;
    bool timed_out = false;
    const bool queued = co_await queue_response(ctx.writer, std::move(refusal), timed_out);
    if (!queued && timed_out) VLOG_WARN(kLogTarget, "Timed out queueing rejected ConnectionResponse");
    co_return;
  }

  if (req.codec) {
    // A set-up in progress already chose its track's codec: a newcomer must not change it.
    const bool allowed = co_await codec_change_allowed(ctx.viewers, ctx.setups_in_progress);
    if (allowed) select_codec(*ctx.hooks, *req.codec);
  }

  if (ctx.webrtc_status) {
    auto g = co_await ctx.webrtc_status->lock();
    g->current_viewer_id = req.viewer_id;
  }

  std::optional<gamestream_host::LaunchCapability> capability;
  if (req.gamestream_authorized) {
    auto issued = co_await runtime::timeout(GAMESTREAM_CAPABILITY_TIMEOUT, issue_capability(ctx.hooks, req.viewer_id));
    if (!issued.ok()) {
      VLOG_WARN(kLogTarget, "Timed out issuing GameStream capability for {}; accepting WebRTC fallback", req.viewer_id);
    } else {
      capability = std::move(*issued);
    }
    if (!capability)
      VLOG_DEBUG(kLogTarget, "GameStream host could not issue a capability for viewer {}", req.viewer_id);
  }

  msg::ConnectionResponse accept;
  accept.viewer_id = req.viewer_id;
  accept.accepted = true;
  if (capability) {
    accept.gamestream_launch_token = capability->launch_token;
    accept.gamestream_expires_at_ms = capability->expires_at_ms;
    accept.gamestream_host_id = capability->host_id;
  }
  bool timed_out = false;
  const bool queued = co_await queue_response(ctx.writer, std::move(accept), timed_out);
  if (!queued) {
    VLOG_WARN(kLogTarget, "Failed to queue priority ConnectionResponse for viewer {}", req.viewer_id);
    {
      auto g = co_await ctx.pending_viewers->lock();
      std::erase_if(*g, [&](const PendingViewer& p) { return p.viewer_id == req.viewer_id; });
    }
    co_await revoke(ctx.hooks, req.viewer_id);
    co_return;
  }

  if (capability && req.gamestream_first) {
    VLOG_INFO(kLogTarget, "GameStream-first viewer {} authorized; delaying WebRTC offer", req.viewer_id);
    co_return;
  }

  {
    auto g = co_await ctx.pending_viewers->lock();
    for (auto& p : *g) {
      if (p.viewer_id == req.viewer_id) {
        p.webrtc_ready = true;
        break;
      }
    }
  }
  ctx.pending_viewer_signal->notify_one();
}

}  // namespace streaming
