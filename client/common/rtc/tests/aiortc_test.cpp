// aiortc as an independent second peer: it answers our offer, and it makes its own offer to us.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/peer_connection.h"
#include "test_support/media.h"
#include "test_support/peer_process.h"
#include "test_util.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

std::string peer_script() {
  return std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/client/common/rtc/tests/peers/aiortc_peer.py";
}

// aiortc takes a candidate as "<mid>:<candidate text>".
void send_candidate(test_support::PeerProcess& proc, const IceCandidateInit& c) {
  proc.send("candidate", c.sdp_mid.value_or("0") + ":" + c.candidate);
}

TEST(Aiortc, AnswersOurOfferReceivesH264AndEchoesChannels) {
  ThreadExecutor ex;
  auto pc = Api::with_defaults().new_peer_connection({}, ex.executor()).value();
  RtpCodecCapability h264{kMimeTypeH264,
                          90000,
                          0,
                          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                          {{"nack", ""}, {"nack", "pli"}}};
  auto video = std::make_shared<TrackLocalStaticSample>(h264, "video", "screen");
  ASSERT_TRUE(pc->add_track(video).ok());

  test::Waiter w;
  std::mutex m;
  std::string answer;
  int decoded = 0;
  std::vector<std::string> echoes;
  test_support::InputChannels channels(*pc, w, [&](const std::string& label, const DataChannelMessage& msg) {
    std::lock_guard lk(m);
    echoes.push_back(label + ":" +
                     (msg.is_string ? std::string(msg.text()) : test_support::hex_encode(std::string(msg.text()))));
  });
  auto& reliable = channels.reliable;
  auto& realtime = channels.realtime;
  auto& opened = channels.opened;
  test_support::PeerProcess proc({"/usr/bin/python3", peer_script(), "answer"},
                                 [&](const std::string& kind, const std::string& text) {
                                   {
                                     std::lock_guard lk(m);
                                     if (kind == "answer") answer = text;
                                     if (kind == "stat" && text.rfind("video_decoded=", 0) == 0)
                                       decoded = std::atoi(text.c_str() + 14);
                                   }
                                   w.notify();  // not under `m`: the waiting side takes `m` under the waiter's lock
                                 });
  test_support::CandidateGate gate(*pc, [&](const IceCandidateInit& c) { send_candidate(proc, c); });
  auto started = test_support::offer_and_apply_answer(
      *pc, gate, [&](const std::string& sdp) { proc.send("offer", sdp); }, {w, m, answer}, 40s);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(w.wait([&] { return opened == 2; }, 30s)) << "channels did not open";
  ASSERT_TRUE(reliable->send_text("ping").ok());
  const std::uint8_t bin[] = {1, 2, 3};
  ASSERT_TRUE(reliable->send_binary(bin).ok());
  ASSERT_TRUE(realtime->send_text("rt").ok());

  auto frames = test_support::encode_video("libx264", 320, 240, 30, 30);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      EXPECT_TRUE(video->write_sample({frames[i % frames.size()].data, std::chrono::system_clock::now(), 33ms}).ok());
      std::this_thread::sleep_for(33ms);
    }
  });
  bool ok = w.wait(
      [&] {
        std::lock_guard lk(m);
        return decoded >= 20 && echoes.size() >= 3;
      },
      30s);
  stop = true;
  writer.join();
  std::lock_guard lk(m);
  EXPECT_TRUE(ok) << "decoded " << decoded << ", echoes " << echoes.size();
  std::sort(echoes.begin(), echoes.end());
  EXPECT_EQ(echoes,
            (std::vector<std::string>{"input-realtime:echo rt", "input-reliable:030201", "input-reliable:echo ping"}));
  pc->close();
}

TEST(Aiortc, OffersH264ToUsAndTheFramesDecode) {
  ThreadExecutor ex;
  auto pc = Api::with_defaults().new_peer_connection({}, ex.executor()).value();
  test::Waiter w;
  std::mutex m;
  std::string offer;
  std::vector<std::string> logs;
  test_support::PeerProcess proc({"/usr/bin/python3", peer_script(), "offer"},
                                 [&](const std::string& kind, const std::string& text) {
                                   {
                                     std::lock_guard lk(m);
                                     if (kind == "offer") offer = text;
                                     if (kind == "log") logs.push_back(text);
                                   }
                                   w.notify();  // not under `m`: the waiting side takes `m` under the waiter's lock
                                 });
  test_support::CandidateGate gate(*pc, [&](const IceCandidateInit& c) { send_candidate(proc, c); });
  std::atomic<int> decoded{0}, keyframes{0};
  std::string codec;
  test_support::Decoder decoder("h264");
  pc->on_track([&](std::shared_ptr<TrackRemote> t, std::shared_ptr<RtpReceiver>) {
    {
      std::lock_guard lk(m);
      codec = t->codec().capability.mime_type;
    }
    t->on_frame([&](Frame f) {
      if (f.keyframe) ++keyframes;
      int n = decoder.decode(f.data);
      if (n > 0) decoded += n;
      w.notify();
    });
  });
  std::vector<std::string> got;
  pc->on_data_channel([&](std::shared_ptr<DataChannel> ch) {
    ch->on_message([&, ch](DataChannelMessage msg) {
      {
        std::lock_guard lk(m);
        got.push_back(ch->label() + ":" + std::string(msg.text()));
      }
      EXPECT_TRUE(ch->send_text("reply").ok());
      w.notify();
    });
  });
  auto answer = test_support::answer_their_offer(
      *pc, gate, {w, m, offer}, [&](const std::string& sdp) { proc.send("answer", sdp); }, 40s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  bool ok = w.wait(
      [&] {
        std::lock_guard lk(m);
        return decoded >= 20 && !got.empty() && !logs.empty() &&
               std::find(logs.begin(), logs.end(), "got reply") != logs.end();
      },
      30s);
  std::lock_guard lk(m);
  EXPECT_TRUE(ok) << "decoded " << decoded << "\n" << *answer;
  EXPECT_EQ(codec, kMimeTypeH264);
  EXPECT_GE(keyframes, 1);
  EXPECT_EQ(decoder.width(), 320);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "aiortc-chan:hello from aiortc");
  pc->close();
}

}  // namespace
}  // namespace rtc
