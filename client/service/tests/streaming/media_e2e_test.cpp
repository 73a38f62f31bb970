// The main peer's media end to end: a connection built with the streaming recipe and the two
// tracks of a viewer, fed by the track writers from broadcasts this test fills with libx264 and
// libopus output, answered by aiortc as the viewer. aiortc reports every RTP packet as it comes
// off SRTP, before its own parser throws away the extensions it does not know, and every
// picture it decodes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_core/audio_task.h"
#include "logging/setup.h"
#include "rtc/executor.h"
#include "rtc/peer_connection.h"
#include "runtime/runtime.h"
#include "viewer_media/media.h"
#include "viewer_media/playout_delay.h"
#include "viewer_media/track_writers.h"
#include "test_support/media.h"
#include "test_support/peer_process.h"
#include "test_support/rtc_peer.h"

namespace streaming {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kOpusPt = 111;
constexpr std::uint8_t kH264Pt = 125;

std::string viewer_script() {
  return std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/client/service/tests/streaming/peers/viewer_peer.py";
}

// One "rtp" line of the viewer.
struct SeenPacket {
  int pt = 0;
  std::uint32_t ts = 0;
  bool marker = false;
  std::map<int, std::string> ext;  // id -> hex value
  std::vector<int> nal;
};

std::vector<int> numbers(const std::string& list) {
  std::vector<int> out;
  std::istringstream in(list);
  for (std::string n; std::getline(in, n, ',');)
    if (!n.empty()) out.push_back(std::stoi(n));
  return out;
}

SeenPacket parse_packet(const std::string& line) {
  SeenPacket p;
  std::istringstream in(line);
  for (std::string field; in >> field;) {
    auto eq = field.find('=');
    std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "pt") p.pt = std::stoi(value);
    if (key == "ts") p.ts = static_cast<std::uint32_t>(std::stoul(value));
    if (key == "m") p.marker = value == "1";
    if (key == "nal") p.nal = numbers(value);
    if (key == "ext") {
      std::istringstream items(value);
      for (std::string item; std::getline(items, item, ',');) {
        auto colon = item.find(':');
        if (colon != std::string::npos) p.ext[std::stoi(item.substr(0, colon))] = item.substr(colon + 1);
      }
    }
  }
  return p;
}

// The media section of `kind` ("video", "audio") of an SDP text.
std::string section(const std::string& sdp, const std::string& kind) {
  auto start = sdp.find("m=" + kind + " ");
  if (start == std::string::npos) return "";
  auto end = sdp.find("\nm=", start);
  return sdp.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Encoding names and fmtp values compare without regard to case.
bool has_line(const std::string& sec, const std::string& line) {
  std::istringstream in(sec);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (lower(l) == lower(line)) return true;
  }
  return false;
}

// The id of the playout-delay "a=extmap" line of a section, if any.
std::optional<int> playout_delay_id(const std::string& sec) {
  std::istringstream in(sec);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.rfind("a=extmap:", 0) != 0) continue;
    auto sp = l.find(' ');
    if (sp == std::string::npos || l.substr(sp + 1) != rtc::kPlayoutDelayUri) continue;
    return std::stoi(l.substr(9, sp - 9));  // "a=extmap:3" or "a=extmap:3/sendrecv"
  }
  return std::nullopt;
}

// Steps between successive new timestamps in order of arrival (a resent packet repeats an old one).
std::vector<std::uint32_t> timestamp_steps(const std::vector<SeenPacket>& packets, int pt) {
  std::vector<std::uint32_t> seen, steps;
  for (const auto& p : packets) {
    if (p.pt != pt || std::find(seen.begin(), seen.end(), p.ts) != seen.end()) continue;
    if (!seen.empty()) steps.push_back(p.ts - seen.back());
    seen.push_back(p.ts);
  }
  return steps;
}

struct Report {
  std::string offer, answer;
  std::vector<SeenPacket> packets;
  std::vector<std::string> decoded;  // "kind=video key=1 pict=I", "kind=audio"
  int keyframe_requests = 0;
  std::vector<std::string> logs;       // the viewer's
  std::vector<std::string> host_logs;  // ours, short form
  bool finished = false;               // the viewer saw enough before the time limit
};

int count_prefix(const std::vector<std::string>& v, const std::string& prefix) {
  return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const auto& s) { return s.rfind(prefix, 0) == 0; }));
}

// One viewer session against aiortc in `mode` ("playout": aiortc accepts the playout-delay
// extension; "plain": its answer leaves it out). The video source starts in the middle of a
// group of pictures and sends its only IDR when the writer asks for a key frame, as the capture
// side does; audio runs at its 20 ms pace.
Report run_viewer(const std::string& mode) {
  Report report;
  logging::ScopedCapture capture{"info"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rtc::ThreadExecutor ex;

  auto api = main_peer_api(std::nullopt);
  EXPECT_TRUE(api.ok()) << api.error();
  if (!api.ok()) return report;
  auto pc_made = api->new_peer_connection(main_peer_configuration(std::nullopt, {}), ex.executor());
  EXPECT_TRUE(pc_made.ok()) << pc_made.error();
  if (!pc_made.ok()) return report;
  auto pc = *pc_made;

  auto video = std::make_shared<rtc::TrackLocalStaticSample>(video_codec_capability(gpu_pipeline::VideoCodec::H264),
                                                             "video", "screen");
  auto audio = std::make_shared<rtc::TrackLocalStaticSample>(OPUS_CAPABILITY, "audio", "system-audio");
  auto video_sender = pc->add_track(video);
  auto audio_sender = pc->add_track(audio);
  EXPECT_TRUE(video_sender.ok() && audio_sender.ok());
  if (!video_sender.ok() || !audio_sender.ok()) return report;

  Flag connected = make_flag();
  Flag media_failed = make_flag();
  Flag keyframe_request = make_flag();
  pc->on_connection_state_change([connected](rtc::PeerConnectionState s) {
    if (s == rtc::PeerConnectionState::Connected) connected->store(true);
    if (s == rtc::PeerConnectionState::Disconnected || s == rtc::PeerConnectionState::Failed ||
        s == rtc::PeerConnectionState::Closed)
      connected->store(false);
  });

  VideoFrames video_tx = runtime::broadcast::channel<VideoFrame>(kVideoFramesCapacity).first;
  AudioPackets audio_tx = runtime::broadcast::channel<AudioPacket>(host::kAudioBroadcastCapacity).first;
  std::vector<runtime::JoinHandle<void>> tasks;
  tasks.push_back(rt.spawn(run_rtcp_reader(*video_sender)));
  tasks.push_back(rt.spawn(run_rtcp_reader(*audio_sender)));
  tasks.push_back(rt.spawn(run_video_track_writer(video_tx.subscribe(), track_sink(video), {connected, media_failed},
                                                  keyframe_request, gpu_pipeline::VideoCodec::H264)));
  tasks.push_back(rt.spawn(run_audio_track_writer(audio_tx.subscribe(), track_sink(audio), {connected, media_failed})));

  // One IDR at the start of 90 pictures; the source never repeats it unasked.
  std::vector<VideoFrame> frames;
  for (auto& f : test_support::encode_video("libx264", 320, 240, 90, 90)) {
    auto e = std::make_shared<capture_receiver::EncodedFrame>();
    e->data.assign(f.data.begin(), f.data.end());
    e->is_keyframe = f.keyframe;
    frames.push_back(std::move(e));
  }
  std::vector<AudioPacket> packets;
  for (auto& p : test_support::encode_opus(50)) packets.push_back(std::make_shared<const std::vector<std::uint8_t>>(p));
  EXPECT_TRUE(frames.size() == 90 && frames[0]->is_keyframe);

  test_support::Waiter w;
  std::mutex m;
  std::string answer;
  {
    test_support::PeerProcess proc({"/usr/bin/python3", viewer_script(), mode},
                                   [&](const std::string& kind, const std::string& text) {
                                     {
                                       std::lock_guard lk(m);
                                       if (kind == "answer") answer = text;
                                       if (kind == "rtp") report.packets.push_back(parse_packet(text));
                                       if (kind == "decoded") report.decoded.push_back(text);
                                       if (kind == "log") report.logs.push_back(text);
                                     }
                                     // Not under `m`: the waiter checks its condition under its own lock, then takes
                                     // `m`.
                                     w.notify();
                                   });
    test_support::CandidateGate gate(*pc, [&](const rtc::IceCandidateInit& c) {
      proc.send("candidate", c.sdp_mid.value_or("0") + ":" + c.candidate);
    });
    auto started = test_support::offer_and_apply_answer(
        *pc, gate,
        [&](const std::string& sdp) {
          report.offer = sdp;
          proc.send("offer", sdp);
        },
        {w, m, answer}, 40s);
    EXPECT_TRUE(started.ok()) << started.error();

    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::thread video_source([&] {
      std::size_t next = 1;  // mid-GOP: nothing decodable until the IDR is asked for
      auto at = std::chrono::steady_clock::now();
      while (!stop) {
        // The capture side takes the request and answers with an IDR.
        if (keyframe_request->exchange(false)) {
          ++requests;
          next = 0;
        }
        (void)video_tx.send(frames[next]);
        next = next + 1 < frames.size() ? next + 1 : 1;
        at += VIDEO_SAMPLE_DURATION;
        std::this_thread::sleep_until(at);
      }
    });
    std::thread audio_source([&] {
      auto at = std::chrono::steady_clock::now();
      for (std::size_t i = 0; !stop; ++i) {
        (void)audio_tx.send(packets[i % packets.size()]);
        at += AUDIO_SAMPLE_DURATION;
        std::this_thread::sleep_until(at);
      }
    });
    if (started.ok()) {
      report.finished = w.wait(
          [&] {
            std::lock_guard lk(m);
            int pictures = count_prefix(report.decoded, "kind=video");
            int sounds = count_prefix(report.decoded, "kind=audio");
            auto audio_packets = std::count_if(report.packets.begin(), report.packets.end(),
                                               [](const SeenPacket& p) { return p.pt == kOpusPt; });
            return pictures >= 40 && sounds >= 20 && audio_packets >= 40;
          },
          30s);
    }
    stop = true;
    video_source.join();
    audio_source.join();
    report.keyframe_requests = requests;
    pc->close();
  }
  for (auto& t : tasks) t.abort();
  report.answer = answer;
  report.host_logs = capture.short_lines();
  return report;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

TEST(MainPeerMedia, RecipeKeepsTheDefaultRowsAndEndsWithThePlayoutDelayInterceptor) {
  auto setup = build_media_engine();
  ASSERT_TRUE(setup.ok()) << setup.error();
  struct Row {
    rtc::MediaKind kind;
    std::uint8_t pt;
    const char* mime;
    std::uint32_t clock;
    std::uint16_t channels;
    const char* fmtp;
  } rows[] = {
      {rtc::MediaKind::Audio, 111, "audio/opus", 48000, 2, "minptime=10;useinbandfec=1"},
      {rtc::MediaKind::Video, 125, "video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {rtc::MediaKind::Video, 126, "video/H265", 90000, 0, ""},
      {rtc::MediaKind::Video, 41, "video/AV1", 90000, 0, "profile-id=0"},
  };
  for (const auto& row : rows) {
    const auto& codecs = setup->media_engine.codecs(row.kind);
    auto c = std::find_if(codecs.begin(), codecs.end(), [&](const auto& c) { return c.payload_type == row.pt; });
    ASSERT_NE(c, codecs.end()) << int(row.pt);
    EXPECT_EQ(lower(c->capability.mime_type), lower(row.mime)) << int(row.pt);
    EXPECT_EQ(c->capability.clock_rate, row.clock) << int(row.pt);
    EXPECT_EQ(c->capability.channels, row.channels) << int(row.pt);
    EXPECT_EQ(c->capability.sdp_fmtp_line, row.fmtp) << int(row.pt);
  }
  // The program's one extension, then the one the stack's default interceptors register against
  // the engine (the transport-wide number their NACK responder reads feedback by), both video.
  const auto& exts = setup->media_engine.header_extensions();
  ASSERT_EQ(exts.size(), 2u);
  EXPECT_EQ(exts[0].uri, rtc::kPlayoutDelayUri);
  EXPECT_EQ(exts[0].kind, rtc::MediaKind::Video);
  EXPECT_FALSE(exts[0].direction);
  EXPECT_EQ(exts[1].uri, rtc::kTransportCcUri);
  EXPECT_EQ(exts[1].kind, rtc::MediaKind::Video);
  ASSERT_FALSE(setup->registry.factories().empty());
  EXPECT_TRUE(
      std::dynamic_pointer_cast<playout_delay::PlayoutDelayInterceptorFactory>(setup->registry.factories().back()));
}

// The offer of a main peer for each selected codec: the video track's row is the default set's,
// the audio row is Opus at 111 with the engine's fmtp, and only video offers the extension.
TEST(MainPeerMedia, EachCodecIsOfferedWithItsFixedRow) {
  struct Case {
    gpu_pipeline::VideoCodec codec;
    std::vector<std::string> lines;
    std::string absent;
  } cases[] = {
      {gpu_pipeline::VideoCodec::H264,
       {"a=rtpmap:125 H264/90000", "a=fmtp:125 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
        "a=rtcp-fb:125 nack", "a=rtcp-fb:125 nack pli"},
       ""},
      {gpu_pipeline::VideoCodec::H265, {"a=rtpmap:126 H265/90000", "a=rtcp-fb:126 nack pli"}, "a=fmtp:126"},
      {gpu_pipeline::VideoCodec::AV1, {"a=rtpmap:41 AV1/90000", "a=fmtp:41 profile-id=0", "a=rtcp-fb:41 nack pli"}, ""},
  };
  rtc::ThreadExecutor ex;
  for (const auto& c : cases) {
    const std::string what(gpu_pipeline::display_name(c.codec));
    auto api = main_peer_api(std::nullopt);
    ASSERT_TRUE(api.ok()) << api.error();
    auto pc = api->new_peer_connection(main_peer_configuration(std::nullopt, {}), ex.executor());
    ASSERT_TRUE(pc.ok()) << pc.error();
    ASSERT_TRUE((*pc)
                    ->add_track(std::make_shared<rtc::TrackLocalStaticSample>(video_codec_capability(c.codec), "video",
                                                                              "screen"))
                    .ok())
        << what;
    ASSERT_TRUE(
        (*pc)->add_track(std::make_shared<rtc::TrackLocalStaticSample>(OPUS_CAPABILITY, "audio", "system-audio")).ok());
    auto offer = test_support::create_offer(**pc);
    ASSERT_TRUE(offer.ok()) << what << ": " << offer.error();
    const std::string video = section(offer->sdp, "video"), audio = section(offer->sdp, "audio");
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(video, line)) << what << ": " << line << "\n" << video;
    if (!c.absent.empty()) EXPECT_EQ(video.find(c.absent), std::string::npos) << what << "\n" << video;
    EXPECT_TRUE(has_line(video, "a=msid:screen video")) << what;
    EXPECT_TRUE(has_line(audio, "a=rtpmap:111 opus/48000/2")) << what << "\n" << audio;
    EXPECT_TRUE(has_line(audio, "a=fmtp:111 minptime=10;useinbandfec=1")) << what << "\n" << audio;
    EXPECT_TRUE(has_line(audio, "a=msid:system-audio audio")) << what;
    EXPECT_TRUE(playout_delay_id(video)) << what << "\n" << video;
    EXPECT_FALSE(playout_delay_id(audio)) << what << "\n" << audio;
    (*pc)->close();
  }
}

TEST(MainPeerMedia, AiortcViewerGetsKeyFrameFirstSteadyClocksAndZeroPlayoutDelayOnVideoOnly) {
  Report r = run_viewer("playout");
  ASSERT_TRUE(r.finished) << "the viewer did not get enough media\n"
                          << joined(r.logs) << joined(r.host_logs) << r.answer;

  // The tracks' rows of the default set, unchanged (Opus keeps useinbandfec=1), and our two tracks.
  const std::string offer_video = section(r.offer, "video"), offer_audio = section(r.offer, "audio");
  for (const char* line :
       {"a=rtpmap:125 H264/90000", "a=fmtp:125 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
        "a=msid:screen video"})
    EXPECT_TRUE(has_line(offer_video, line)) << line << "\n" << offer_video;
  for (const char* line :
       {"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1", "a=msid:system-audio audio"})
    EXPECT_TRUE(has_line(offer_audio, line)) << line << "\n" << offer_audio;
  EXPECT_TRUE(playout_delay_id(offer_video)) << offer_video;
  EXPECT_FALSE(playout_delay_id(offer_audio)) << "registered for video only\n" << offer_audio;

  auto id = playout_delay_id(section(r.answer, "video"));
  ASSERT_TRUE(id) << "the viewer accepted the extension\n" << r.answer;
  EXPECT_EQ(id, playout_delay_id(offer_video));
  const auto& host_lines = r.host_logs;
  EXPECT_EQ(
      std::count(host_lines.begin(), host_lines.end(),
                 "INFO velmora_host::playout_delay: Playout-delay hint active (ext id " + std::to_string(*id) + ")"),
      1)
      << joined(host_lines);

  // The viewer's first picture is an IDR, and the source sent it because the writer asked.
  EXPECT_GE(r.keyframe_requests, 1);
  auto epoch = std::find_if(host_lines.begin(), host_lines.end(), [](const auto& l) {
    return l.rfind("INFO velmora_host::streaming: Video decoder epoch starts on H.264 keyframe (", 0) == 0;
  });
  ASSERT_NE(epoch, host_lines.end()) << joined(host_lines);
  // libx264's IDR access unit: parameter sets first, the IDR slice last.
  EXPECT_THAT(*epoch, ::testing::HasSubstr(" bytes, framing=annex-b, nal_types=[7, 8, "));
  EXPECT_THAT(*epoch, ::testing::EndsWith(", 5])"));
  auto first_picture =
      std::find_if(r.decoded.begin(), r.decoded.end(), [](const auto& d) { return d.rfind("kind=video", 0) == 0; });
  ASSERT_NE(first_picture, r.decoded.end());
  EXPECT_EQ(*first_picture, "kind=video key=1 pict=I");
  // On the wire too: the first access unit holds the SPS and the IDR slice.
  std::vector<int> first_unit;
  for (const auto& p : r.packets) {
    if (p.pt != kH264Pt) continue;
    first_unit.insert(first_unit.end(), p.nal.begin(), p.nal.end());
    if (p.marker) break;
  }
  EXPECT_THAT(first_unit, ::testing::IsSupersetOf({7, 5}));

  // 16,666 us at 90 kHz and 20 ms at 48 kHz, truncated, for every written sample.
  auto video_steps = timestamp_steps(r.packets, kH264Pt);
  auto audio_steps = timestamp_steps(r.packets, kOpusPt);
  EXPECT_GE(video_steps.size(), 30u);
  EXPECT_GE(audio_steps.size(), 30u);
  EXPECT_EQ(std::count(video_steps.begin(), video_steps.end(), 1499u), static_cast<long>(video_steps.size()));
  EXPECT_EQ(std::count(audio_steps.begin(), audio_steps.end(), 960u), static_cast<long>(audio_steps.size()));

  // Minimum and maximum delay 0 under the negotiated id on every video packet, on no audio one.
  int video_packets = 0, marked = 0, audio_packets = 0, audio_marked = 0;
  for (const auto& p : r.packets) {
    auto e = p.ext.find(*id);
    if (p.pt == kH264Pt) {
      ++video_packets;
      if (e != p.ext.end() && e->second == "000000") ++marked;
    } else if (p.pt == kOpusPt) {
      ++audio_packets;
      if (e != p.ext.end()) ++audio_marked;
    }
  }
  EXPECT_GT(video_packets, 40);
  EXPECT_EQ(marked, video_packets);
  EXPECT_GE(audio_packets, 40);
  EXPECT_EQ(audio_marked, 0);
}

TEST(MainPeerMedia, AViewerThatLeavesTheExtensionOutGetsVideoWithoutIt) {
  Report r = run_viewer("plain");
  ASSERT_TRUE(r.finished) << "the viewer did not get enough media\n"
                          << joined(r.logs) << joined(r.host_logs) << r.answer;
  auto offered = playout_delay_id(section(r.offer, "video"));
  ASSERT_TRUE(offered) << r.offer;
  EXPECT_FALSE(playout_delay_id(section(r.answer, "video"))) << r.answer;
  EXPECT_EQ(count_prefix(r.host_logs, "INFO velmora_host::playout_delay:"), 0) << joined(r.host_logs);
  int video_packets = 0;
  for (const auto& p : r.packets) {
    if (p.pt != kH264Pt) continue;
    ++video_packets;
    EXPECT_EQ(p.ext.count(*offered), 0u);
  }
  EXPECT_GT(video_packets, 40);
  auto first_picture =
      std::find_if(r.decoded.begin(), r.decoded.end(), [](const auto& d) { return d.rfind("kind=video", 0) == 0; });
  ASSERT_NE(first_picture, r.decoded.end());
  EXPECT_EQ(*first_picture, "kind=video key=1 pict=I");
}

}  // namespace
}  // namespace streaming
