#include "gamestream_host/host_state.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "base/hex.h"
#include "base/utf8.h"
#include "gamestream_host/control_channel.h"
#include "gamestream_host/media_ports.h"
#include "gamestream_host/peer_table.h"
#include "gamestream_host/port_block.h"
#include "gamestream_host/stun.h"
#include "gamestream_host/tls_identity.h"
#include "gamestream_host/upnp_mapping.h"
#include "gpu_pipeline/codec_probe.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<LaunchLock> process_launch_lock() {
  static const auto lock = std::make_shared<LaunchLock>();
  return lock;
}

std::vector<std::uint8_t> codec_bytes(const std::vector<gpu_pipeline::VideoCodec>& codecs) {
  std::vector<std::uint8_t> out;
  out.reserve(codecs.size());
  for (auto c : codecs) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// The display the control channel lists and changes modes of; opened on the blocking pool.
// Without one the channel answers with no modes and refuses changes.
runtime::Task<std::shared_ptr<platform::input::DisplaySettings>> open_control_display() {
  auto job = []() -> std::shared_ptr<platform::input::DisplaySettings> {
    auto d = platform::input::open_xrandr("");
    if (!d) {
      VLOG_DEBUG(kGameStreamLogTarget, "GameStream display modes unavailable: {}", d.error());
      return nullptr;
    }
    return std::shared_ptr<platform::input::DisplaySettings>(std::move(*d));
  };
  auto pending = runtime::spawn_blocking(std::move(job));
  auto display = co_await std::move(pending);
  co_return display;
}

}  // namespace

std::string machine_host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::string(kDefaultServerName);
  return base::lossy_utf8(name.data());
}

std::string new_unique_id() {
  std::array<std::uint8_t, 16> uuid{};
  if (RAND_bytes(uuid.data(), uuid.size()) != 1) {
    // The generator never fails on Linux; a zero id with its version bits still has the form.
    uuid.fill(0);
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  return base::hex_lower(std::span<const std::uint8_t>(uuid.data(), 8));
}

std::string capture_helper_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::string(kCaptureHelperName);
  return (self.parent_path() / kCaptureHelperName).string();
}

std::string codec_list_text(const std::vector<std::uint8_t>& codecs) {
  std::string out = "[";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (i) out += ", ";
    out += gpu_pipeline::short_name(static_cast<gpu_pipeline::VideoCodec>(codecs[i]));
  }
  return out + "]";
}

std::shared_ptr<GameStreamHost> create_host(HostOptions options) {
  auto host = std::make_shared<GameStreamHost>();
  host->media = std::make_shared<HostMedia>();
  host->control = std::make_shared<HostControl>();
  GameStreamHostConfig& config = host->control->config;
  config.server_name = options.server_name ? *options.server_name : machine_host_name();
  config.unique_id = new_unique_id();
  config.capture_helper_path = capture_helper_path();
  config.codecs = std::make_shared<AdvertisedCodecs>();
  config.codecs->codecs = {static_cast<std::uint8_t>(gpu_pipeline::VideoCodec::H264)};
  config.launch_lock = process_launch_lock();
  host->control->codec_probe = [] { return gpu_pipeline::hardware_codecs(); };
  {
    auto capture = std::make_shared<CaptureSettings>();
    capture->helper_path = config.capture_helper_path;
    host->control->capture = std::move(capture);
  }
  host->control->capabilities.ready = host->ready;
  host->control->capabilities.published = host->control->published;
  host->control->launch = make_host_launch_plane(host);
  auto identity = options.make_identity ? options.make_identity() : make_tls_identity();
  if (identity) {
    host->tls_identity = std::move(*identity);
  } else {
    VLOG_ERROR(kGameStreamLogTarget, "Failed to generate ephemeral GameStream TLS identity: {}", identity.error());
  }
  return host;
}

void publish_host(const std::shared_ptr<GameStreamHost>& host) { publish_gamestream_host(host); }

void clear_current_host(const std::shared_ptr<GameStreamHost>& host) {
  std::lock_guard lifecycle(host_lifecycle_lock());
  withdraw_current_host(host);
}

NvhttpContext nvhttp_context(const GameStreamHost& host) {
  NvhttpContext c;
  c.ready = host.ready;
  c.published = host.control->published;
  c.active_client = host.control->active_client;
  c.media = host.media;
  {
    std::lock_guard l(const_cast<GameStreamHost&>(host).udp_network_mu);
    c.port_block = host.udp_network;
  }
  c.launch = host.control->launch;
  return c;
}

void begin_stop(GameStreamHost& host) {
  host.ready->store(false);
  host.running->exchange(false);
  host.media->owner->store(kOwnerNone);
  VLOG_INFO(kGameStreamLogTarget, "GameStream host stopping...");
}

runtime::Task<void> mark_not_ready(GameStreamHost& host) {
  host.ready->store(false);
  host.running->exchange(false);
  {
    auto status = co_await host.control->published->lock();
    status->running = false;
  }
  auto active = co_await host.control->active_client->lock();
  active->reset();
}

runtime::Task<base::Status> start(std::shared_ptr<GameStreamHost> host) {
  bool expected = false;
  if (!host->running->compare_exchange_strong(expected, true)) co_return base::ok();
  reset_upnp_mapping_state();
  VLOG_INFO(kGameStreamLogTarget, "Starting GameStream host with {} automatic aligned port blocks",
            kPortBlockCandidates);
  HostControl& control = *host->control;
  if (!host->tls_identity) {
    host->running->exchange(false);
    co_return base::Err("GameStream TLS identity generation failed");
  }
  const auto codecs = codec_bytes(control.codec_probe());
  {
    std::lock_guard l(control.config.codecs->mu);
    control.config.codecs->codecs = codecs;
    VLOG_INFO(kGameStreamLogTarget, "Frozen GameStream encoder capabilities for this host: {}", codec_list_text(codecs));
  }
  if (!host->running->load()) co_return base::Err("GameStream host stopped during codec probe");

  auto local = co_await local_ipv4();
  auto selected = co_await select_port_block();
  if (!selected) {
    co_await mark_not_ready(*host);
    co_return selected.err();
  }
  std::shared_ptr<GameStreamPortBlock> block = selected->block;
  {
    std::lock_guard l(host->udp_network_mu);
    host->udp_network = block;
  }

  auto ex = co_await boost::asio::this_coro::executor;
  auto limit = std::make_shared<ConnectionLimit>(kNvhttpConnectionLimit);
  auto nvhttp = runtime::spawn(ex, run_nvhttp_tls_server(std::move(selected->listener), block->tcp_port,
                                                         host->tls_identity->server_config, host->running, limit,
                                                         nvhttp_context(*host)))
                    .abort_on_drop();
  // Each handle aborts its task when dropped: a start aborted by the control port takes its
  // tasks with it.
  auto video =
      runtime::spawn(ex, run_media_port_listener(block, true, host->running, control.media_running)).abort_on_drop();
  auto audio =
      runtime::spawn(ex, run_media_port_listener(block, false, host->running, control.media_running)).abort_on_drop();
  // Set by the control channel, consumed by the media tasks.
  auto keyframe_request = std::make_shared<std::atomic<bool>>(false);
  ControlChannelContext channel;
  channel.socket = block->control.socket;
  channel.network = block;
  channel.running = host->running;
  channel.media = host->media;
  channel.active_client = control.active_client;
  channel.keyframe_request = keyframe_request;
  channel.display = co_await open_control_display();
  auto control_task = runtime::spawn(ex, run_control_channel(std::move(channel))).abort_on_drop();
  MediaContext media;
  media.keyframe_request = keyframe_request;
  media.running = host->running;
  media.media = host->media;
  media.codecs = control.config.codecs;
  media.active_client = control.active_client;
  media.peers = block->peer_registry;
  media.session_media = control.session_media;
  if (control.capture) media.capture = control.capture;
  auto supervisor = runtime::spawn(ex, spawn_media_task(std::move(media))).abort_on_drop();

  {
    auto status = co_await control.published->lock();
    status->running = true;
    status->local_address = local;
  }
  start_upnp_port_mapping(local, *block);
  host->ready->store(true);
  VLOG_INFO(kGameStreamLogTarget, "GameStream host ready at {}:{}", local.value_or("0.0.0.0"), block->tcp_port);

  while (host->running->load()) co_await runtime::sleep(1s);

  nvhttp.abort();
  video.abort();
  audio.abort();
  supervisor.abort();
  control_task.abort();
  (void)co_await nvhttp.join();
  (void)co_await video.join();
  (void)co_await audio.join();
  (void)co_await supervisor.join();
  (void)co_await control_task.join();

  {
    auto sessions = co_await host->media->sessions->lock();
    sessions->clear();
  }
  co_await clear_outputs(*host->media->outputs);
  clear_input_registry(*host->media->input);
  {
    std::lock_guard l(host->media->quality->mu);
    host->media->quality->entries.clear();
  }
  control.media_running->store(false);
  if (block->peer_registry) block->peer_registry->clear();
  {
    std::lock_guard l(host->udp_network_mu);
    host->udp_network.reset();
  }
  block.reset();
  // The router forwards nothing to a host that no longer serves.
  co_await unmap_gamestream_ports();
  co_await mark_not_ready(*host);
  co_return base::ok();
}

}  // namespace gamestream_host
