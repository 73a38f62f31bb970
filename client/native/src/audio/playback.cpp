// GameStream audio: the shared Opus player in one process-wide slot; a reaper thread destroys
// the player (joining its playback thread) so that destroy never blocks.

#include "audio/playback.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/log.h"
#include "playback/opus_player.h"
#include "platform/audio/pulse.h"

namespace velmora_native::audio {
namespace {

std::mutex g_life_mu;
std::unique_ptr<playback::OpusPlayer> g_playback;
std::atomic<bool> g_stopping{false};
std::mutex g_host_mu;
std::shared_ptr<platform::audio::AudioHost> g_host;

std::shared_ptr<platform::audio::AudioHost> host() {
  std::lock_guard g(g_host_mu);
  if (!g_host) g_host = platform::audio::pulse_host();
  return g_host;
}

std::int32_t fail_init(const std::string& message) {
  log::error(log::kFfi, "Failed to initialize GameStream audio: {}", message);
  return -1;
}

std::int32_t fail_submit(const std::string& message) {
  log::error(log::kFfi, "Failed to submit GameStream Opus packet: {}", message);
  return -1;
}

}  // namespace

void set_audio_host_for_test(std::shared_ptr<platform::audio::AudioHost> h) {
  std::lock_guard g(g_host_mu);
  g_host = std::move(h);
}

std::int32_t initialize() {
  std::unique_lock life(g_life_mu);
  if (g_stopping.load()) {
    life.unlock();
    return fail_init("GameStream audio playback is still shutting down");
  }
  if (g_playback) {
    life.unlock();
    return fail_init("GameStream audio playback is already initialized");
  }
  playback::OpusPlayerOptions options;
  options.log = [](logging::Level level, const std::string& line) {
    const auto l = static_cast<log::Level>(static_cast<int>(level));
    if (log::enabled(l, log::kAudio)) log::write(l, log::kAudio, line);
  };
  auto player = playback::OpusPlayer::start(host(), std::move(options));
  if (!player.ok()) {
    life.unlock();
    return fail_init(player.error());
  }
  g_playback = std::move(player).value();
  return 0;
}

std::int32_t submit(const std::uint8_t* packet, std::int32_t len) {
  if (!packet || len < 1 || len > 16384) return -1;
  std::unique_lock life(g_life_mu);
  if (!g_playback) {
    life.unlock();
    return fail_submit("GameStream audio playback is not initialized");
  }
  using S = playback::OpusPlayer::Submitted;
  switch (g_playback->submit({packet, static_cast<std::size_t>(len)})) {
    case S::queued: return 0;
    case S::queued_dropping_oldest: return 1;
    case S::output_failed: life.unlock(); return fail_submit("GameStream audio output device failed");
    case S::stopping: life.unlock(); return fail_submit("GameStream audio playback is stopping");
    case S::invalid: return -1;
  }
  return -1;
}

void destroy() {
  std::unique_ptr<playback::OpusPlayer> taken;
  {
    std::lock_guard life(g_life_mu);
    if (!g_playback) return;
    taken = std::move(g_playback);
    g_stopping.store(true);
  }
  taken->request_stop();
  auto owned = std::make_shared<std::unique_ptr<playback::OpusPlayer>>(std::move(taken));
  try {
    std::thread([owned] {
      pthread_setname_np(pthread_self(), "gamestream-reap");
      owned->reset();  // joins the playback thread: the stream is closed
      g_stopping.store(false);
    }).detach();
  } catch (const std::system_error& e) {
    // The player is left to end by itself: stop was requested.
    (void)owned->release();
    g_stopping.store(false);
    log::error(log::kFfi, "Failed to start GameStream audio reaper: {}", e.what());
  }
}

bool stopping() { return g_stopping.load(); }

std::uint64_t dropped_packets() {
  std::lock_guard life(g_life_mu);
  return g_playback ? g_playback->dropped() : 0;
}

}  // namespace velmora_native::audio
