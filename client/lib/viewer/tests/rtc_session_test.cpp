#include "logging/setup.h"  // before Qt

#include <gtest/gtest.h>

#include <mutex>

#include "media/picture_slot.h"
#include "playback/remote_media.h"
#include "rtc/peer_connection.h"
#include "remote_video_view.h"
#include "test_support/media.h"
#include "remote_session_service.h"
#include "session_peer.h"
#include "viewer_context.h"
#include "test_support/rtc_peer.h"
#include "viewer_fakes.h"

namespace app {
namespace {

using namespace app::testing;

// A host made of our own WebRTC stack offers the main peer's three channels; the viewer session
// answers it through the real peer adapter, its events posted to this loop.
TEST(RtcSession, AnswersAnOfferingHostAndAdoptsItsChannels) {
  rtc::ThreadExecutor hostLoop;
  auto api = std::make_shared<rtc::Api>(rtc::Api::with_defaults());
  auto host = api->new_peer_connection({}, hostLoop.executor()).value();
  auto reliable = host->create_data_channel("input-reliable").value();
  rtc::DataChannelInit unordered;
  unordered.ordered = false;
  unordered.max_retransmits = 0;
  auto realtime = host->create_data_channel("input-realtime", unordered).value();
  auto file = host->create_data_channel("file").value();
  auto video = std::make_shared<rtc::TrackLocalStaticSample>(
      rtc::RtpCodecCapability{
          "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
      "video", "screen");
  ASSERT_TRUE(host->add_track(video).ok());
  const auto units = test_support::encode_video("libx264", 320, 180, 30, 30);
  std::mutex mu;
  std::vector<rtc::IceCandidateInit> hostCandidates;
  std::vector<std::string> fileMessages;
  host->on_ice_candidate([&](std::optional<rtc::IceCandidateInit> c) {
    std::lock_guard lock(mu);
    if (c) hostCandidates.push_back(*c);
  });
  file->on_message([&](rtc::DataChannelMessage m) {
    std::lock_guard lock(mu);
    fileMessages.emplace_back(m.text());
  });

  auto sig = std::make_shared<FakeSignaling>();
  RemotePictures pictures;
  Clock clock;
  ViewerContext ctx{clock};
  ctx.signaling = sig;
  ctx.peers = makeRtcSessionPeerFactory(api);
  ctx.pictures = &pictures;
  auto session = std::make_shared<RemoteSessionNotifier>("host-1", ctx);
  session->connect();
  drainMicrotasks();
  ASSERT_TRUE(session->mainPeer());

  auto offer = test_support::create_offer(*host).value();
  ASSERT_TRUE(test_support::set_local(*host, offer).ok());
  sig->deliver(message("SdpOffer", QJsonObject{{"sdp", QString::fromStdString(offer.sdp)}, {"from_id", "host-1"}}));

  std::size_t forwardedSent = 0, forwardedHost = 0;
  bool answered = false;
  auto pump = [&] {
    drainMicrotasks();
    for (; forwardedSent < sig->sent.size(); ++forwardedSent) {
      const QJsonObject& m = sig->sent[forwardedSent];
      QJsonObject p = m["payload"].toObject();
      if (m["type"] == "SdpAnswer") {
        EXPECT_EQ(p["target_id"].toString(), "host-1");
        auto answer = rtc::SessionDescription::answer(p["sdp"].toString().toStdString()).value();
        EXPECT_TRUE(test_support::set_remote(*host, answer).ok());
        answered = true;
      } else if (m["type"] == "IceCandidate" && answered) {
        rtc::IceCandidateInit c;
        c.candidate = p["candidate"].toString().toStdString();
        if (p["sdp_mid"].isString()) c.sdp_mid = p["sdp_mid"].toString().toStdString();
        host->add_ice_candidate(c, [](base::Status) {});
      } else if (m["type"] == "IceCandidate") {
        return;  // sent again once the answer is on the host
      }
    }
    std::vector<rtc::IceCandidateInit> fresh;
    {
      std::lock_guard lock(mu);
      fresh.assign(hostCandidates.begin() + static_cast<std::ptrdiff_t>(forwardedHost), hostCandidates.end());
      forwardedHost = hostCandidates.size();
    }
    for (const auto& c : fresh) {
      QJsonObject p{{"candidate", QString::fromStdString(c.candidate)}, {"from_id", "host-1"}};
      if (c.sdp_mid) p["sdp_mid"] = QString::fromStdString(*c.sdp_mid);
      if (c.sdp_mline_index) p["sdp_m_line_index"] = *c.sdp_mline_index;
      sig->deliver(message("IceCandidate", p));
    }
  };
  ASSERT_TRUE(test_support::eventually(
      [&] {
        pump();
        return session->state().status == SessionStatus::connected && session->reliableChannel() &&
               session->reliableChannel()->isOpen() && session->realtimeChannel() && session->fileChannel();
      },
      std::chrono::seconds(20)));
  // The legacy file channel asks the host once for the isolated file transport.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        pump();
        std::lock_guard lock(mu);
        return !fileMessages.empty();
      },
      std::chrono::seconds(10)));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(fileMessages.front(), R"({"type":"file_peer_request"})");
  }
  // The host's video reaches the remote screen's picture slot at the host's size.
  std::size_t sent = 0;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        pump();
        const auto& u = units[sent++ % units.size()];
        EXPECT_TRUE(
            video->write_sample({u.data, std::chrono::system_clock::now(), std::chrono::milliseconds(33)}).ok());
        const media::PictureSlot* slot = pictures.slot("host-1");
        if (!slot) return false;
        auto latest = slot->latest();
        return latest && latest->width() == 320 && latest->height() == 180;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20)));
  ASSERT_TRUE(session->remoteStream());
  EXPECT_EQ(session->remoteStream()->id, "screen");

  Future<void> down = session->disconnect();
  ASSERT_TRUE(test_support::eventually(
      [&] {
        drainMicrotasks();
        return down.done();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(sig->count("Disconnect"), 1);
  EXPECT_FALSE(session->mainPeer());
  EXPECT_EQ(pictures.slot("host-1"), nullptr);
  session->dispose();
  drainMicrotasks();
  host->close();
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST(RtcSession, TheViewerReceivesOnlyCodecsItsDecoderOpens) {
  Clock clock;
  ViewerContext ctx{clock};
  auto mimes = ctx.peerFactory().videoReceiverMimeTypes();
  EXPECT_NE(std::find(mimes.begin(), mimes.end(), "video/h264"), mimes.end());
  for (const auto& m : mimes) {
    auto codec = playback::codec_for_mime(m.toStdString());
    ASSERT_TRUE(codec) << m.toStdString();
    media::DecoderOptions options;
    options.codec = *codec;
    options.acceleration = media::Acceleration::Auto;
    EXPECT_TRUE(media::VideoDecoder::open(options).ok()) << m.toStdString();
  }
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The registry's sessions outlive nothing they use: its end disposes them first.
TEST(RemoteSessions, OneSessionPerIdAndTheirEndDisposesThem) {
  Clock clock;
  ViewerContext ctx{clock};
  auto registry = std::make_unique<RemoteSessions>(ctx);
  auto& sessions = *registry;
  auto a = sessions.session("host-1");
  EXPECT_EQ(a, sessions.session("host-1"));
  EXPECT_NE(a, sessions.session("host-2"));
  EXPECT_EQ(sessions.connectionManager(), sessions.connectionManager());
  registry.reset();
  EXPECT_TRUE(a->disposed());
  drainMicrotasks();
}

}  // namespace
}  // namespace app
