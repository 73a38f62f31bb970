// What the viewer session is made of, each alone: the media part with tracks of the test's and a
// sink that records what it is told, the signaling part's queue with handlers of the test's, the
// clipboard part's routing and the file part's channels, which are fakes.
#include "logging/setup.h"  // before Qt

#include <gtest/gtest.h>

#include "clock.h"
#include "remote_session_clipboard.h"
#include "remote_session_files.h"
#include "remote_session_media.h"
#include "remote_session_signaling.h"
#include "viewer_context.h"
#include "viewer_fakes.h"

namespace app {
namespace {

using namespace app::testing;

class RecordingSink final : public RemoteMediaSink {
 public:
  explicit RecordingSink(std::vector<std::string>* log) : log_(log) {}
  void attachTrack(const std::shared_ptr<SessionTrack>& track) override {
    log_->push_back("attach " + track->id().toStdString());
  }
  void setAudioEnabled(bool enabled) override { log_->push_back(enabled ? "audio on" : "audio off"); }
  void detachAll() override { log_->push_back("detach"); }

 private:
  std::vector<std::string>* log_;
};

// The tracks join one stream (one without an msid the host's), which muting, a refresh of the
// audio output and the release reach.
TEST(RemoteSessionMediaAlone, TracksJoinOneStreamThatMutingRefreshAndReleaseReach) {
  Clock clock;
  clock.pause();
  QObject context;
  std::vector<std::string> sink;
  int sinks = 0;
  RemoteSessionMedia media(clock, &context, "host-1", [&] {
    ++sinks;
    return std::make_unique<RecordingSink>(&sink);
  });
  std::vector<QString> announced;
  media.onVideo = [&](const RemoteMediaStream& s) { announced.push_back(s.id); };
  auto video = std::make_shared<FakeTrack>("v", rtc::MediaKind::Video, "screen");
  auto audio = std::make_shared<FakeTrack>("a", rtc::MediaKind::Audio, "screen");

  media.setAudioEnabled(false);  // muted before anything came
  media.addTrack(video);
  media.addTrack(audio);
  EXPECT_EQ(sinks, 1);
  EXPECT_TRUE(video->enabled());
  EXPECT_FALSE(audio->enabled());
  EXPECT_EQ(announced, std::vector<QString>{"screen"});
  ASSERT_TRUE(media.stream());
  EXPECT_EQ(media.stream()->tracks.size(), 2u);
  EXPECT_EQ(sink, (std::vector<std::string>{"audio off", "attach v", "audio off", "attach a"}));

  media.setAudioEnabled(true);
  EXPECT_TRUE(audio->enabled());
  // A refresh turns audio off and on again 100 ms later; a mute in between keeps it off.
  media.refreshAudio();
  EXPECT_FALSE(audio->enabled());
  clock.advance(100);
  EXPECT_TRUE(audio->enabled());
  media.refreshAudio();
  media.setAudioEnabled(false);
  clock.advance(100);
  EXPECT_FALSE(audio->enabled());
  // Nor does a closed part turn it on again.
  media.setAudioEnabled(true);
  media.refreshAudio();
  media.close();
  clock.advance(100);
  EXPECT_FALSE(audio->enabled());

  media.release();
  EXPECT_TRUE(video->stopped);
  EXPECT_TRUE(audio->stopped);
  EXPECT_FALSE(media.stream());
  EXPECT_EQ(sink.back(), "detach");
  // The next connection's stream, with a sink of its own; a track without an msid takes the host's.
  media.addTrack(std::make_shared<FakeTrack>("b", rtc::MediaKind::Audio));
  EXPECT_EQ(sinks, 2);
  ASSERT_TRUE(media.stream());
  EXPECT_EQ(media.stream()->id, "remote-host-1");
  EXPECT_EQ(clock.pendingCount(), 0);
}

// A message waits for the one before it also while that one is suspended, a failure stops
// nothing behind it, and a restarted queue waits for nothing queued before.
TEST(RemoteSessionSignalingAlone, MessagesRunInTurnPastFailuresAndARestartWaitsForNothing) {
  ServiceLogCapture logs;
  RemoteSessionSignaling queue;
  std::vector<std::string> ran;
  Promise<base::Status> offer, hung;
  auto handler = [&](messages::Value m) -> Future<base::Status> {
    const std::string name = m.as_string();
    ran.push_back(name);
    if (name == "offer") return offer.future();
    if (name == "hang") return hung.future();
    if (name == "bad") return failedStep<void>(base::Err("a bad message"));
    return completedFuture(base::ok());
  };
  queue.enqueue("offer", handler);
  queue.enqueue("bad", handler);
  queue.enqueue("candidate", handler);
  drainMicrotasks();
  EXPECT_EQ(ran, std::vector<std::string>{"offer"});
  offer.resolve(base::Err("the offer failed"));
  drainMicrotasks();
  EXPECT_EQ(ran, (std::vector<std::string>{"offer", "bad", "candidate"}));
  EXPECT_TRUE(queue.drained().done());
  EXPECT_TRUE(logs.has("Queued signaling message failed: the offer failed"));
  EXPECT_TRUE(logs.has("Queued signaling message failed: a bad message"));

  queue.enqueue("hang", handler);
  queue.restart();
  queue.enqueue("next", handler);
  drainMicrotasks();
  EXPECT_EQ(ran.back(), "next");
  EXPECT_TRUE(queue.drained().done());
  hung.resolve(base::ok());
  drainMicrotasks();
}

// A clipboard frame goes to the exchange only (dropped while there is none), never on with the
// host's other text; a text that merely names the clipboard is no frame.
TEST(RemoteSessionClipboardAlone, ClipboardFramesNeverGoOnWithOtherText) {
  Clock clock;
  RemoteSessionClipboard part(clock, [] { return ClipboardSync::Ports{}; });
  std::vector<QString> other;
  part.onOtherText = [&](const QString& text) { other.push_back(text); };
  part.deliver(R"({"type":"clipboard","text":"a secret"})");
  part.deliver(R"({"type":"cursor","source":"clipboard"})");
  part.deliver(R"(not json "clipboard")");
  EXPECT_EQ(other, (std::vector<QString>{R"({"type":"cursor","source":"clipboard"})", R"(not json "clipboard")"}));
  EXPECT_FALSE(part.running());
  EXPECT_FALSE(part.exchange());
}

// A legacy channel asks for the isolated transport once it opens, and once only; the isolated
// channel takes over, and while it is open no legacy one replaces it. A legacy channel that never
// opens gives up after 10 s, so that the next one may ask again.
TEST(RemoteSessionFilesAlone, ALegacyChannelAsksOnceOpenAndTheIsolatedOneTakesOver) {
  Clock clock;
  clock.pause();
  auto run = [&](std::int64_t ms) {
    for (std::int64_t t = 0; t < ms; t += 50) {
      clock.advance(50);
      drainMicrotasks();
    }
  };
  EventLog events;
  bool isolatedPeer = false;
  RemoteSessionFiles files(clock, [&] { return isolatedPeer; });
  std::vector<SessionDataChannel*> given;
  files.onChannel = [&](std::shared_ptr<SessionDataChannel> c) { given.push_back(c.get()); };
  const std::vector<QString> request{R"({"type":"file_peer_request"})"};

  auto legacy = std::make_shared<FakeChannel>("file", &events);
  files.assign(legacy, false);
  EXPECT_TRUE(files.requested());
  run(200);
  EXPECT_TRUE(legacy->sent.empty());
  legacy->open();
  run(100);
  EXPECT_EQ(legacy->sent, request);
  files.assign(legacy, false);  // announced again: asked already
  run(100);
  EXPECT_EQ(legacy->sent, request);

  isolatedPeer = true;
  auto isolated = std::make_shared<FakeChannel>("file-bulk", &events);
  isolated->open();
  files.assign(isolated, true);
  files.assign(std::make_shared<FakeChannel>("file", &events), false);
  EXPECT_EQ(files.channel(), isolated);
  EXPECT_EQ(given, (std::vector<SessionDataChannel*>{legacy.get(), legacy.get(), isolated.get()}));

  files.reset();
  isolatedPeer = false;
  auto silent = std::make_shared<FakeChannel>("file", &events);
  files.assign(silent, false);
  run(10100);
  EXPECT_FALSE(files.requested());
  EXPECT_TRUE(silent->sent.empty());
  EXPECT_EQ(clock.pendingCount(), 0);
}

}  // namespace
}  // namespace app
