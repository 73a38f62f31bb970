#include "gamestream_host/launch.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/base64.h"
#include "base/utf8.h"
#include "gamestream_host/capabilities.h"
#include "gamestream_host/host_state.h"
#include "gamestream_host/media_datagrams.h"
#include "gamestream_host/peer_table.h"
#include "gamestream_host/port_block.h"
#include "gamestream_host/senders.h"
#include "gamestream_host/session_teardown.h"
#include "gamestream_host/stun.h"
#include "gpu_pipeline/codec_probe.h"
#include "logging/log.h"

namespace gamestream_host {
namespace {

using gpu_pipeline::VideoCodec;

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool flag_is(const Query& q, const char* key, std::string_view want) {
  auto it = q.find(key);
  return it != q.end() && base::trim_unicode_space(it->second) == want;
}

std::string launch_refusal(std::uint16_t status, std::string_view error) {
  return xml_response(
      status, xml_body(fmt::format("<root status_code=\"{}\"><gamesession>0</gamesession><error>{}</error></root>",
                                   status, error)));
}

runtime::Task<void> republish(const CapabilityState& caps) {
  std::vector<std::string> list;
  {
    auto table = co_await caps.table->lock();
    list = publish_authorized_clients(*table);
  }
  auto status = co_await caps.published->lock();
  status->authorized_clients = std::move(list);
}

std::string b64(const SessionKey& k) { return base::base64_encode(std::span<const std::uint8_t>(k.data(), k.size())); }

struct Refusal {
  std::uint16_t status;
  std::string_view error;
};

struct Registered {
  SharedQuality quality;
};

// The last stage: under the session table's lock the limit, the id, the client's earlier
// sessions replaced, the shared quality worked out and the new session, output and peer entry
// entered. The launch lock is let go before the replaced sessions' teardown.
runtime::Task<std::variant<Refusal, Registered>> register_launched_session(
    GameStreamHost& host, GameStreamSession session, stream_output::GameStreamOutput video,
    stream_output::GameStreamOutput audio, std::shared_ptr<PeerCell> video_cell, std::shared_ptr<PeerCell> audio_cell,
    const LaunchRequest& request, std::optional<std::pair<std::uint32_t, std::uint32_t>> reference_size,
    runtime::AsyncMutex<std::monostate>::Guard launch_lock) {
  HostMedia& media = *host.media;
  std::vector<std::uint32_t> replaced;
  std::vector<std::shared_ptr<SessionOutputs>> replaced_outputs;
  SharedQuality effective;
  {
    auto sessions = co_await media.sessions->lock();
    std::size_t others = 0;
    for (const auto& [id, s] : *sessions) {
      if (s.client_id == session.client_id)
        replaced.push_back(id);
      else if (s.active())
        ++others;
    }
    if (others >= kMaxActiveClients) co_return Refusal{503, "Session limit reached"};
    if (sessions->contains(session.session_id)) {
      VLOG_ERROR(kGameStreamLogTarget, "Refusing colliding GameStream session ID {}", session.session_id);
      co_return Refusal{500, "Session creation failed"};
    }
    for (auto id : replaced) sessions->erase(id);
    {
      std::lock_guard q(media.quality->mu);
      auto& entries = media.quality->entries;
      for (const auto& [id, s] : *sessions) {
        if (s.active() && !entries.contains(id)) {
          entries[id] = QualityEntry{s.bitrate_kbps, s.fps, s.width, s.height, s.width, s.height, s.quality_protocol};
        }
      }
      for (auto id : replaced) entries.erase(id);
      QualityEntry mine{request.bitrate_kbps, request.fps,    request.width,           request.height,
                        request.width,        request.height, session.quality_protocol};
      if (session.quality_protocol < 2) {
        if (auto now = quality_registry_update(entries)) {
          mine.width = mine.fixed_width = now->width;
          mine.height = mine.fixed_height = now->height;
        } else if (reference_size) {
          mine.width = mine.fixed_width = reference_size->first;
          mine.height = mine.fixed_height = reference_size->second;
        }
      }
      entries[session.session_id] = mine;
      effective = *quality_registry_update(entries);
    }
    for (auto& [id, s] : *sessions) {
      if (!s.active()) continue;
      s.width = effective.width;
      s.height = effective.height;
      s.fps = effective.fps;
      s.bitrate_kbps = effective.bitrate_kbps;
    }
    session.width = effective.width;
    session.height = effective.height;
    session.fps = effective.fps;
    session.bitrate_kbps = effective.bitrate_kbps;
    auto applied = apply_session_quality(*media.quality, *media.input, "session launch");
    if (!applied) {
      VLOG_WARN(kGameStreamLogTarget, "Failed to pre-apply GameStream shared quality for session {}: {}",
                session.session_id, applied.error());
    }
    gpu_pipeline::set_selected_codec(gpu_pipeline::codec_word(session.codec));
    const std::uint32_t id = session.session_id;
    sessions->emplace(id, std::move(session));
    notify_capture_demand(media);

    auto out = std::make_shared<SessionOutputs>();
    out->session_id = id;
    {
      auto v = co_await out->video.lock();
      v->output = std::move(video);
    }
    {
      auto a = co_await out->audio.lock();
      a->output = std::move(audio);
    }
    auto outputs = co_await media.outputs->lock();
    for (auto rid : replaced) {
      auto it = outputs->find(rid);
      if (it != outputs->end()) {
        replaced_outputs.push_back(std::move(it->second));
        outputs->erase(it);
      }
    }
    std::shared_ptr<GameStreamPortBlock> block;
    {
      std::lock_guard l(host.udp_network_mu);
      block = host.udp_network;
    }
    if (block && block->peer_registry) {
      for (auto rid : replaced) block->peer_registry->remove(rid);
      PeerEntry entry;
      entry.video = video_cell;
      entry.audio = audio_cell;
      block->peer_registry->insert(id, std::move(entry));
    }
    (*outputs)[id] = std::move(out);
  }
  launch_lock.release();
  for (auto& out : replaced_outputs) {
    out->closed.store(true);
    {
      auto v = co_await out->video.lock();
      v->output.clear();
    }
    auto a = co_await out->audio.lock();
    a->output.clear();
  }
  for (auto rid : replaced) {
    release_held_inputs(*media.input, rid);
    co_await restore_shared_quality(*media.quality, *media.input, *media.sessions, rid);
  }
  {
    auto active = co_await host.control->active_client->lock();
    *active = request.client_id;
  }
  co_return Registered{effective};
}

}  // namespace

std::optional<VideoCodec> parse_codec_value(std::string_view value) {
  std::string v(base::trim_unicode_space(value));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "1" || v == "h264" || v == "0x01") return VideoCodec::H264;
  if (v == "256" || v == "h265" || v == "hevc" || v == "0x100") return VideoCodec::H265;
  if (v == "av1" || v == "512" || v == "0x200") return VideoCodec::AV1;
  return std::nullopt;
}

LaunchRequest parse_launch_request(const Query& query, bool quality_v2_eligible, bool& codec_refused) {
  LaunchRequest r;
  if (auto it = query.find("uniqueid"); it != query.end()) r.client_id = it->second;
  if (auto it = query.find("mode"); it != query.end()) {
    std::vector<std::string_view> parts;
    std::string_view m = it->second;
    for (std::size_t start = 0;;) {
      const std::size_t x = m.find('x', start);
      parts.push_back(m.substr(start, x == m.npos ? m.npos : x - start));
      if (x == m.npos) break;
      start = x + 1;
    }
    if (parts.size() > 0) r.width = parse_u32(parts[0]).value_or(1920);
    if (parts.size() > 1) r.height = parse_u32(parts[1]).value_or(1080);
    if (parts.size() > 2) r.fps = parse_u32(parts[2]).value_or(60);
  }
  if (auto it = query.find("bitrate"); it != query.end()) r.bitrate_kbps = parse_u32(it->second).value_or(20000);
  codec_refused = false;
  if (auto it = query.find("codec"); it != query.end()) {
    auto c = parse_codec_value(it->second);
    if (c)
      r.codec = *c;
    else
      codec_refused = true;
  }
  r.fec = flag_is(query, "fec", "1");
  r.fec_multi_block = r.fec && flag_is(query, "fecmb", "1");
  r.wants_quality_v2 = quality_v2_eligible && flag_is(query, "qualityprotocol", "2");
  return r;
}

bool is_publicly_routable(const SocketAddress& address) {
  const auto a = address.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    const std::uint32_t v = (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    auto in = [&](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    if (v == 0 || v == 0xffffffffu) return false;
    return !(in(0x0a000000, 8) || in(0x7f000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xa9fe0000, 16) ||
             in(0xe0000000, 4) || in(0xc0000200, 24) || in(0xc6336400, 24) || in(0xcb007100, 24));
  }
  const auto b = a.to_v6().to_bytes();
  if (a.to_v6().is_unspecified() || a.to_v6().is_loopback()) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;
  if (b[0] == 0xff) return false;
  return true;
}

runtime::Task<std::string> handle_launch(SocketAddress peer, Query query, std::shared_ptr<GameStreamHost> host) {
  HostControl& control = *host->control;
  const CapabilityState& caps = control.capabilities;
  const bool first = co_await verify_launch_capability(caps, query, false);
  if (!first) {
    co_await republish(caps);
    co_return launch_refusal(401, "Client not authorized");
  }
  auto launch_lock = co_await control.config.launch_lock->lock();
  const std::uint8_t owner = host->media->owner->load();
  if (owner == kOwnerDetached) co_return launch_refusal(503, "Capture is temporarily unavailable; retry shortly");

  bool eligible = false;
  std::optional<std::uint8_t> generation_codec;
  {
    std::lock_guard l(host->media->registry->mu);
    if (host->media->registry->current) {
      eligible = owner == kOwnerExact;
      generation_codec = host->media->registry->current->codec;
    } else {
      eligible = owner == kOwnerNone || owner == kOwnerExact;
    }
  }
  bool codec_refused = false;
  LaunchRequest request = parse_launch_request(query, eligible, codec_refused);
  if (codec_refused) co_return launch_refusal(400, "Unsupported codec value");

  std::optional<std::pair<std::uint32_t, std::uint32_t>> reference_size;
  std::optional<VideoCodec> reference_codec;
  bool quality_v2_present = false;
  {
    auto sessions = co_await host->media->sessions->lock();
    std::optional<std::uint32_t> ref_id;
    for (const auto& [id, s] : *sessions) {
      if (!s.active()) continue;
      if (s.quality_protocol >= 2) quality_v2_present = true;
      if (s.client_id != request.client_id && (!ref_id || id < *ref_id)) {
        ref_id = id;
        reference_codec = s.codec;
        reference_size = std::pair(s.width, s.height);
      }
    }
  }
  const VideoCodec codec = reference_codec.value_or(request.codec);
  const std::uint8_t protocol =
      request.wants_quality_v2 && (!reference_codec || *reference_codec == request.codec) ? 2 : 1;

  bool supported = false;
  {
    std::lock_guard l(control.config.codecs->mu);
    const auto& list = control.config.codecs->codecs;
    supported = std::find(list.begin(), list.end(), static_cast<std::uint8_t>(codec)) != list.end();
  }
  if (!is_valid_id(request.client_id) || request.width == 0 || request.height == 0 || request.fps == 0 || !supported ||
      request.width > 7680 || request.height > 4320 || request.fps > 240 || request.bitrate_kbps == 0 ||
      request.bitrate_kbps > 200000) {
    co_return launch_refusal(400, "Invalid stream parameters");
  }
  {
    std::lock_guard l(host->media->registry->mu);
    if (host->media->registry->current)
      generation_codec = host->media->registry->current->codec;
    else
      generation_codec.reset();
  }
  if (generation_codec && *generation_codec != static_cast<std::uint8_t>(codec)) {
    co_return launch_refusal(503, "Active capture codec does not match requested GameStream codec");
  }
  if (quality_v2_present && protocol == 1) {
    co_return launch_refusal(503, "Active adaptive GameStream requires quality protocol v2");
  }
  const bool spent = co_await verify_launch_capability(caps, query, true);
  co_await republish(caps);
  if (!spent) co_return launch_refusal(401, "Client not authorized");

  GameStreamSession session;
  session.client_id = request.client_id;
  session.label = "Client-" + request.client_id.substr(0, 8);
  std::array<std::uint8_t, 16> id_bytes{};
  bool random_ok = RAND_bytes(id_bytes.data(), id_bytes.size()) == 1;
  std::uint32_t id = (std::uint32_t(id_bytes[12]) << 24) | (id_bytes[13] << 16) | (id_bytes[14] << 8) | id_bytes[15];
  session.session_id = id <= 1 ? 1 : id;
  session.created_at = base::SteadyClock::now();
  session.last_control_activity = session.created_at;
  session.client_address = peer;
  random_ok = random_ok && RAND_bytes(session.session_key.data(), 16) == 1 &&
              RAND_bytes(session.audio_key.data(), 16) == 1 && RAND_bytes(session.iv.data(), 16) == 1;
  if (!random_ok) {
    VLOG_ERROR(kGameStreamLogTarget, "Failed to generate GameStream session key: {}", "random source failed");
    co_return launch_refusal(500, "Key generation failed");
  }
  session.width = request.width;
  session.height = request.height;
  session.fps = request.fps;
  session.bitrate_kbps = request.bitrate_kbps;
  session.packet_size = 1200;
  session.launch_u8_first = 2;
  session.quality_protocol = protocol;
  session.fec_parity_percent = 20;
  session.launch_u8_second = 2;
  session.codec = codec;
  session.launch_u16 = 0;
  session.fec_enabled = request.fec;
  session.fec_multi_block = request.fec_multi_block;
  session.state = SessionState::Active;

  stream_output::GameStreamOutputConfig config;
  config.client_endpoint = peer;
  config.video_key = stream_output::SecretBytes(session.session_key);
  config.audio_key = stream_output::SecretBytes(session.audio_key);
  config.iv = stream_output::SecretBytes(session.iv);
  config.fec_enabled = request.fec;
  config.client_publicly_routable = is_publicly_routable(peer);
  config.multi_block_fec = request.fec_multi_block;
  config.fec_parity_percent = 20;
  auto video_cell = std::make_shared<PeerCell>();
  auto audio_cell = std::make_shared<PeerCell>();
  std::shared_ptr<GameStreamPortBlock> block;
  {
    std::lock_guard l(host->udp_network_mu);
    block = host->udp_network;
  }
  stream_output::GameStreamOutput video;
  stream_output::log_fec_active(video, config);
  // The host's port block when it holds one; else a private socket pair at the fixed ports.
  const auto ex = co_await boost::asio::this_coro::executor;
  base::Status attached =
      block ? stream_output::split_output(video, block->video.socket, block->audio.socket, video_cell, audio_cell)
            : stream_output::open_private_sockets(video, ex);
  if (!attached) {
    VLOG_ERROR(kGameStreamLogTarget, "Failed to initialize GameStream output: {}", attached.error());
    co_return launch_refusal(500, "Media output initialization failed");
  }
  auto split = stream_output::split_by_media_kind(video);
  if (!split) {
    VLOG_ERROR(kGameStreamLogTarget, "Failed to split GameStream video/audio output: {}", split.error());
    co_return launch_refusal(500, "Media output split failed");
  }
  stream_output::GameStreamOutput audio = std::move(*split);
  // Copies for the reply only, wiped once it is built.
  SessionKey key = session.session_key, audio_key = session.audio_key, iv = session.iv;
  const std::uint32_t session_id = session.session_id;
  auto registered =
      co_await register_launched_session(*host, std::move(session), std::move(video), std::move(audio), video_cell,
                                         audio_cell, request, reference_size, std::move(launch_lock));
  if (auto* refusal = std::get_if<Refusal>(&registered)) {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(audio_key.data(), audio_key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
    co_return launch_refusal(refusal->status, refusal->error);
  }
  const SharedQuality q = std::get<Registered>(registered).quality;
  VLOG_INFO(kGameStreamLogTarget,
            "GameStream session {} started with effective shared quality {}x{}@{}fps {}kbps {} for {} (requested "
            "{}x{}@{}fps {}kbps {})",
            session_id, q.width, q.height, q.fps, q.bitrate_kbps, gpu_pipeline::codec_word(codec), endpoint_text(peer),
            request.width, request.height, request.fps, request.bitrate_kbps, gpu_pipeline::codec_word(request.codec));
  auto local = co_await local_ipv4();
  std::string body = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n"
      "    <sessionUrl>rtsp://{}:48010/stream</sessionUrl>\n    <gamesession>{}</gamesession>\n"
      "    <sessionkey>{}</sessionkey>\n    <audiokey>{}</audiokey>\n    <iv>{}</iv>\n    <codec>{}</codec>\n"
      "    <width>{}</width>\n    <height>{}</height>\n    <fps>{}</fps>\n    <bitrate>{}</bitrate>\n{}</root>",
      local.value_or(std::string()), session_id, b64(key), b64(audio_key), b64(iv), gpu_pipeline::codec_word(codec),
      q.width, q.height, q.fps, q.bitrate_kbps, protocol == 2 ? "    <qualityprotocol>2</qualityprotocol>\n" : "");
  std::string reply = xml_response(200, body);
  OPENSSL_cleanse(body.data(), body.size());
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(audio_key.data(), audio_key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  co_return reply;
}

}  // namespace gamestream_host
