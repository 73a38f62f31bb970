// Two of our own peer connections talking to each other over loopback ICE.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "mark_interceptor.h"
#include "rtc/nack.h"
#include "rtc/peer_connection.h"
#include "rtc/rtcp.h"
#include "test_util.h"
#include "test_support/eventually.h"
#include "test_support/media.h"
#include "test_support/rtcp.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using test::Waiter;

Api make_api(bool with_extension, bool marks = false) {
  MediaEngine m;
  EXPECT_TRUE(m.register_default_codecs().ok());
  InterceptorRegistry reg;
  EXPECT_TRUE(register_default_interceptors(m, reg).ok());
  if (with_extension) {
    EXPECT_TRUE(m.register_header_extension({kPlayoutDelayUri, MediaKind::Video, std::nullopt}).ok());
  }
  if (marks) reg.add(std::make_shared<test::MarkFactory>());
  return Api(std::move(m), std::move(reg));
}

struct Pair {
  ThreadExecutor ex_a, ex_b;
  std::shared_ptr<PeerConnection> a, b;
  Waiter w;
  std::atomic<bool> a_connected{false}, b_connected{false};

  explicit Pair(const Api& api_a, const Api& api_b) {
    a = api_a.new_peer_connection({}, ex_a.executor()).value();
    b = api_b.new_peer_connection({}, ex_b.executor()).value();
    wire(a, b);
    wire(b, a);
    a->on_connection_state_change([this](PeerConnectionState s) {
      if (s == PeerConnectionState::Connected) a_connected = true;
      w.notify();
    });
    b->on_connection_state_change([this](PeerConnectionState s) {
      if (s == PeerConnectionState::Connected) b_connected = true;
      w.notify();
    });
  }
  // Candidates wait until the other side has a remote description, as signaling code does.
  struct Trickle {
    std::mutex m;
    bool ready = false;
    std::vector<IceCandidateInit> pending;
  };
  Trickle to_a, to_b;
  void wire(std::shared_ptr<PeerConnection> from, std::shared_ptr<PeerConnection> to) {
    std::weak_ptr<PeerConnection> weak = to;
    Trickle* t = from == a ? &to_b : &to_a;
    from->on_ice_candidate([weak, t](std::optional<IceCandidateInit> c) {
      auto pc = weak.lock();
      if (!pc || !c) return;
      std::lock_guard lk(t->m);
      if (!t->ready) {
        t->pending.push_back(*c);
        return;
      }
      pc->add_ice_candidate(*c, [](base::Status s) { EXPECT_TRUE(s.ok()) << s.error(); });
    });
  }
  static void flush(PeerConnection& pc, Trickle& t) {
    std::lock_guard lk(t.m);
    t.ready = true;
    for (auto& c : t.pending) pc.add_ice_candidate(c, [](base::Status s) { EXPECT_TRUE(s.ok()) << s.error(); });
    t.pending.clear();
  }
  void negotiate() {
    auto offer = test::create_offer(*a);
    ASSERT_TRUE(offer.ok()) << offer.error();
    ASSERT_TRUE(test::set_local(*a, *offer).ok());
    ASSERT_TRUE(test::set_remote(*b, *offer).ok());
    flush(*b, to_b);
    auto answer = test::create_answer(*b);
    ASSERT_TRUE(answer.ok()) << answer.error();
    if (std::getenv("RTC_DUMP_SDP"))
      std::fprintf(stderr, "OFFER\n%s\nANSWER\n%s\n", offer->sdp.c_str(), answer->sdp.c_str());
    ASSERT_TRUE(test::set_local(*b, *answer).ok());
    auto st = test::set_remote(*a, *answer);
    ASSERT_TRUE(st.ok()) << st.error();
    flush(*a, to_a);
  }
  ~Pair() {
    std::promise<void> da, db;
    a->close([&] { da.set_value(); });
    b->close([&] { db.set_value(); });
    da.get_future().wait_for(5s);
    db.get_future().wait_for(5s);
  }
};

TEST(Loopback, DataChannelsCarryTextAndBinaryBothWays) {
  Api api = make_api(false);
  Pair p(api, api);
  auto reliable = p.a->create_data_channel("input-reliable").value();
  DataChannelInit unordered;
  unordered.ordered = false;
  unordered.max_retransmits = 0;
  auto realtime = p.a->create_data_channel("input-realtime", unordered).value();

  std::mutex m;
  std::vector<std::string> at_b, at_a;
  std::map<std::string, std::shared_ptr<DataChannel>> b_channels;
  p.b->on_data_channel([&](std::shared_ptr<DataChannel> ch) {
    std::string label = ch->label();
    {
      std::lock_guard lk(m);
      b_channels[label] = ch;
    }
    std::weak_ptr<DataChannel> weak = ch;
    ch->on_message([&, label, weak](DataChannelMessage msg) {
      {
        std::lock_guard lk(m);
        at_b.push_back(label + (msg.is_string ? ":t:" : ":b:") + std::string(msg.text()));
      }
      if (auto c = weak.lock()) {
        if (msg.is_string) {
          EXPECT_TRUE(c->send_text("echo " + std::string(msg.text())).ok());
        } else {
          EXPECT_TRUE(c->send_binary(msg.data).ok());
        }
      }
      p.w.notify();
    });
  });
  std::atomic<int> opened{0};
  for (auto ch : {reliable, realtime}) {
    std::string label = ch->label();
    ch->on_open([&] {
      ++opened;
      p.w.notify();
    });
    ch->on_message([&, label](DataChannelMessage msg) {
      {
        std::lock_guard lk(m);
        at_a.push_back(label + (msg.is_string ? ":t:" : ":b:") + std::string(msg.text()));
      }
      // Not under `m`: the waiting side holds the waiter's lock while it takes `m`.
      p.w.notify();
    });
  }
  p.negotiate();
  ASSERT_TRUE(p.w.wait([&] { return opened == 2; })) << "channels did not open";
  EXPECT_EQ(reliable->ready_state(), DataChannelState::Open);
  EXPECT_TRUE(reliable->ordered());
  EXPECT_FALSE(realtime->ordered());
  EXPECT_EQ(realtime->max_retransmits(), std::optional<std::uint16_t>(0));
  ASSERT_TRUE(reliable->send_text("hello").ok());
  const std::uint8_t bin[] = {'b', 0, 'x'};
  ASSERT_TRUE(reliable->send_binary(bin).ok());
  ASSERT_TRUE(realtime->send_text("move").ok());
  ASSERT_TRUE(p.w.wait([&] {
    std::lock_guard lk(m);
    return at_a.size() >= 3;
  }));
  std::lock_guard lk(m);
  std::multiset<std::string> got_b(at_b.begin(), at_b.end()), got_a(at_a.begin(), at_a.end());
  EXPECT_EQ(got_b, (std::multiset<std::string>{"input-reliable:t:hello", std::string("input-reliable:b:b\0x", 20),
                                               "input-realtime:t:move"}));
  EXPECT_EQ(got_a, (std::multiset<std::string>{"input-reliable:t:echo hello", std::string("input-reliable:b:b\0x", 20),
                                               "input-realtime:t:echo move"}));
  // In order on the reliable channel.
  EXPECT_EQ(at_b.size(), 3u);
  EXPECT_TRUE(b_channels.count("input-reliable") && b_channels["input-reliable"]->ordered());
  EXPECT_TRUE(p.a_connected && p.b_connected);
}

// The peer sends the moment a channel opens, many times over: on the channels we made (their
// announced side greets at once) and on announced channels whose handler is set only later. No
// message may be lost below the handlers, and each channel keeps its order.
TEST(Loopback, MessagesSentAsAChannelOpensAllArrive) {
  Api api = make_api(false);
  Pair p(api, api);
  constexpr int kChannels = 24;
  std::mutex m;
  std::map<std::string, std::vector<std::string>> at_a, at_b;
  std::map<std::string, std::shared_ptr<DataChannel>> announced;
  std::vector<std::shared_ptr<DataChannel>> ours;
  std::atomic<int> opened{0};
  for (int i = 0; i < kChannels; ++i) {
    auto ch = p.a->create_data_channel("greet-" + std::to_string(i)).value();
    std::string label = ch->label();
    ch->on_open([&, weak = std::weak_ptr<DataChannel>(ch)] {
      // A's first words on each channel, for B's handler that is not set yet.
      if (auto c = weak.lock()) {
        EXPECT_TRUE(c->send_text("first").ok());
        EXPECT_TRUE(c->send_text("second").ok());
      }
      ++opened;
      p.w.notify();
    });
    ch->on_message([&, label](DataChannelMessage msg) {
      {
        std::lock_guard lk(m);
        at_a[label].emplace_back(msg.text());
      }
      p.w.notify();
    });
    ours.push_back(ch);
  }
  // B greets on each announced channel as soon as it is open, and takes its messages only later.
  p.b->on_data_channel([&](std::shared_ptr<DataChannel> ch) {
    std::weak_ptr<DataChannel> weak = ch;
    auto greet = [weak, label = ch->label()] {
      if (auto c = weak.lock()) {
        EXPECT_TRUE(c->send_text("hello from " + label).ok()) << label;
      }
    };
    ch->on_open(greet);
    {
      std::lock_guard lk(m);
      announced[ch->label()] = ch;
    }
    p.w.notify();
  });
  p.negotiate();
  ASSERT_TRUE(p.w.wait(
      [&] {
        std::lock_guard lk(m);
        return opened == kChannels && announced.size() == kChannels && at_a.size() == kChannels;
      },
      20s))
      << "opened " << opened << " announced " << announced.size() << " greeted " << at_a.size();
  for (auto& [label, ch] : announced) {
    ch->on_message([&, label = label](DataChannelMessage msg) {
      {
        std::lock_guard lk(m);
        at_b[label].emplace_back(msg.text());
      }
      p.w.notify();
    });
  }
  ASSERT_TRUE(p.w.wait(
      [&] {
        std::lock_guard lk(m);
        if (at_b.size() != kChannels) return false;
        for (auto& [label, got] : at_b)
          if (got.size() < 2) return false;
        return true;
      },
      20s));
  std::lock_guard lk(m);
  for (auto& [label, got] : at_a) EXPECT_EQ(got, std::vector<std::string>{"hello from " + label});
  for (auto& [label, got] : at_b) EXPECT_EQ(got, (std::vector<std::string>{"first", "second"})) << label;
}

TEST(Loopback, NegotiatedChannelsBufferedAmountAndClose) {
  Api api = make_api(false);
  Pair p(api, api);
  DataChannelInit pre;
  pre.negotiated = true;
  pre.id = 5;
  auto a_ch = p.a->create_data_channel("file-bulk", pre).value();
  auto b_ch = p.b->create_data_channel("file-bulk", pre).value();
  DataChannelInit no_id;
  no_id.negotiated = true;
  EXPECT_FALSE(p.a->create_data_channel("x", no_id).ok()) << "a negotiated channel needs an id";
  std::atomic<bool> announced{false};
  p.b->on_data_channel([&](std::shared_ptr<DataChannel>) { announced = true; });
  std::atomic<int> opened{0}, low{0}, closed_a{0}, closed_b{0};
  std::atomic<std::size_t> received{0};
  a_ch->on_open([&] {
    ++opened;
    p.w.notify();
  });
  b_ch->on_open([&] {
    ++opened;
    p.w.notify();
  });
  b_ch->on_message([&](DataChannelMessage m) {
    received += m.data.size();
    p.w.notify();
  });
  a_ch->on_buffered_amount_low([&] {
    ++low;
    p.w.notify();
  });
  a_ch->on_close([&] {
    ++closed_a;
    p.w.notify();
  });
  b_ch->on_close([&] {
    ++closed_b;
    p.w.notify();
  });
  EXPECT_FALSE(a_ch->send_text("early").ok()) << "not open yet";
  p.negotiate();
  ASSERT_TRUE(p.w.wait([&] { return opened == 2; }));
  EXPECT_TRUE(a_ch->negotiated());
  EXPECT_EQ(a_ch->id(), std::optional<std::uint16_t>(5));
  a_ch->set_buffered_amount_low_threshold(64 * 1024);
  EXPECT_EQ(a_ch->buffered_amount_low_threshold(), 64u * 1024);
  const std::vector<std::uint8_t> chunk(60 * 1024, 0x5A);
  std::uint64_t peak = 0;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(a_ch->send_binary(chunk).ok());
    peak = std::max(peak, a_ch->buffered_amount());
  }
  EXPECT_GT(peak, 64u * 1024);
  ASSERT_TRUE(p.w.wait([&] { return received == 40 * chunk.size() && low >= 1; }, 20s))
      << "received " << received << " low " << low;
  EXPECT_LE(a_ch->buffered_amount(), 64u * 1024);
  EXPECT_FALSE(announced) << "negotiated channels are not announced";
  a_ch->close();
  EXPECT_TRUE(p.w.wait([&] { return closed_a == 1 && closed_b == 1; }, 10s));
  EXPECT_EQ(a_ch->ready_state(), DataChannelState::Closed);
  EXPECT_FALSE(a_ch->send_text("late").ok());
}

TEST(Loopback, AnAnswerThatRefusesTheVideoCodecFailsInTheStacksWords) {
  Api offerer = make_api(false);
  MediaEngine h264_only;
  ASSERT_TRUE(h264_only
                  .register_codec({{kMimeTypeH264, 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}}, 125},
                                  MediaKind::Video)
                  .ok());
  ASSERT_TRUE(
      h264_only.register_codec({{kMimeTypeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}, MediaKind::Audio)
          .ok());
  Api answerer(std::move(h264_only));
  ASSERT_EQ(answerer.receiver_capabilities(MediaKind::Video).size(), 1u);
  EXPECT_EQ(answerer.receiver_capabilities(MediaKind::Video)[0].mime_type, kMimeTypeH264);
  Pair p(offerer, answerer);
  auto av1 = std::make_shared<TrackLocalStaticSample>(RtpCodecCapability{kMimeTypeAV1, 90000, 0, "profile-id=0", {}},
                                                      "video", "screen");
  ASSERT_TRUE(p.a->add_track(av1).ok());
  auto ch = p.a->create_data_channel("input-reliable").value();
  std::atomic<bool> open{false};
  ch->on_open([&] {
    open = true;
    p.w.notify();
  });
  auto offer = test::create_offer(*p.a);
  ASSERT_TRUE(test::set_local(*p.a, *offer).ok());
  ASSERT_TRUE(test::set_remote(*p.b, *offer).ok());
  Pair::flush(*p.b, p.to_b);
  auto answer = test::create_answer(*p.b);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_NE(answer->sdp.find("a=inactive"), std::string::npos) << answer->sdp;
  ASSERT_TRUE(test::set_local(*p.b, *answer).ok());
  auto st = test::set_remote(*p.a, *answer);
  ASSERT_FALSE(st.ok());
  std::string lower = st.error();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("not supported by remote"), std::string::npos) << st.error();
  EXPECT_NE(lower.find("unable to start track"), std::string::npos) << st.error();
  // The answer itself is applied: the rest of the connection comes up.
  Pair::flush(*p.a, p.to_a);
  EXPECT_TRUE(p.w.wait([&] { return open.load(); }));
  EXPECT_TRUE(av1->write_sample({}).ok()) << "an unbound track drops samples quietly";
}

// Lines a hostile offerer can add: a text whose media line does not read is refused in the
// stack's words, and unreadable ssrc attributes are skipped by every reader of the stored
// description, down to the callback that announces the remote track.
TEST(Loopback, HostileSdpLinesAreRefusedOrSkipped) {
  Api api = make_api(false);
  Pair p(api, api);
  auto video = std::make_shared<TrackLocalStaticSample>(
      RtpCodecCapability{
          kMimeTypeH264, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
      "video", "screen");
  ASSERT_TRUE(p.a->add_track(video).ok());
  auto ch = p.a->create_data_channel("control").value();
  std::atomic<bool> open{false};
  ch->on_open([&] {
    open = true;
    p.w.notify();
  });
  std::atomic<int> frames{0};
  std::shared_ptr<TrackRemote> remote_track;
  std::mutex m;
  p.b->on_track([&](std::shared_ptr<TrackRemote> t, std::shared_ptr<RtpReceiver>) {
    t->on_frame([&](Frame) {
      ++frames;
      p.w.notify();
    });
    std::lock_guard lk(m);
    remote_track = t;
  });
  auto offer = test::create_offer(*p.a);
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(test::set_local(*p.a, *offer).ok());
  auto video_line_end = [&](const std::string& sdp) {
    auto m_line = sdp.find("m=video ");
    EXPECT_NE(m_line, std::string::npos) << sdp;
    return sdp.find("\r\n", m_line) + 2;
  };

  SessionDescription bad_port = *offer;
  bad_port.sdp.replace(bad_port.sdp.find("m=video 9 ") + 8, 1, "nine");
  auto refused = test::set_remote(*p.b, bad_port);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("SdpInvalidSyntax"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("bad port \"nine\""), std::string::npos) << refused.error();
  EXPECT_FALSE(p.b->remote_description()) << "a refused text is not kept";

  SessionDescription hostile = *offer;
  hostile.sdp.insert(
      video_line_end(hostile.sdp),
      "a=ssrc:abc cname:x\r\na=ssrc:99999999999 cname:x\r\na=ssrc:-1 cname:x\r\na=ssrc:\r\na=ssrc:12cname:x\r\n");
  auto st = test::set_remote(*p.b, hostile);
  ASSERT_TRUE(st.ok()) << st.error();
  Pair::flush(*p.b, p.to_b);
  auto answer = test::create_answer(*p.b);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(test::set_local(*p.b, *answer).ok());
  st = test::set_remote(*p.a, *answer);
  ASSERT_TRUE(st.ok()) << st.error();
  Pair::flush(*p.a, p.to_a);
  ASSERT_TRUE(p.w.wait([&] { return open.load() && p.a_connected && p.b_connected; }));

  auto encoded = test_support::encode_video("libx264", 160, 120, 10, 10);
  bool arrived = false;
  for (int i = 0; i < 200 && !arrived; ++i) {
    const auto& f = encoded[i % encoded.size()];
    EXPECT_TRUE(video->write_sample({f.data, std::chrono::system_clock::now(), 33ms}).ok());
    arrived = p.w.wait([&] { return frames.load() > 0; }, 33ms);
  }
  ASSERT_TRUE(arrived) << "the remote track never delivered a frame";
  std::lock_guard lk(m);
  ASSERT_TRUE(remote_track);
  EXPECT_EQ(remote_track->stream_id(), "screen");
  EXPECT_EQ(remote_track->codec().capability.mime_type, kMimeTypeH264);
}

struct VideoCase {
  const char* name;
  RtpCodecCapability capability;
  const char* encoder;
  const char* decoder;
};

class LoopbackMedia : public ::testing::TestWithParam<VideoCase> {};

// What reaches the sockets of the connections made while it lives: buffer lists of two or more
// packets, and segment events, at every nicesink's sink pad. Also the packets that pass the
// elements webrtcbin puts in the send path for what the offer does not have (the RTX sender, the
// FEC and RED encoders), and those a clock sync waits on: each is work a packet for nothing. The
// counts belong to the probes as well, which may outlast the watch while a pipeline is being
// taken down.
class SocketWatch {
 public:
  struct Counts {
    std::atomic<int> lists{0}, segments{0}, sinks{0};
    std::atomic<int> idle_elements{0}, through_idle{0}, clock_synced{0};
  };
  SocketWatch() {
    gst_init(nullptr, nullptr);
    class_ = g_type_class_ref(GST_TYPE_BIN);  // its signals exist once the class does
    signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    hook_ = g_signal_add_emission_hook(signal_, 0, on_added, new std::shared_ptr<Counts>(counts_), release);
  }
  ~SocketWatch() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_type_class_unref(class_);
  }
  const Counts& counts() const { return *counts_; }

 private:
  static void release(gpointer p) { delete static_cast<std::shared_ptr<Counts>*>(p); }
  static gboolean on_added(GSignalInvocationHint*, guint n, const GValue* values, gpointer p) {
    if (n < 2) return TRUE;
    auto* element = GST_ELEMENT(g_value_get_object(&values[1]));
    GstElementFactory* f = gst_element_get_factory(element);
    if (!f) return TRUE;
    const std::string factory = GST_OBJECT_NAME(f);
    auto& counts = *static_cast<std::shared_ptr<Counts>*>(p);
    if (factory == "rtprtxsend" || factory == "rtpulpfecenc" || factory == "rtpredenc" || factory == "clocksync") {
      const bool idle = factory != "clocksync";
      if (idle) counts->idle_elements++;
      GstPad* pad = gst_element_get_static_pad(element, "sink");
      gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        idle ? on_idle_data : on_clock_sync_data, new std::shared_ptr<Counts>(counts), release);
      gst_object_unref(pad);
      return TRUE;
    }
    if (factory != "nicesink") return TRUE;
    counts->sinks++;
    GstPad* pad = gst_element_get_static_pad(element, "sink");
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      on_data, new std::shared_ptr<Counts>(counts), release);
    gst_object_unref(pad);
    return TRUE;
  }
  static GstPadProbeReturn on_idle_data(GstPad*, GstPadProbeInfo*, gpointer p) {
    (*static_cast<std::shared_ptr<Counts>*>(p))->through_idle++;
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn on_clock_sync_data(GstPad* pad, GstPadProbeInfo*, gpointer p) {
    gboolean sync = FALSE;
    if (GstObject* element = gst_pad_get_parent(pad)) {
      g_object_get(element, "sync", &sync, nullptr);
      gst_object_unref(element);
    }
    if (sync) (*static_cast<std::shared_ptr<Counts>*>(p))->clock_synced++;
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn on_data(GstPad*, GstPadProbeInfo* info, gpointer p) {
    Counts& counts = **static_cast<std::shared_ptr<Counts>*>(p);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      if (gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)) >= 2) counts.lists++;
    } else if (GstEvent* e = GST_PAD_PROBE_INFO_EVENT(info); e && GST_EVENT_TYPE(e) == GST_EVENT_SEGMENT) {
      counts.segments++;
    }
    return GST_PAD_PROBE_OK;
  }
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  gpointer class_;
  guint signal_;
  gulong hook_;
};

const std::vector<RtcpFeedback> kFeedback = {{"nack", ""}, {"nack", "pli"}};
INSTANTIATE_TEST_SUITE_P(
    Codecs, LoopbackMedia,
    ::testing::Values(VideoCase{"H264",
                                {kMimeTypeH264, 90000, 0,
                                 "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", kFeedback},
                                "libx264",
                                "h264"},
                      VideoCase{"H265", {kMimeTypeH265, 90000, 0, "", kFeedback}, "libx265", "hevc"},
                      VideoCase{"AV1", {kMimeTypeAV1, 90000, 0, "profile-id=0", kFeedback}, "libsvtav1", "libdav1d"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(LoopbackMedia, VideoAndAudioArriveAndTheVideoExtensionOnlyOnVideo) {
  SocketWatch sockets;
  Api sender_api = make_api(true, true), receiver_api = make_api(true);
  Pair p(sender_api, receiver_api);
  const VideoCase& vc = GetParam();
  RtpCodecCapability opus{kMimeTypeOpus, 48000, 2, "minptime=10;useinbandfec=0", {}};
  auto video = std::make_shared<TrackLocalStaticSample>(vc.capability, "video", "screen");
  auto audio = std::make_shared<TrackLocalStaticSample>(opus, "audio", "system-audio");
  auto vs = p.a->add_track(video);
  ASSERT_TRUE(vs.ok()) << vs.error();
  ASSERT_TRUE(p.a->add_track(audio).ok());
  EXPECT_FALSE(p.a->add_track(video).ok()) << "a track belongs to one connection";

  std::mutex m;
  std::map<std::string, std::shared_ptr<TrackRemote>> tracks;
  int ext_id = 0;
  std::atomic<int> video_pkts{0}, video_bare{0}, audio_pkts{0}, audio_ext{0}, decoded{0}, keyframes{0};
  std::vector<std::uint32_t> video_ts, audio_ts;
  test_support::Decoder decoder(vc.decoder);
  p.b->on_track([&](std::shared_ptr<TrackRemote> t, std::shared_ptr<RtpReceiver>) {
    {
      std::lock_guard lk(m);
      tracks[t->id()] = t;
    }
    bool is_video = t->kind() == MediaKind::Video;
    t->on_rtp([&, is_video](const rtp::Packet& pkt) {
      bool has = ext_id && pkt.header.get_extension(static_cast<std::uint8_t>(ext_id));
      {
        std::lock_guard lk(m);
        auto& ts = is_video ? video_ts : audio_ts;
        if (ts.empty() || ts.back() != pkt.header.timestamp) ts.push_back(pkt.header.timestamp);
      }
      (is_video ? video_pkts : audio_pkts)++;
      if (is_video && !has) video_bare++;
      if (!is_video && has) audio_ext++;
    });
    if (is_video) {
      std::weak_ptr<TrackRemote> weak = t;
      t->on_frame([&, weak](Frame f) {
        if (f.keyframe) ++keyframes;
        int n = decoder.decode(f.data);
        if (n > 0) {
          decoded += n;
          if (auto tr = weak.lock()) tr->report_decoded_frame(decoder.width(), decoder.height(), "FFmpeg");
        }
        p.w.notify();
      });
    }
  });
  p.negotiate();
  {
    auto remote = p.b->remote_description();
    ASSERT_TRUE(remote);
    auto pos = remote->sdp.find(std::string(" ") + kPlayoutDelayUri);
    ASSERT_NE(pos, std::string::npos) << remote->sdp;
    auto line = remote->sdp.rfind("a=extmap:", pos);
    ext_id = std::atoi(remote->sdp.c_str() + line + 9);
    EXPECT_NE(remote->sdp.find("a=msid:screen video"), std::string::npos) << remote->sdp;
    EXPECT_NE(remote->sdp.find("a=msid:system-audio audio"), std::string::npos);
  }
  ASSERT_TRUE(p.w.wait([&] { return p.a_connected && p.b_connected; }));

  auto frames = test_support::encode_video(vc.encoder, 320, 240, 30, 30);
  auto packets = test_support::encode_opus(50);
  // The stream runs until the RTCP checks below are done: a receiver reports only on a source
  // that is sending, so its reports, and the round-trip time they give, stop a few seconds after
  // the media does.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const auto& f = frames[i % frames.size()];
      EXPECT_TRUE(video->write_sample({f.data, std::chrono::system_clock::now(), 33ms}).ok());
      const auto& a1 = packets[(2 * i) % packets.size()];
      const auto& a2 = packets[(2 * i + 1) % packets.size()];
      EXPECT_TRUE(audio->write_sample({a1, std::chrono::system_clock::now(), 20ms}).ok());
      EXPECT_TRUE(audio->write_sample({a2, std::chrono::system_clock::now(), 20ms}).ok());
      std::this_thread::sleep_for(33ms);
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& writer;
    ~Stop() {
      stop = true;
      writer.join();
    }
  } stop_writer{stop, writer};
  bool ok = p.w.wait([&] { return decoded >= 40 && audio_pkts >= 40; }, 20s);
  ASSERT_TRUE(ok) << "decoded " << decoded << " audio packets " << audio_pkts;
  EXPECT_GE(keyframes, 1);
  // A frame's packets went into the sender as one list and stay one down to its socket; the
  // bundle's switches between audio and video send no segment (it was two per audio packet;
  // a few come with the switches to RTCP).
  EXPECT_EQ(sockets.counts().sinks.load(), 2);
  EXPECT_GT(sockets.counts().lists.load(), 0);
  const int audio_now = audio_pkts;
  EXPECT_LT(sockets.counts().segments.load(), audio_now / 4) << "with " << audio_now << " audio packets";
  // No packet passes an RTX sender or a FEC encoder the offer has no use for, nor waits on a clock.
  EXPECT_GT(sockets.counts().idle_elements.load(), 0);
  EXPECT_EQ(sockets.counts().through_idle.load(), 0);
  EXPECT_EQ(sockets.counts().clock_synced.load(), 0);
  EXPECT_EQ(video_bare.load(), 0) << "every video packet carries the extension";
  EXPECT_EQ(audio_ext.load(), 0);
  EXPECT_EQ(decoder.width(), 320);
  {
    std::lock_guard lk(m);
    // The RTP clock moves by duration x clock rate per sample: 33 ms of 90 kHz, 20 ms of 48 kHz.
    for (std::size_t i = 1; i < video_ts.size(); ++i)
      ASSERT_EQ(static_cast<std::uint32_t>(video_ts[i] - video_ts[i - 1]), 2970u);
    for (std::size_t i = 1; i < audio_ts.size(); ++i)
      ASSERT_EQ(static_cast<std::uint32_t>(audio_ts[i] - audio_ts[i - 1]), 960u);
    ASSERT_TRUE(tracks.count("video") && tracks.count("audio"));
    EXPECT_EQ(tracks["video"]->stream_id(), "screen");
    EXPECT_EQ(tracks["audio"]->codec().capability.mime_type, "audio/opus");
  }

  auto report = test::stats(*p.b);
  if (std::getenv("RTC_DUMP_STATS")) {
    for (const auto& st : report.stats) {
      std::string line = st.type + " " + st.id + ":";
      for (const auto& [k, v] : st.values) {
        line += " " + k + "=";
        std::visit(
            [&](const auto& x) {
              if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>)
                line += x;
              else
                line += std::to_string(x);
            },
            v);
      }
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  bool saw_video = false;
  for (const auto* s : report.of_type("inbound-rtp")) {
    if (s->get_string("kind") != "video") continue;
    saw_video = true;
    EXPECT_GT(s->get_int("packetsReceived").value_or(0), 0);
    EXPECT_GT(s->get_int("framesDecoded").value_or(0), 0);
    EXPECT_EQ(s->get_int("frameWidth").value_or(0), 320);
    EXPECT_TRUE(s->get_double("jitter"));
  }
  EXPECT_TRUE(saw_video);
  auto sent = test::stats(*p.a);
  EXPECT_FALSE(sent.of_type("outbound-rtp").empty());

  // The sender's RTCP reader sees the receiver's reports.
  std::promise<base::Result<std::vector<std::uint8_t>>> rtcp;
  auto rtcp_f = rtcp.get_future();
  (*vs)->read_rtcp([&](base::Result<std::vector<std::uint8_t>> r) { rtcp.set_value(std::move(r)); });
  auto r = test::wait_for(rtcp_f, 10s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GE(r->size(), 8u);
  // With receiver reports in, the sender knows the round-trip time of its candidate pair. A
  // report that answers a sender report can take two randomised RTCP intervals, seconds each.
  const bool rtt = test_support::eventually(
      [&] {
        auto rep = test::stats(*p.a);
        for (const auto* pair : rep.of_type("candidate-pair"))
          if (pair->get_string("state") == "succeeded" && pair->get_double("currentRoundTripTime")) return true;
        return false;
      },
      20s, 100ms);
  EXPECT_TRUE(rtt);
  EXPECT_GT(test::MarkInterceptor::rtcp_seen.load(), 0) << "incoming RTCP passes the interceptors";

  // A receiver's key-frame request reaches the sender as a PLI (or FIR) naming its stream. Last:
  // the early feedback it sends puts off the receiver's next regular report, which the
  // round-trip time above waits for.
  {
    std::shared_ptr<TrackRemote> remote_video;
    {
      std::lock_guard lk(m);
      remote_video = tracks["video"];
    }
    remote_video->request_key_frame();
    bool asked = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!asked && std::chrono::steady_clock::now() < until) {
      std::promise<base::Result<std::vector<std::uint8_t>>> got;
      auto f = got.get_future();
      (*vs)->read_rtcp([&](base::Result<std::vector<std::uint8_t>> r) { got.set_value(std::move(r)); });
      auto r = test::wait_for(f, 10s);
      ASSERT_TRUE(r.ok()) << r.error();
      asked = rtcp::key_frame_request(*r, (*vs)->ssrc()) != rtcp::KeyFrameRequest::none;
    }
    EXPECT_TRUE(asked) << "no PLI or FIR for the sender's stream";
  }
}

// Hands the test the NACK responder it made, so that the test can ask it for packets. Our own
// receiving connection does not answer "nack": the stream keeps its packets all the same.
struct KeptResponder : InterceptorFactory {
  struct Responder : NackResponder {
    std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> w) override {
      StreamInfo with_nack = info;
      with_nack.rtcp_feedback.push_back({"nack", ""});
      return NackResponder::bind_local_stream(with_nack, std::move(w));
    }
  };
  std::mutex m;
  std::shared_ptr<NackResponder> made;
  base::Result<std::shared_ptr<Interceptor>> new_interceptor(const std::string&) override {
    auto r = std::make_shared<Responder>();
    std::lock_guard lk(m);
    made = r;
    return std::shared_ptr<Interceptor>(r);
  }
};

// The video track of the responder's tests: H.264 with plain NACK among its feedback.
std::shared_ptr<TrackLocalStaticSample> nack_video_track() {
  return std::make_shared<TrackLocalStaticSample>(
      RtpCodecCapability{kMimeTypeH264, 90000, 0,
                         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", kFeedback},
      "video", "screen");
}

// The sender reports a connection receives: the RTP timestamp each maps to its NTP time.
struct SenderReports : InterceptorFactory {
  struct Report {
    std::uint32_t ssrc;
    double unix_s;  // the NTP time, in seconds since 1970
    std::uint32_t rtp;
  };
  std::mutex m;
  std::vector<Report> reports;
  base::Result<std::shared_ptr<Interceptor>> new_interceptor(const std::string&) override {
    struct I : Interceptor {
      SenderReports* self;
      std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> next) override {
        struct R : RtcpReader {
          std::shared_ptr<RtcpReader> next;
          SenderReports* self;
          base::Status read(std::span<const std::uint8_t> d, Attributes& a) override {
            VR_TRY_STATUS(next->read(d, a));
            auto c = rtcp::Compound::parse(d);
            if (!c.ok()) return base::ok();
            auto cursor = c->packets();
            for (rtcp::Packet p; cursor.next(p);) {
              if (p.type != rtcp::kSenderReport || p.body.size() < 16) continue;
              auto u32 = [&](std::size_t at) {
                return std::uint32_t(p.body[at]) << 24 | std::uint32_t(p.body[at + 1]) << 16 |
                       std::uint32_t(p.body[at + 2]) << 8 | p.body[at + 3];
              };
              const double ntp = double(u32(4)) + double(u32(8)) / 4294967296.0;
              std::lock_guard lk(self->m);
              self->reports.push_back({u32(0), ntp - 2208988800.0, u32(12)});
            }
            return base::ok();
          }
        };
        auto r = std::make_shared<R>();
        r->next = std::move(next);
        r->self = self;
        return r;
      }
    };
    auto i = std::make_shared<I>();
    i->self = this;
    return std::shared_ptr<Interceptor>(i);
  }
};

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Sender reports map the stream's RTP clock to the time its packets went out. A packet sent
// again is an old timestamp pushed now: the reports that follow must still map the clock as the
// fresh packets do, or the viewer's mapping (and with it lip sync) jumps back by the packet's age.
// (Before, no packet had a running time at all, and the reports ran at twice the clock's rate.)
TEST(Loopback, SenderReportsKeepTheStreamsClockWhilePacketsAreSentAgain) {
  auto kept = std::make_shared<KeptResponder>();
  auto reports = std::make_shared<SenderReports>();
  MediaEngine ma, mb;
  ASSERT_TRUE(ma.register_default_codecs().ok());
  ASSERT_TRUE(mb.register_default_codecs().ok());
  InterceptorRegistry ra, rb;
  ra.add(kept);
  rb.add(reports);
  Api api_a(std::move(ma), std::move(ra)), api_b(std::move(mb), std::move(rb));
  Pair p(api_a, api_b);
  auto video = nack_video_track();
  ASSERT_TRUE(p.a->add_track(video).ok());
  struct Arrival {
    std::uint16_t seq;
    std::uint32_t ts;
    double at;
  };
  std::mutex m;
  std::vector<Arrival> arrivals;
  std::uint32_t ssrc = 0;
  p.b->on_track([&](std::shared_ptr<TrackRemote> t, std::shared_ptr<RtpReceiver>) {
    t->on_rtp([&](const rtp::Packet& pkt) {
      std::lock_guard lk(m);
      ssrc = pkt.header.ssrc;
      arrivals.push_back({pkt.header.sequence_number, pkt.header.timestamp, unix_now()});
    });
  });
  p.negotiate();
  ASSERT_TRUE(p.w.wait([&] { return p.a_connected && p.b_connected; }));

  auto frames = test_support::encode_video("libx264", 160, 120, 30, 30);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      EXPECT_TRUE(video->write_sample({frames[i % frames.size()].data, std::chrono::system_clock::now(), 33ms}).ok());
      std::this_thread::sleep_for(33ms);
    }
  });
  // Once a second of stream is held, a packet a second old is asked for every 10 ms, so that
  // nearly every sender report follows a packet sent again.
  std::size_t asked = 0, reports_before = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (bool done = false; !done && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(10ms);
    std::optional<std::uint16_t> old;
    std::uint32_t media = 0;
    {
      std::lock_guard lk(m);
      media = ssrc;
      const double now = unix_now();
      for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it)
        if (now - it->at >= 1.0) {
          old = it->seq;
          break;
        }
    }
    std::lock_guard lk(reports->m);
    if (!old) {
      reports_before = reports->reports.size();
      continue;
    }
    std::shared_ptr<NackResponder> responder;
    {
      std::lock_guard kl(kept->m);
      responder = kept->made;
    }
    ASSERT_TRUE(responder);
    ASSERT_TRUE(responder->on_rtcp(test_support::rtcp::nack(media, {{*old, 0}})).ok());
    ++asked;
    std::size_t during = 0;
    for (std::size_t i = reports_before; i < reports->reports.size(); ++i) during += reports->reports[i].ssrc == media;
    done = during >= 3;
  }
  stop = true;
  writer.join();
  ASSERT_GT(asked, 0u);
  ASSERT_GT(kept->made->counters().resent, 0u);

  // Each report against the newest packet that arrived before it: its timestamp, moved on at
  // 90 kHz by the time between the two.
  std::lock_guard lk(m), rl(reports->m);
  int checked = 0;
  for (std::size_t i = reports_before; i < reports->reports.size(); ++i) {
    const auto& r = reports->reports[i];
    if (r.ssrc != ssrc) continue;
    const Arrival* newest = nullptr;
    for (const auto& a : arrivals)
      if (a.at <= r.unix_s && (!newest || std::int32_t(a.ts - newest->ts) > 0)) newest = &a;
    if (!newest) continue;
    ++checked;
    const std::int64_t want = std::int64_t(std::llround((r.unix_s - newest->at) * 90000));
    const std::int64_t off = std::int64_t(std::int32_t(r.rtp - newest->ts)) - want;
    // A second old packet would move it by 90,000; queues on a loaded machine by far less.
    EXPECT_LT(std::abs(off), 18000) << "sender report " << checked << " maps its RTP time " << off / 90.0
                                    << " ms away from the stream's";
  }
  EXPECT_GE(checked, 3);
}

// Video packets carry the connection's transport-wide numbers as the responder wrote them, one
// after another and kept with each packet, while packets are sent again between them: the RTP
// session numbers none of them itself (before, it did, the packets sent again included, so that
// the viewer's feedback named numbers nobody kept). The receiver's transport feedback about
// them reads as valid: nothing of it is dropped.
TEST(Loopback, VideoCarriesTransportNumbersAndTheFeedbackOnThemReads) {
  auto kept = std::make_shared<KeptResponder>();
  MediaEngine ma, mb;
  ASSERT_TRUE(ma.register_default_codecs().ok());
  ASSERT_TRUE(mb.register_default_codecs().ok());
  InterceptorRegistry ra, rb;
  ASSERT_TRUE(register_default_interceptors(mb, rb).ok());
  ASSERT_TRUE(ma.register_header_extension({kTransportCcUri, MediaKind::Video, std::nullopt}).ok());
  ra.add(kept);
  Api api_a(std::move(ma), std::move(ra)), api_b(std::move(mb), std::move(rb));
  Pair p(api_a, api_b);
  auto video = nack_video_track();
  ASSERT_TRUE(p.a->add_track(video).ok());
  std::mutex m;
  std::vector<std::pair<std::uint16_t, int>> arrivals;  // sequence and transport numbers
  std::uint32_t media = 0;
  p.b->on_track([&](std::shared_ptr<TrackRemote> t, std::shared_ptr<RtpReceiver>) {
    t->on_rtp([&](const rtp::Packet& pkt) {
      int n = -1;
      for (const auto& e : pkt.header.extensions)
        if (e.payload.size() == 2) n = e.payload[0] << 8 | e.payload[1];
      std::lock_guard lk(m);
      media = pkt.header.ssrc;
      arrivals.emplace_back(pkt.header.sequence_number, n);
      p.w.notify();
    });
  });
  p.negotiate();
  ASSERT_TRUE(p.w.wait([&] { return p.a_connected && p.b_connected; }));
  auto frames = test_support::encode_video("libx264", 160, 120, 30, 30);
  std::shared_ptr<NackResponder> responder;
  {
    std::lock_guard kl(kept->m);
    responder = kept->made;
  }
  ASSERT_TRUE(responder);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      EXPECT_TRUE(video->write_sample({frames[i % frames.size()].data, std::chrono::system_clock::now(), 33ms}).ok());
      std::optional<std::pair<std::uint32_t, std::uint16_t>> old;
      {
        std::lock_guard lk(m);
        if (arrivals.size() > 5) old = {media, arrivals[arrivals.size() - 5].first};
      }
      if (old) {
        EXPECT_TRUE(responder->on_rtcp(test_support::rtcp::nack(old->first, {{old->second, 0}})).ok());
      }
      std::this_thread::sleep_for(33ms);
    }
  });
  const bool fed_back = p.w.wait(
      [&] {
        std::lock_guard lk(m);
        return responder->counters().transport_feedback >= 3 && responder->counters().resent >= 10 &&
               arrivals.size() > 100;
      },
      20s);
  stop = true;
  writer.join();
  EXPECT_TRUE(fed_back) << "transport feedback read: " << responder->counters().transport_feedback;
  EXPECT_EQ(responder->counters().rtcp_dropped, 0u);
  std::lock_guard lk(m);
  for (const auto& [seq, n] : arrivals) {
    ASSERT_GE(n, 0) << "packet " << seq << " carries no transport number";
    ASSERT_EQ(std::uint16_t(n - arrivals[0].second), std::uint16_t(seq - arrivals[0].first))
        << "packet " << seq << ": numbered one after another as written, and sent again with its number";
  }
}

}  // namespace
}  // namespace rtc
