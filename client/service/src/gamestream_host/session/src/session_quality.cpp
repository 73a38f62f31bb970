#include "gamestream_host/session_quality.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/byte_order.h"
#include "gamestream_host/stun.h"
#include "logging/log.h"

namespace gamestream_host {

namespace {

std::int32_t as_i32(std::uint32_t v) { return static_cast<std::int32_t>(std::min<std::uint32_t>(v, 0x7FFFFFFF)); }

}  // namespace

std::mutex SHARED_QUALITY_LOCK;

std::uint32_t normalise_bitrate(std::uint32_t kbps) { return std::clamp<std::uint32_t>(kbps, 1, 200000); }
std::uint32_t normalise_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 240); }

LaunchParameters launch_parameters(QualityRegistry& registry, const GameStreamSession& session) {
  LaunchParameters p{session.width, session.height, session.fps, session.bitrate_kbps, session.quality_protocol};
  std::lock_guard l(registry.mu);
  if (auto it = registry.entries.find(session.session_id); it != registry.entries.end()) {
    p.width = it->second.fixed_width;
    p.height = it->second.fixed_height;
  }
  return p;
}

std::optional<SharedQuality> quality_registry_update(const std::map<std::uint32_t, QualityEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  // Ascending ids: a strict comparison keeps the lowest id on a tie.
  auto first = entries.begin();
  SharedQuality q{first->second.bitrate_kbps,
                  first->second.fps,
                  first->second.width,
                  first->second.height,
                  first->first,
                  first->first,
                  first->first};
  std::optional<std::uint32_t> fixed_session;
  for (const auto& [id, e] : entries) {
    if (e.bitrate_kbps < q.bitrate_kbps) q.bitrate_kbps = e.bitrate_kbps, q.bitrate_session = id;
    if (e.fps < q.fps) q.fps = e.fps, q.fps_session = id;
    if (e.height < q.height) q.width = e.width, q.height = e.height, q.size_session = id;
    if (e.quality_protocol <= 1 && !fixed_session) fixed_session = id;
  }
  if (fixed_session) {
    const auto& e = entries.at(*fixed_session);
    q.width = e.fixed_width;
    q.height = e.fixed_height;
    q.size_session = *fixed_session;
  }
  return q;
}

base::Result<std::optional<SharedQuality>> apply_session_quality(QualityRegistry& quality, InputRegistry& input,
                                                                 std::string_view reason) {
  std::lock_guard serial(SHARED_QUALITY_LOCK);
  std::optional<SharedQuality> shared;
  bool any_v2 = false;
  std::size_t count = 0;
  {
    std::lock_guard l(quality.mu);
    shared = quality_registry_update(quality.entries);
    count = quality.entries.size();
    any_v2 = std::any_of(quality.entries.begin(), quality.entries.end(),
                         [](const auto& kv) { return kv.second.quality_protocol >= 2; });
  }
  if (!shared) return std::optional<SharedQuality>{};
  SharedSender sender;
  {
    std::lock_guard l(input.mu);
    // A generation registered without an input sender has nothing to apply through.
    if (!input.binding || !input.binding->sender) return shared;
    sender = input.binding->sender;
  }
  VLOG_INFO(kGameStreamLogTarget,
            "GameStream shared encoder quality ({}): {} kbps (session {}), {} fps (session {}) across {} session(s)",
            reason, shared->bitrate_kbps, shared->bitrate_session, shared->fps, shared->fps_session, count);
  std::lock_guard send(sender->mu);
  auto st = sender->sender.send_quality(as_i32(shared->bitrate_kbps), as_i32(shared->fps));
  if (!st) return st.err();
  auto sized = sender->sender.request_exact_output(as_i32(shared->width), as_i32(shared->height));
  if (!sized) {
    if (any_v2)
      return base::Err(fmt::format("Negotiated GameStream quality v2 capture cannot apply {}x{}: {}", shared->width,
                                   shared->height, sized.error()));
    VLOG_DEBUG(kGameStreamLogTarget, "GameStream shared dimensions remain fixed at {}x{}: {}", shared->width,
               shared->height, sized.error());
  }
  return shared;
}

base::Result<SharedQuality> handle_quality_request(std::span<const std::uint8_t> body, std::uint32_t session,
                                                   const LaunchParameters& launch, InputRegistry& input,
                                                   QualityRegistry& quality) {
  if (body.size() != 13) return base::Err("Quality packet has invalid length");
  const auto bitrate = normalise_bitrate(base::load_le<std::uint32_t>(body.data() + 5));
  const auto fps = normalise_fps(base::load_le<std::uint32_t>(body.data() + 9));
  {
    std::lock_guard in(input.mu);
    if (!input.binding || !input.binding->sessions.contains(session)) return base::Err(kNoInputSender);
    std::lock_guard q(quality.mu);
    auto [it, inserted] = quality.entries.try_emplace(
        session,
        QualityEntry{bitrate, fps, launch.width, launch.height, launch.width, launch.height, launch.quality_protocol});
    if (!inserted) {
      it->second.bitrate_kbps = bitrate;
      it->second.fps = fps;
    }
  }
  VLOG_DEBUG(kGameStreamLogTarget, "GameStream session {} requested {} kbps at {} fps", session, bitrate, fps);
  auto applied = apply_session_quality(quality, input, "session request");
  if (!applied) return applied.err();
  if (!*applied) return base::Err("Quality request produced no effective target");
  return **applied;
}

base::Result<QualityV2Request> parse_quality_v2(std::span<const std::uint8_t> body, const LaunchParameters& launch) {
  if (launch.quality_protocol != 2) return base::Err("Quality protocol v2 was not negotiated for this session");
  if (body.size() != 19 || body[0] != 8 || body[5] != 2)
    return base::Err("Quality v2 packet has invalid version or length");
  const std::uint8_t flags = body[6];
  if (flags > 1) return base::Err("Quality v2 packet has unsupported flags");
  QualityV2Request r;
  r.size_given = flags == 1;
  r.bitrate_kbps = normalise_bitrate(base::load_le<std::uint32_t>(body.data() + 7));
  r.fps = normalise_fps(base::load_le<std::uint32_t>(body.data() + 11));
  r.width = base::load_le<std::uint16_t>(body.data() + 15);
  r.height = base::load_le<std::uint16_t>(body.data() + 17);
  if (r.size_given) {
    const std::uint64_t a = std::uint64_t{r.width} * launch.height, b = std::uint64_t{r.height} * launch.width;
    const std::uint64_t diff = a > b ? a - b : b - a;
    const bool ok = r.width != 0 && r.height != 0 && r.width % 2 == 0 && r.height % 2 == 0 && r.width <= launch.width &&
                    r.height <= launch.height && diff * 100 <= std::max(a, b);
    if (!ok) return base::Err("Quality v2 dimensions are invalid for this launch");
  } else if (r.width != 0 || r.height != 0) {
    return base::Err("Quality v2 dimensions require the dimensions flag");
  }
  return r;
}

base::Result<SharedQuality> handle_quality_v2_request(std::span<const std::uint8_t> body, std::uint32_t session,
                                                      const LaunchParameters& launch, InputRegistry& input,
                                                      QualityRegistry& quality) {
  auto req = parse_quality_v2(body, launch);
  if (!req) return req.err();
  {
    std::lock_guard in(input.mu);
    if (!input.binding || !input.binding->sessions.contains(session)) return base::Err(kNoInputSender);
    std::lock_guard q(quality.mu);
    auto [it, inserted] = quality.entries.try_emplace(
        session,
        QualityEntry{launch.bitrate_kbps, launch.fps, launch.width, launch.height, launch.width, launch.height, 2});
    auto& e = it->second;
    e.bitrate_kbps = req->bitrate_kbps;
    e.fps = req->fps;
    e.quality_protocol = 2;
    if (req->size_given) {
      e.width = req->width;
      e.height = req->height;
    }
  }
  auto applied = apply_session_quality(quality, input, "session v2 request");
  if (!applied) return applied.err();
  if (!*applied) return base::Err("Quality v2 request produced no effective target");
  return **applied;
}

Dimensions shared_dimensions(QualityRegistry& quality, std::uint32_t default_width, std::uint32_t default_height) {
  std::lock_guard l(quality.mu);
  auto q = quality_registry_update(quality.entries);
  if (!q) return {default_width, default_height};
  return {q->width, q->height};
}

runtime::Task<std::optional<SharedQuality>> publish_shared_quality(SessionTable& sessions, QualityRegistry& quality) {
  auto table = co_await sessions.lock();
  std::lock_guard l(quality.mu);
  auto q = quality_registry_update(quality.entries);
  if (q) {
    for (auto& [id, s] : *table) {
      if (!s.active()) continue;
      s.bitrate_kbps = q->bitrate_kbps;
      s.fps = q->fps;
      s.width = q->width;
      s.height = q->height;
    }
  }
  co_return q;
}

runtime::Task<void> restore_shared_quality(QualityRegistry& quality, InputRegistry& input, SessionTable& sessions,
                                           std::uint32_t session) {
  {
    std::lock_guard l(quality.mu);
    if (quality.entries.erase(session) == 0) co_return;
  }
  auto applied = apply_session_quality(quality, input, "session left");
  if (!applied) {
    VLOG_WARN(kGameStreamLogTarget, "Failed to restore GameStream shared quality after session {} left: {}", session,
              applied.error());
    co_return;
  }
  if (!*applied) co_return;
  (void)co_await publish_shared_quality(sessions, quality);
}

}  // namespace gamestream_host
