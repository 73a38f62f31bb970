// The viewer's remote media against the host's own sending side over loopback: a main peer made
// with the streaming recipe sends libx264 pictures and libopus packets on its two tracks; our
// answering peer hands its tracks to playback::RemoteMedia, which decodes, shows and plays them on
// a private PulseAudio null sink.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <numbers>
#include <sstream>
#include <thread>

#include "playback/remote_media.h"
#include "rtc/executor.h"
#include "rtc/peer_connection.h"
#include "viewer_media/media.h"
#include "viewer_media/track_writers.h"
#include "test_support/media.h"
#include "test_support/pulse_server.h"
#include "test_support/rtc_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::PulseServer;

constexpr int kWidth = 640, kHeight = 360, kPictures = 45;

double luma_distance(const media::Picture& p, int i) {
  return test_support::pattern_distance(p.plane(0), p.stride(0), p.width(), p.height(), i);
}

// Amplitude (full scale 1.0) of `hz` in the loudest 20 ms window of the left channel.
double loudest_at(const std::vector<std::int16_t>& stereo, double hz) {
  constexpr std::size_t kWindow = 960;
  double best = 0;
  for (std::size_t start = 0; (start + kWindow) * 2 <= stereo.size(); start += kWindow) {
    double re = 0, im = 0;
    for (std::size_t n = 0; n < kWindow; ++n) {
      double w = 2 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0;
      double x = stereo[(start + n) * 2];
      re += x * std::cos(w);
      im += x * std::sin(w);
    }
    best = std::max(best, 2 * std::hypot(re, im) / kWindow / 32767.0);
  }
  return best;
}

// The offer without the audio track's msid: that track comes with no stream of its own.
std::string without_audio_msid(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find("msid:system-audio") != std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

// Streams of the daemon: "sink-inputs" (players), "source-outputs" (recorders).
std::size_t streams(const char* kind) {
  auto lines = PulseServer::run({PulseServer::kPactl, "list", "short", kind});
  return lines ? lines->size() : 99;
}

// A host main peer with a video track of `codec` and the audio track, answered by our peer whose
// tracks go to `remote`; `error` is empty once both sides are connected.
struct Call {
  explicit Call(gpu_pipeline::VideoCodec codec) { error = connect(codec); }
  ~Call() {
    std::promise<void> closed_host, closed_viewer;
    if (host) host->close([&] { closed_host.set_value(); });
    if (viewer) viewer->close([&] { closed_viewer.set_value(); });
    if (host) closed_host.get_future().wait_for(5s);
    if (viewer) closed_viewer.get_future().wait_for(5s);
  }

  std::string connect(gpu_pipeline::VideoCodec codec) {
    // The host: the main peer's recipe and its two tracks.
    auto host_api = streaming::main_peer_api(std::nullopt);
    if (!host_api.ok()) return host_api.error();
    auto h = host_api->new_peer_connection(streaming::main_peer_configuration(std::nullopt, {}), host_ex.executor());
    if (!h.ok()) return h.error();
    host = *h;
    video = std::make_shared<rtc::TrackLocalStaticSample>(streaming::video_codec_capability(codec), "video", "screen");
    audio = std::make_shared<rtc::TrackLocalStaticSample>(streaming::OPUS_CAPABILITY, "audio", "system-audio");
    if (!host->add_track(video).ok() || !host->add_track(audio).ok()) return "add_track failed";

    // The viewer: the stack's default codecs, its tracks handed to the remote media on its
    // executor, as the app's loop would.
    rtc::MediaEngine engine;
    if (!engine.register_default_codecs().ok()) return "no default codecs";
    rtc::InterceptorRegistry registry;
    if (!rtc::register_default_interceptors(engine, registry).ok()) return "no default interceptors";
    rtc::Api viewer_api(std::move(engine), std::move(registry));
    auto v = viewer_api.new_peer_connection({}, viewer_ex.executor());
    if (!v.ok()) return v.error();
    viewer = *v;
    viewer->on_track([this](std::shared_ptr<rtc::TrackRemote> track, std::shared_ptr<rtc::RtpReceiver>) {
      remote.add_track(*track);
    });
    host->on_connection_state_change(
        [this](rtc::PeerConnectionState s) { host_up = s == rtc::PeerConnectionState::Connected; });
    viewer->on_connection_state_change(
        [this](rtc::PeerConnectionState s) { viewer_up = s == rtc::PeerConnectionState::Connected; });

    std::weak_ptr<rtc::PeerConnection> to_viewer = viewer, to_host = host;
    auto trickle = [](std::weak_ptr<rtc::PeerConnection> to) {
      return [to](const rtc::IceCandidateInit& c) {
        if (auto pc = to.lock()) pc->add_ice_candidate(c, [](base::Status) {});
      };
    };
    host_gate = std::make_unique<test_support::CandidateGate>(*host, trickle(to_viewer));
    viewer_gate = std::make_unique<test_support::CandidateGate>(*viewer, trickle(to_host));
    auto offer = test_support::create_offer(*host);
    if (!offer.ok()) return offer.error();
    if (auto st = test_support::set_local(*host, *offer); !st.ok()) return st.error();
    if (auto st = test_support::set_remote(*viewer, {offer->type, without_audio_msid(offer->sdp)}); !st.ok())
      return st.error();
    host_gate->release();
    auto answer = test_support::create_answer(*viewer);
    if (!answer.ok()) return answer.error();
    if (auto st = test_support::set_local(*viewer, *answer); !st.ok()) return st.error();
    if (auto st = test_support::set_remote(*host, *answer); !st.ok()) return st.error();
    viewer_gate->release();
    if (!eventually([&] { return host_up && viewer_up; }, 20s)) return "no connection";
    return "";
  }

  // The pictures once, in order, at most 30 per second, each once the one before is shown: a
  // decoder starved on a loaded machine leaves units waiting, which the pipeline drops as stale
  // until a key frame, and this sender never sends another.
  void send(const std::vector<test_support::EncodedFrame>& pictures) {
    auto at = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_TRUE(
          video->write_sample({pictures[i].data, std::chrono::system_clock::now(), streaming::VIDEO_SAMPLE_DURATION})
              .ok());
      EXPECT_TRUE(eventually(
          [&] {
            playback::RemoteStream* screen = remote.stream("screen");
            return screen && screen->counters().pictures > i;
          },
          10s))
          << "picture " << i;
      at += 33ms;
      std::this_thread::sleep_until(at);
    }
  }

  // The last of `count` pictures sent has arrived as the latest picture, of the sender's size
  // and matching it; the track's statistics count every picture with its size.
  void expect_pictures(int count) {
    playback::RemoteStream* screen = remote.stream("screen");
    ASSERT_TRUE(screen);
    ASSERT_TRUE(eventually([&] { return screen->counters().pictures == static_cast<std::uint64_t>(count); }, 20s))
        << screen->counters().pictures << " of " << count << " pictures decoded, " << screen->counters().frames_received
        << " units taken, " << screen->counters().frames_dropped << " dropped, " << screen->counters().decode_errors
        << " decode errors";
    {
      auto latest = screen->pictures().latest();
      ASSERT_TRUE(latest);
      EXPECT_EQ(latest.counter(), static_cast<std::uint64_t>(count));
      EXPECT_EQ(latest->width(), kWidth);
      EXPECT_EQ(latest->height(), kHeight);
      EXPECT_NE(latest->format(), media::PixelFormat::Other);
      const double own = luma_distance(*latest, count - 1), earlier = luma_distance(*latest, count - 4);
      EXPECT_LT(own, 4.0);
      EXPECT_GT(earlier, 2 * own + 4);
    }
    auto report = test_support::stats(*viewer);
    bool found = false;
    for (const auto* s : report.of_type("inbound-rtp")) {
      if (s->get_string("kind") != "video") continue;
      found = true;
      EXPECT_EQ(s->get_int("framesDecoded"), count);
      EXPECT_EQ(s->get_int("frameWidth"), kWidth);
      EXPECT_EQ(s->get_int("frameHeight"), kHeight);
      const auto implementation = s->get_string("decoderImplementation").value_or("");
      if (std::filesystem::exists("/dev/dri")) {
        EXPECT_TRUE(implementation == "FFmpeg" || implementation == "VAAPI") << implementation;
      } else {
        EXPECT_EQ(implementation, "FFmpeg");
      }
    }
    EXPECT_TRUE(found);
  }

  rtc::ThreadExecutor host_ex, viewer_ex;
  std::shared_ptr<rtc::PeerConnection> host, viewer;
  std::shared_ptr<rtc::TrackLocalStaticSample> video, audio;
  std::unique_ptr<test_support::CandidateGate> host_gate, viewer_gate;
  std::atomic<bool> host_up{false}, viewer_up{false};
  playback::RemoteMedia remote{"host-1", {.acceleration = media::Acceleration::Auto}};
  std::string error;
};

TEST(RemoteMedia, HostTracksAreDecodedShownReportedAndPlayed) {
  if (!PulseServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
  PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << "PulseAudio did not come up";
  Call call(gpu_pipeline::VideoCodec::H264);
  ASSERT_EQ(call.error, "");

  // Pictures of the moving pattern once, in order; the tone at its 20 ms pace meanwhile.
  const auto pictures = test_support::encode_video("libx264", kWidth, kHeight, kPictures, kPictures);
  const auto packets = test_support::encode_opus(50);
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kPictures));
  PulseServer::Recording heard(pulse, "heard");
  ASSERT_TRUE(eventually([] { return streams("source-outputs") == 1; }, 10s));
  std::atomic<bool> stop{false};
  std::atomic<int> sent_audio{0};
  std::thread audio_source([&] {
    auto at = std::chrono::steady_clock::now();
    for (std::size_t i = 0; !stop; ++i) {
      EXPECT_TRUE(call.audio->write_sample({packets[i % packets.size()], std::chrono::system_clock::now(), 20ms}).ok());
      ++sent_audio;
      at += streaming::AUDIO_SAMPLE_DURATION;
      std::this_thread::sleep_until(at);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join_audio{stop, audio_source};
  call.send(pictures);

  // Streams by msid: the video's own, the audio's named after the host.
  auto ids = call.remote.stream_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"remote-host-1", "screen"}));
  call.expect_pictures(kPictures);
  if (!std::filesystem::exists("/dev/dri")) {
    // FFmpeg's own pictures, as decoded (VAAPI's would be read back as NV12).
    EXPECT_EQ(call.remote.stream("screen")->pictures().latest()->format(), media::PixelFormat::I420);
  }
  playback::RemoteStream* sound = call.remote.stream("remote-host-1");
  ASSERT_TRUE(sound);

  // The tone plays while the audio is enabled.
  ASSERT_TRUE(eventually([&] { return sound->counters().audio_packets >= 50 && heard.frames() >= 48000; }, 20s));
  const auto tone = heard.stop();
  EXPECT_GT(tone.size(), 48000u);
  EXPECT_GT(loudest_at(tone, 440), 0.1);
  EXPECT_LT(loudest_at(tone, 1000), 0.02);

  // Disabled: the player's stream is gone and the sink hears nothing while the host sends.
  sound->set_audio_enabled(false);
  EXPECT_TRUE(eventually([] { return streams("sink-inputs") == 0; }, 10s));
  const auto packets_then = sound->counters().audio_packets;
  PulseServer::Recording quiet(pulse, "quiet");
  ASSERT_TRUE(eventually([] { return streams("source-outputs") == 1; }, 10s));
  const int sent_then = sent_audio;
  ASSERT_TRUE(eventually([&] { return sent_audio >= sent_then + 25 && quiet.frames() >= 24000; }, 20s));
  const auto silence = quiet.stop();
  EXPECT_GE(silence.size(), 48000u);
  EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](std::int16_t s) { return s == 0; }));
  EXPECT_EQ(sound->counters().audio_packets, packets_then);

  // Enabled again: it plays again.
  sound->set_audio_enabled(true);
  EXPECT_TRUE(eventually([&] { return sound->counters().audio_packets >= packets_then + 10; }, 20s));
  EXPECT_EQ(streams("sink-inputs"), 1u);
}

// The other codecs the host sends decode the same way (video only).
TEST(RemoteMedia, HevcAndAv1PicturesMatchTheSentOnes) {
  struct Case {
    gpu_pipeline::VideoCodec codec;
    const char* encoder;
  } cases[] = {{gpu_pipeline::VideoCodec::H265, "libx265"}, {gpu_pipeline::VideoCodec::AV1, "libsvtav1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    Call call(c.codec);
    ASSERT_EQ(call.error, "");
    constexpr int kCount = 20;
    call.send(test_support::encode_video(c.encoder, kWidth, kHeight, kCount, kCount));
    call.expect_pictures(kCount);
  }
}

}  // namespace
