// Headless Chromium as the remote peer: it answers our offer of H.264, AV1 and Opus with two
// data channels; its own statistics tell what it decoded.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "mark_interceptor.h"
#include "rtc/peer_connection.h"
#include "test_support/child_process.h"
#include "test_support/media.h"
#include "test_support/peer_process.h"
#include "test_support/temp_dir.h"
#include "test_util.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string peers_dir() { return std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/client/common/rtc/tests/peers"; }

// The browser in a process group of its own, with a fresh profile; gone with the object.
class Browser {
 public:
  explicit Browser(const std::string& url)
      : chromium_({"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                   "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile_.path.string(), url},
                  {.pipe_stdin = false, .pipe_stdout = false, .quiet_stdout = true, .own_group = true}) {}
  bool started() const { return chromium_.started(); }

 private:
  test_support::TempDir profile_{"velmora-rtc-chromium"};
  test_support::ChildProcess chromium_;
};

std::map<std::string, long> parse_stats(const std::string& text) {
  std::map<std::string, long> out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) {
    auto eq = tok.find('=');
    if (eq != std::string::npos) out[tok.substr(0, eq)] = std::atol(tok.c_str() + eq + 1);
  }
  return out;
}

TEST(Chromium, DecodesH264Av1AndOpusAndCarriesBothChannels) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  test::Waiter w;
  std::mutex m;
  std::string port, answer;
  std::map<std::string, long> stats;
  std::vector<std::string> logs;
  std::vector<IceCandidateInit> remote_candidates;
  bool ready = false;
  test_support::PeerProcess bridge(
      {"/usr/bin/python3", peers_dir() + "/browser_bridge.py"}, [&](const std::string& kind, const std::string& text) {
        std::lock_guard lk(m);
        if (kind == "port") port = text;
        if (kind == "ready") ready = true;
        if (kind == "answer") answer = text;
        if (kind == "stats") stats = parse_stats(text);
        if (kind == "log" || kind == "channel") logs.push_back(kind + " " + text);
        if (kind == "candidate") {
          std::istringstream in(text);
          std::string mid, index, cand;
          std::getline(in, mid);
          std::getline(in, index);
          std::getline(in, cand);
          remote_candidates.push_back({cand, mid, static_cast<std::uint16_t>(std::atoi(index.c_str())), {}});
        }
        w.notify();
      });
  ASSERT_TRUE(w.wait(
      [&] {
        std::lock_guard lk(m);
        return !port.empty();
      },
      30s));
  Browser browser("http://127.0.0.1:" + port + "/");
  ASSERT_TRUE(browser.started());
  ASSERT_TRUE(w.wait(
      [&] {
        std::lock_guard lk(m);
        return ready;
      },
      60s))
      << "the page did not load";

  MediaEngine engine;
  ASSERT_TRUE(engine.register_default_codecs().ok());
  ASSERT_TRUE(engine.register_header_extension({kPlayoutDelayUri, MediaKind::Video, std::nullopt}).ok());
  InterceptorRegistry registry;
  ASSERT_TRUE(register_default_interceptors(engine, registry).ok());
  registry.add(std::make_shared<test::MarkFactory>());
  ThreadExecutor ex;
  auto pc = Api(std::move(engine), std::move(registry)).new_peer_connection({}, ex.executor()).value();

  const std::vector<RtcpFeedback> fb = {{"nack", ""}, {"nack", "pli"}};
  auto h264 = std::make_shared<TrackLocalStaticSample>(
      RtpCodecCapability{kMimeTypeH264, 90000, 0,
                         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", fb},
      "video", "screen");
  auto av1 = std::make_shared<TrackLocalStaticSample>(RtpCodecCapability{kMimeTypeAV1, 90000, 0, "profile-id=0", fb},
                                                      "video-av1", "screen");
  auto opus = std::make_shared<TrackLocalStaticSample>(
      RtpCodecCapability{kMimeTypeOpus, 48000, 2, "minptime=10;useinbandfec=0", {}}, "audio", "system-audio");
  for (auto& t : {h264, av1, opus}) ASSERT_TRUE(pc->add_track(t).ok());
  std::vector<std::string> received;
  test_support::InputChannels channels(*pc, w, [&](const std::string& label, const DataChannelMessage& msg) {
    std::lock_guard lk(m);
    received.push_back(
        label + ":" +
        (msg.is_string ? std::string(msg.text()) : "bin:" + test_support::hex_encode(std::string(msg.text()))));
  });
  auto& reliable = channels.reliable;
  auto& realtime = channels.realtime;
  auto& opened = channels.opened;

  // The bridge takes a candidate as "<mid>\n<m-line index>\n<candidate text>".
  test_support::CandidateGate gate(*pc, [&](const IceCandidateInit& c) {
    bridge.send("candidate",
                c.sdp_mid.value_or("0") + "\n" + std::to_string(c.sdp_mline_index.value_or(0)) + "\n" + c.candidate);
  });
  std::atomic<bool> connected{false};
  pc->on_connection_state_change([&](PeerConnectionState s) {
    if (s == PeerConnectionState::Connected) connected = true;
    w.notify();
  });

  auto started = test_support::offer_and_apply_answer(
      *pc, gate, [&](const std::string& sdp) { bridge.send("offer", sdp); }, {w, m, answer}, 40s);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string answer_sdp = *started;

  // Candidates that arrive from now on are added as they come.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    std::size_t done = 0;
    while (!stop) {
      std::vector<IceCandidateInit> todo;
      {
        std::lock_guard lk(m);
        todo.assign(remote_candidates.begin() + static_cast<long>(done), remote_candidates.end());
        done = remote_candidates.size();
      }
      for (auto& c : todo) pc->add_ice_candidate(c, [](base::Status s) { EXPECT_TRUE(s.ok()) << s.error(); });
      std::this_thread::sleep_for(20ms);
    }
  });

  // The extension is negotiated on both video sections and on no audio section.
  {
    auto sections = std::vector<std::string>();
    std::size_t pos = 0;
    while ((pos = answer_sdp.find("m=", pos)) != std::string::npos) {
      auto next = answer_sdp.find("\nm=", pos + 1);
      sections.push_back(answer_sdp.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
      pos = next == std::string::npos ? answer_sdp.size() : next + 1;
    }
    int video = 0;
    for (const auto& s : sections) {
      bool has = s.find(kPlayoutDelayUri) != std::string::npos;
      if (s.rfind("m=video", 0) == 0) {
        ++video;
        EXPECT_TRUE(has) << s;
      } else {
        EXPECT_FALSE(has) << s;
      }
    }
    EXPECT_EQ(video, 2);
  }

  auto h264_frames = test_support::encode_video("libx264", 320, 240, 60, 30);
  auto av1_frames = test_support::encode_video("libsvtav1", 320, 240, 60, 30);
  auto opus_packets = test_support::encode_opus(50);
  std::thread writer([&] {
    auto start = std::chrono::steady_clock::now();
    int v = 0, a = 0;
    while (!stop) {
      auto now = std::chrono::steady_clock::now() - start;
      while (!stop && std::chrono::milliseconds(v * 1000 / 30) <= now) {
        EXPECT_TRUE(
            h264->write_sample({h264_frames[v % h264_frames.size()].data, std::chrono::system_clock::now(), 33ms})
                .ok());
        EXPECT_TRUE(
            av1->write_sample({av1_frames[v % av1_frames.size()].data, std::chrono::system_clock::now(), 33ms}).ok());
        ++v;
      }
      while (!stop && std::chrono::milliseconds(a * 20) <= now) {
        EXPECT_TRUE(
            opus->write_sample({opus_packets[a % opus_packets.size()], std::chrono::system_clock::now(), 20ms}).ok());
        ++a;
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  ASSERT_TRUE(w.wait([&] { return opened == 2; }, 20s)) << "channels did not open";
  ASSERT_TRUE(reliable->send_text("ping").ok());
  const std::uint8_t bin[] = {1, 2, 3};
  ASSERT_TRUE(reliable->send_binary(bin).ok());
  ASSERT_TRUE(realtime->send_text("move").ok());
  ASSERT_TRUE(realtime->send_binary(bin).ok());

  bool ok = w.wait(
      [&] {
        std::lock_guard lk(m);
        return stats["video/H264"] >= 30 && stats["video/AV1"] >= 30 && stats["audio"] > 5000 && received.size() >= 6;
      },
      40s);
  stop = true;
  writer.join();
  trickle.join();
  std::lock_guard lk(m);
  std::string all_logs;
  for (auto& l : logs) all_logs += l + "\n";
  EXPECT_TRUE(ok) << "H264 " << stats["video/H264"] << " AV1 " << stats["video/AV1"] << " audio " << stats["audio"]
                  << " messages " << received.size() << "\n"
                  << all_logs;
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received,
            (std::vector<std::string>{"input-realtime:bin:030201", "input-realtime:echo move",
                                      "input-realtime:hello from input-realtime", "input-reliable:bin:030201",
                                      "input-reliable:echo ping", "input-reliable:hello from input-reliable"}));
  EXPECT_NE(all_logs.find("channel input-realtime ordered=false maxRetransmits=0"), std::string::npos) << all_logs;
  EXPECT_NE(all_logs.find("channel input-reliable ordered=true maxRetransmits=null"), std::string::npos) << all_logs;
  EXPECT_NE(all_logs.find("track video screen video"), std::string::npos) << all_logs;
  EXPECT_NE(all_logs.find("track audio system-audio audio"), std::string::npos) << all_logs;
  pc->close();
}

}  // namespace
}  // namespace rtc
