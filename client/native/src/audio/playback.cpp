// GameStream audio: a playback thread decodes Opus packets into a 60 ms PCM buffer that the
// output device's callback drains; a reaper joins the thread so that destroy never blocks.

#include "audio/playback.h"

#include <opus/opus.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "platform/audio/pulse.h"

namespace velmora_native::audio {
namespace {

constexpr std::size_t kQueueCapacity = 3;
constexpr std::size_t kPcmCapacity = 5760;
constexpr int kMaxFrame = 5760;

struct PacketQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> packets;
  bool stopping = false;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> undecodable{0};

  void request_stop() {
    {
      std::lock_guard g(mu);
      stopping = true;
      packets.clear();
    }
    cv.notify_all();
  }
};

struct PcmBuffer {
  std::mutex mu;
  std::deque<std::int16_t> samples;
};

struct Playback {
  std::shared_ptr<PacketQueue> queue;
  std::shared_ptr<std::atomic<bool>> output_failed;
  std::thread thread;
};

std::mutex g_life_mu;
std::optional<Playback> g_playback;
std::atomic<bool> g_stopping{false};
std::mutex g_host_mu;
std::shared_ptr<platform::audio::AudioHost> g_host;

std::shared_ptr<platform::audio::AudioHost> host() {
  std::lock_guard g(g_host_mu);
  if (!g_host) g_host = platform::audio::pulse_host();
  return g_host;
}

std::int16_t avg(std::int16_t l, std::int16_t r) { return static_cast<std::int16_t>((int(l) + int(r)) / 2); }
template <class T>
T convert(std::int16_t x);
template <>
std::int16_t convert(std::int16_t x) {
  return x;
}
template <>
float convert(std::int16_t x) {
  return static_cast<float>(x) / 32768.0f;
}
template <>
std::uint16_t convert(std::int16_t x) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(x) ^ 0x8000u);
}

template <class T>
void fill(PcmBuffer& pcm, std::span<T> out, std::uint16_t channels) {
  std::unique_lock l(pcm.mu, std::try_to_lock);
  if (channels == 0 || !l.owns_lock()) {
    std::fill(out.begin(), out.end(), convert<T>(0));
    return;
  }
  auto& q = pcm.samples;
  if (channels == 1) {
    for (auto& o : out) {
      if (q.size() < 2) {
        if (!q.empty()) q.pop_front();
        o = convert<T>(0);
        continue;
      }
      std::int16_t left = q.front();
      q.pop_front();
      std::int16_t right = q.front();
      q.pop_front();
      o = convert<T>(avg(left, right));
    }
    return;
  }
  for (std::size_t f = 0; f + channels <= out.size(); f += channels) {
    for (std::uint16_t c = 0; c < channels; ++c) out[f + c] = convert<T>(0);
    if (q.size() < 2) continue;
    out[f] = convert<T>(q.front());
    q.pop_front();
    out[f + 1] = convert<T>(q.front());
    q.pop_front();
  }
}

using StartReport = std::optional<std::string>;  // nullopt = playing

void playback_thread(std::shared_ptr<PacketQueue> queue, std::shared_ptr<std::atomic<bool>> failed,
                     std::promise<StartReport> report) {
  pthread_setname_np(pthread_self(), "gamestream-audi");
  auto pcm = std::make_shared<PcmBuffer>();
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  if (!dec || err != OPUS_OK) {
    if (dec) opus_decoder_destroy(dec);
    report.set_value("Failed to initialize Opus decoder: libopus decoder creation failed with code " +
                     std::to_string(err));
    return;
  }
  std::unique_ptr<OpusDecoder, decltype(&opus_decoder_destroy)> decoder(dec, opus_decoder_destroy);
  auto device = host()->default_output_device();
  if (!device) {
    report.set_value("No PulseAudio output device is available");
    return;
  }
  auto configs = device->supported_output_configs();
  if (!configs.ok()) {
    report.set_value("Failed to enumerate PulseAudio formats: " + configs.error());
    return;
  }
  using platform::audio::SampleFormat;
  std::optional<platform::audio::SupportedOutputConfig> chosen;
  for (const auto& c : *configs) {
    bool fits = c.min_rate <= 48000 && 48000 <= c.max_rate &&
                (c.format == SampleFormat::I16 || c.format == SampleFormat::U16 || c.format == SampleFormat::F32);
    if (!fits) continue;
    if (c.channels == 2) {
      chosen = c;
      break;
    }
    if (!chosen && c.channels >= 1) chosen = c;
  }
  if (!chosen) {
    report.set_value("The output device has no 48 kHz PCM format");
    return;
  }
  const std::uint16_t channels = chosen->channels;
  platform::audio::OutputCallbacks cb;
  const char* kind = "i16";
  if (chosen->format == SampleFormat::I16)
    cb.i16 = [pcm, channels](std::span<std::int16_t> o) { fill(*pcm, o, channels); };
  else if (chosen->format == SampleFormat::U16)
    cb.u16 = [pcm, channels](std::span<std::uint16_t> o) { fill(*pcm, o, channels); }, kind = "u16";
  else
    cb.f32 = [pcm, channels](std::span<float> o) { fill(*pcm, o, channels); }, kind = "f32";
  cb.error = [failed, queue](const std::string& text) {
    log::error(log::kAudio, "GameStream PulseAudio stream failed: {}", text);
    failed->store(true);
    queue->request_stop();
  };
  platform::audio::StreamConfig config{48000, channels, chosen->format};
  auto stream = device->build_output_stream(config, std::move(cb));
  if (!stream.ok()) {
    report.set_value(std::string("Failed to build ") + kind + " PulseAudio stream: " + stream.error());
    return;
  }
  if (auto p = (*stream)->play(); !p.ok()) {
    report.set_value("Failed to start PulseAudio output: " + p.error());
    return;
  }
  report.set_value(std::nullopt);
  std::vector<std::int16_t> buf(kMaxFrame * 2, 0);
  for (;;) {
    std::vector<std::uint8_t> packet;
    {
      std::unique_lock l(queue->mu);
      queue->cv.wait(l, [&] { return queue->stopping || !queue->packets.empty(); });
      if (queue->stopping) break;
      packet = std::move(queue->packets.front());
      queue->packets.pop_front();
    }
    int n = opus_decode(decoder.get(), packet.data(), static_cast<opus_int32>(packet.size()), buf.data(), kMaxFrame, 0);
    if (n < 0) {
      // One bad packet is a gap, not the end of the stream.
      queue->undecodable.fetch_add(1);
      log::warn(log::kAudio, "GameStream Opus decode failed: libopus decode failed with code {}", n);
      continue;
    }
    std::size_t total = static_cast<std::size_t>(n) * 2;
    std::size_t take = std::min(total, kPcmCapacity);
    const std::int16_t* from = buf.data() + (total - take);
    std::lock_guard g(pcm->mu);
    std::size_t len = pcm->samples.size();
    std::size_t over = len + take > kPcmCapacity ? len + take - kPcmCapacity : 0;
    std::size_t discard = std::min((over + 1) & ~std::size_t{1}, len);
    pcm->samples.erase(pcm->samples.begin(), pcm->samples.begin() + static_cast<std::ptrdiff_t>(discard));
    pcm->samples.insert(pcm->samples.end(), from, from + take);
  }
  {
    std::lock_guard g(pcm->mu);
    pcm->samples.clear();
  }
  queue->request_stop();
  stream->reset();  // the output stops before the decoder goes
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
  auto queue = std::make_shared<PacketQueue>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  std::promise<StartReport> promise;
  auto report = promise.get_future();
  std::thread t;
  try {
    t = std::thread(playback_thread, queue, failed, std::move(promise));
  } catch (const std::system_error& e) {
    life.unlock();
    return fail_init(std::string("Failed to start GameStream audio thread: ") + e.what());
  }
  StartReport r;
  try {
    r = report.get();
  } catch (...) {
    r = "GameStream audio thread exited during initialization";
  }
  if (r) {
    queue->request_stop();
    t.join();
    life.unlock();
    return fail_init(*r);
  }
  g_playback = Playback{queue, failed, std::move(t)};
  return 0;
}

std::int32_t submit(const std::uint8_t* packet, std::int32_t len) {
  if (!packet || len < 1 || len > 16384) return -1;
  std::unique_lock life(g_life_mu);
  if (!g_playback) {
    life.unlock();
    return fail_submit("GameStream audio playback is not initialized");
  }
  if (g_playback->output_failed->load()) {
    life.unlock();
    return fail_submit("GameStream audio output device failed");
  }
  auto& q = *g_playback->queue;
  bool discarded = false;
  {
    std::lock_guard g(q.mu);
    if (q.stopping) {
      life.unlock();
      return fail_submit("GameStream audio playback is stopping");
    }
    if (q.packets.size() >= kQueueCapacity) {
      q.packets.pop_front();
      q.dropped.fetch_add(1);
      discarded = true;
    }
    q.packets.emplace_back(packet, packet + len);
  }
  q.cv.notify_one();
  return discarded ? 1 : 0;
}

void destroy() {
  std::optional<Playback> taken;
  {
    std::lock_guard life(g_life_mu);
    if (!g_playback) return;
    taken = std::move(g_playback);
    g_playback.reset();
    g_stopping.store(true);
  }
  taken->queue->request_stop();
  auto owned = std::make_shared<Playback>(std::move(*taken));
  try {
    std::thread([owned] {
      pthread_setname_np(pthread_self(), "gamestream-reap");
      owned->queue->request_stop();
      if (owned->thread.joinable()) owned->thread.join();
      g_stopping.store(false);
    }).detach();
  } catch (const std::system_error& e) {
    owned->thread.detach();  // it ends by itself: stop was requested
    g_stopping.store(false);
    log::error(log::kFfi, "Failed to start GameStream audio reaper: {}", e.what());
  }
}

bool stopping() { return g_stopping.load(); }

std::uint64_t dropped_packets() {
  std::lock_guard life(g_life_mu);
  return g_playback ? g_playback->queue->dropped.load() : 0;
}

}  // namespace velmora_native::audio
