// The viewer's remote media against the host's own sending side over loopback: a main peer made
// with the streaming recipe sends libx264 pictures and libopus packets on its two tracks; our
// answering peer hands its tracks to media::RemoteMedia, which decodes, shows and plays them on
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

#include "media/remote_media.h"
#include "rtc/executor.h"
#include "rtc/peer_connection.h"
#include "streaming/media.h"
#include "streaming/track_writers.h"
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

TEST(RemoteMedia, HostTracksAreDecodedShownReportedAndPlayed) {
  if (!PulseServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
  PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << "PulseAudio did not come up";

  // The host: the main peer's recipe and its two tracks.
  rtc::ThreadExecutor host_ex, viewer_ex;
  auto host_api = streaming::main_peer_api(std::nullopt);
  ASSERT_TRUE(host_api.ok()) << host_api.error();
  auto host = host_api->new_peer_connection(streaming::main_peer_configuration(std::nullopt, {}), host_ex.executor());
  ASSERT_TRUE(host.ok()) << host.error();
  auto video = std::make_shared<rtc::TrackLocalStaticSample>(
      streaming::video_codec_capability(gpu_pipeline::VideoCodec::H264), "video", "screen");
  auto audio = std::make_shared<rtc::TrackLocalStaticSample>(streaming::OPUS_CAPABILITY, "audio", "system-audio");
  ASSERT_TRUE((*host)->add_track(video).ok());
  ASSERT_TRUE((*host)->add_track(audio).ok());

  // The viewer: the stack's default codecs, its tracks handed to the remote media.
  rtc::MediaEngine engine;
  ASSERT_TRUE(engine.register_default_codecs().ok());
  rtc::InterceptorRegistry registry;
  ASSERT_TRUE(rtc::register_default_interceptors(engine, registry).ok());
  rtc::Api viewer_api(std::move(engine), std::move(registry));
  auto viewer = viewer_api.new_peer_connection({}, viewer_ex.executor());
  ASSERT_TRUE(viewer.ok()) << viewer.error();
  media::RemoteMedia remote("host-1", {.acceleration = media::Acceleration::Auto});
  (*viewer)->on_track([&](std::shared_ptr<rtc::TrackRemote> track, std::shared_ptr<rtc::RtpReceiver>) {
    remote.add_track(*track);  // on the viewer's executor, as the app's loop would
  });
  std::atomic<bool> host_up{false}, viewer_up{false};
  (*host)->on_connection_state_change([&](rtc::PeerConnectionState s) { host_up = s == rtc::PeerConnectionState::Connected; });
  (*viewer)->on_connection_state_change([&](rtc::PeerConnectionState s) { viewer_up = s == rtc::PeerConnectionState::Connected; });

  {
    std::weak_ptr<rtc::PeerConnection> to_viewer = *viewer, to_host = *host;
    auto trickle = [](std::weak_ptr<rtc::PeerConnection> to) {
      return [to](const rtc::IceCandidateInit& c) {
        if (auto pc = to.lock()) pc->add_ice_candidate(c, [](base::Status) {});
      };
    };
    test_support::CandidateGate host_gate(**host, trickle(to_viewer)), viewer_gate(**viewer, trickle(to_host));
    auto offer = test_support::create_offer(**host);
    ASSERT_TRUE(offer.ok()) << offer.error();
    ASSERT_TRUE(test_support::set_local(**host, *offer).ok());
    ASSERT_TRUE(test_support::set_remote(**viewer, rtc::SessionDescription{offer->type, without_audio_msid(offer->sdp)}).ok());
    host_gate.release();
    auto answer = test_support::create_answer(**viewer);
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(test_support::set_local(**viewer, *answer).ok());
    ASSERT_TRUE(test_support::set_remote(**host, *answer).ok());
    viewer_gate.release();
    ASSERT_TRUE(eventually([&] { return host_up && viewer_up; }, 20s)) << "no connection";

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
        EXPECT_TRUE(audio->write_sample({packets[i % packets.size()], std::chrono::system_clock::now(), 20ms}).ok());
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
    auto at = std::chrono::steady_clock::now();
    for (const auto& p : pictures) {
      EXPECT_TRUE(video->write_sample({p.data, std::chrono::system_clock::now(), streaming::VIDEO_SAMPLE_DURATION}).ok());
      at += 33ms;
      std::this_thread::sleep_until(at);
    }

    // Streams by msid: the video's own, the audio's named after the host.
    auto ids = remote.stream_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"remote-host-1", "screen"}));
    media::RemoteStream* screen = remote.stream("screen");
    media::RemoteStream* sound = remote.stream("remote-host-1");
    ASSERT_TRUE(screen && sound);
    ASSERT_TRUE(eventually([&] { return screen->counters().pictures == kPictures; }, 20s))
        << screen->counters().pictures << " of " << kPictures << " pictures decoded";
    {
      auto latest = screen->pictures().latest();
      ASSERT_TRUE(latest);
      EXPECT_EQ(latest.counter(), static_cast<std::uint64_t>(kPictures));
      EXPECT_EQ(latest->width(), kWidth);
      EXPECT_EQ(latest->height(), kHeight);
      EXPECT_EQ(latest->format(), media::PixelFormat::I420);
      const double own = luma_distance(*latest, kPictures - 1), earlier = luma_distance(*latest, kPictures - 4);
      EXPECT_LT(own, 4.0);
      EXPECT_GT(earlier, 2 * own + 4);
    }
    auto report = test_support::stats(**viewer);
    bool found = false;
    for (const auto* s : report.of_type("inbound-rtp")) {
      if (s->get_string("kind") != "video") continue;
      found = true;
      EXPECT_EQ(s->get_int("framesDecoded"), kPictures);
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
  std::promise<void> closed_host, closed_viewer;
  (*host)->close([&] { closed_host.set_value(); });
  (*viewer)->close([&] { closed_viewer.set_value(); });
  closed_host.get_future().wait_for(5s);
  closed_viewer.get_future().wait_for(5s);
}

}  // namespace
