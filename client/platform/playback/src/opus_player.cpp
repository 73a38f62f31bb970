#include "playback/opus_player.h"

#include <opus/opus.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace playback {
namespace {

constexpr std::size_t kPcmCapacity = 5760;  // samples: 60 ms of stereo at 48 kHz
constexpr int kMaxFrame = 5760;             // frames of one decoded packet (120 ms)

using platform::audio::SampleFormat;

// The decoded samples, interleaved stereo, oldest first.
struct PcmRing {
  std::mutex mu;
  std::array<std::int16_t, kPcmCapacity> samples{};
  std::size_t head = 0, size = 0;

  std::int16_t pop() {
    std::int16_t v = samples[head];
    head = (head + 1) % kPcmCapacity;
    --size;
    return v;
  }
  void drop(std::size_t n) {
    head = (head + n) % kPcmCapacity;
    size -= n;
  }
  void push(const std::int16_t* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) samples[(head + size + i) % kPcmCapacity] = from[i];
    size += n;
  }
};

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

// The device's callback: stereo pairs into its layout, silence where the buffer runs dry or is
// being written.
template <class T>
void fill(PcmRing& pcm, std::span<T> out, std::uint16_t channels) {
  std::unique_lock l(pcm.mu, std::try_to_lock);
  if (channels == 0 || !l.owns_lock()) {
    std::fill(out.begin(), out.end(), convert<T>(0));
    return;
  }
  if (channels == 1) {
    for (auto& o : out) {
      if (pcm.size < 2) {
        if (pcm.size) pcm.pop();
        o = convert<T>(0);
        continue;
      }
      std::int16_t left = pcm.pop();
      std::int16_t right = pcm.pop();
      o = convert<T>(avg(left, right));
    }
    return;
  }
  for (std::size_t f = 0; f + channels <= out.size(); f += channels) {
    for (std::uint16_t c = 0; c < channels; ++c) out[f + c] = convert<T>(0);
    if (pcm.size < 2) continue;
    out[f] = convert<T>(pcm.pop());
    out[f + 1] = convert<T>(pcm.pop());
  }
}

}  // namespace

struct OpusPlayer::Shared {
  OpusPlayerOptions options;
  std::mutex mu;
  std::condition_variable cv;
  // The packet queue: kQueueCapacity buffers that keep their capacity from packet to packet.
  std::array<std::vector<std::uint8_t>, kQueueCapacity> packets;
  std::size_t head = 0, count = 0;
  bool stopping = false;
  std::atomic<bool> output_failed{false};
  std::atomic<std::uint64_t> dropped{0}, undecodable{0}, played{0};
  std::shared_ptr<PcmRing> pcm = std::make_shared<PcmRing>();
  std::thread thread;

  void request_stop() {
    {
      std::lock_guard g(mu);
      stopping = true;
      count = 0;
    }
    cv.notify_all();
  }
};

namespace {

using StartReport = std::optional<std::string>;  // nullopt = playing

void playback_thread(std::shared_ptr<OpusPlayer::Shared> sh, std::shared_ptr<platform::audio::AudioHost> host,
                     std::promise<StartReport> report) {
  pthread_setname_np(pthread_self(), sh->options.thread_name.substr(0, 15).c_str());
  const std::string& name = sh->options.name;
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  if (!dec || err != OPUS_OK) {
    if (dec) opus_decoder_destroy(dec);
    report.set_value("Failed to initialize Opus decoder: libopus decoder creation failed with code " +
                     std::to_string(err));
    return;
  }
  std::unique_ptr<OpusDecoder, decltype(&opus_decoder_destroy)> decoder(dec, opus_decoder_destroy);
  auto device = host->default_output_device();
  if (!device) {
    report.set_value("No PulseAudio output device is available");
    return;
  }
  auto configs = device->supported_output_configs();
  if (!configs.ok()) {
    report.set_value("Failed to enumerate PulseAudio formats: " + configs.error());
    return;
  }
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
  std::shared_ptr<PcmRing> pcm = sh->pcm;
  platform::audio::OutputCallbacks cb;
  const char* kind = "i16";
  if (chosen->format == SampleFormat::I16)
    cb.i16 = [pcm, channels](std::span<std::int16_t> o) { fill(*pcm, o, channels); };
  else if (chosen->format == SampleFormat::U16)
    cb.u16 = [pcm, channels](std::span<std::uint16_t> o) { fill(*pcm, o, channels); }, kind = "u16";
  else
    cb.f32 = [pcm, channels](std::span<float> o) { fill(*pcm, o, channels); }, kind = "f32";
  std::weak_ptr<OpusPlayer::Shared> weak = sh;
  cb.error = [weak, name](const std::string& text) {
    auto s = weak.lock();
    if (!s) return;
    media::log_to(s->options.log, logging::Level::Error, name + " PulseAudio stream failed: " + text);
    s->output_failed.store(true);
    s->request_stop();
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
  std::vector<std::uint8_t> packet;
  packet.reserve(OpusPlayer::kMaxPacket);
  for (;;) {
    {
      std::unique_lock l(sh->mu);
      sh->cv.wait(l, [&] { return sh->stopping || sh->count > 0; });
      if (sh->stopping) break;
      packet.swap(sh->packets[sh->head]);  // the emptied buffer takes the next packet
      sh->head = (sh->head + 1) % OpusPlayer::kQueueCapacity;
      --sh->count;
    }
    int n = opus_decode(decoder.get(), packet.data(), static_cast<opus_int32>(packet.size()), buf.data(), kMaxFrame, 0);
    if (n < 0) {
      // One bad packet is a gap, not the end of the stream.
      sh->undecodable.fetch_add(1);
      media::log_to(sh->options.log, logging::Level::Warn,
                    name + " Opus decode failed: libopus decode failed with code " + std::to_string(n));
      continue;
    }
    sh->played.fetch_add(1);
    std::size_t total = static_cast<std::size_t>(n) * 2;
    std::size_t take = std::min(total, kPcmCapacity);
    const std::int16_t* from = buf.data() + (total - take);
    std::lock_guard g(pcm->mu);
    std::size_t len = pcm->size;
    std::size_t over = len + take > kPcmCapacity ? len + take - kPcmCapacity : 0;
    pcm->drop(std::min((over + 1) & ~std::size_t{1}, len));
    pcm->push(from, take);
  }
  {
    std::lock_guard g(pcm->mu);
    pcm->head = pcm->size = 0;
  }
  sh->request_stop();
  stream->reset();  // the output stops before the decoder goes
}

}  // namespace

OpusPlayer::OpusPlayer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

base::Result<std::unique_ptr<OpusPlayer>> OpusPlayer::start(std::shared_ptr<platform::audio::AudioHost> host,
                                                            OpusPlayerOptions options) {
  auto sh = std::make_shared<Shared>();
  sh->options = std::move(options);
  for (auto& p : sh->packets) p.reserve(kMaxPacket);
  std::promise<StartReport> promise;
  auto report = promise.get_future();
  try {
    sh->thread = std::thread(playback_thread, sh, std::move(host), std::move(promise));
  } catch (const std::system_error& e) {
    return base::Err("Failed to start " + sh->options.name + " audio thread: " + e.what());
  }
  StartReport r;
  try {
    r = report.get();
  } catch (...) {
    r = sh->options.name + " audio thread exited during initialization";
  }
  if (r) {
    sh->request_stop();
    sh->thread.join();
    return base::Err(std::move(*r));
  }
  return std::unique_ptr<OpusPlayer>(new OpusPlayer(std::move(sh)));
}

OpusPlayer::~OpusPlayer() {
  shared_->request_stop();
  if (shared_->thread.joinable()) shared_->thread.join();
}

OpusPlayer::Submitted OpusPlayer::submit(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacket) return Submitted::invalid;
  Shared& sh = *shared_;
  if (sh.output_failed.load()) return Submitted::output_failed;
  bool discarded = false;
  {
    std::lock_guard g(sh.mu);
    if (sh.stopping) return Submitted::stopping;
    if (sh.count >= kQueueCapacity) {
      sh.head = (sh.head + 1) % kQueueCapacity;
      --sh.count;
      sh.dropped.fetch_add(1);
      discarded = true;
    }
    sh.packets[(sh.head + sh.count) % kQueueCapacity].assign(packet.begin(), packet.end());
    ++sh.count;
  }
  sh.cv.notify_one();
  return discarded ? Submitted::queued_dropping_oldest : Submitted::queued;
}

void OpusPlayer::request_stop() { shared_->request_stop(); }
std::uint64_t OpusPlayer::dropped() const { return shared_->dropped.load(); }
std::uint64_t OpusPlayer::undecodable() const { return shared_->undecodable.load(); }
std::uint64_t OpusPlayer::played() const { return shared_->played.load(); }

}  // namespace playback
