// The session against a host played by the test: set-up answers relayed (no TLS here; the
// pinned GET has its own test), the host's control, video and audio sockets on loopback.
#include <gtest/gtest.h>

// Before Qt: its emit macro would rewrite logging::emit.
#include "logging/setup.h"

#include <QNetworkDatagram>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <pthread.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/control_mac.h"
#include "crypto/fec.h"
#include "crypto/gamestream_media.h"
#include "crypto/gcm.h"
#include "event_loop.h"
#include "clock.h"
#include "gamestream_client_session.h"
#include "gamestream_video_receiver.h"
#include "log_capture.h"
#include "native_bridge.h"
#include "test_support/eventually.h"
#include "web/http_client.h"

namespace app {
namespace {

using app_testing::until;

const QByteArray kSessionKey(16, '\x11');
const QByteArray kAudioKey(16, '\x22');
const QByteArray kIv("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);

// A video datagram sealed as the host seals it.
QByteArray sealedVideo(std::uint32_t frame, std::uint16_t packet, std::uint16_t count, const QByteArray& payload,
                       std::uint16_t fec = 0, bool key = false) {
  QByteArray d(16, '\0');
  d[1] = static_cast<char>(key ? 1 : 2);
  const std::uint32_t ts = frame * 1500;
  std::memcpy(d.data() + 2, &packet, 2);
  std::memcpy(d.data() + 4, &frame, 4);
  std::memcpy(d.data() + 8, &ts, 4);
  std::memcpy(d.data() + 12, &count, 2);
  std::memcpy(d.data() + 14, &fec, 2);
  d.append(payload).append(QByteArray(16, '\0'));
  auto nonce = crypto::gamestream::media_nonce(reinterpret_cast<const std::uint8_t*>(kIv.constData()), frame, packet);
  auto* p = reinterpret_cast<std::uint8_t*>(d.data());
  crypto::gcm128_seal(reinterpret_cast<const std::uint8_t*>(kSessionKey.constData()), nonce.data(), p, 16, p + 16,
                      static_cast<std::size_t>(payload.size()), p + 16);
  return d;
}

struct Received {
  std::uint8_t type;
  std::uint32_t sequence;
  QByteArray payload;
  std::int64_t atMs;
};

class FakeHost : public QObject {
 public:
  explicit FakeHost(Clock& clock) : clock_(clock) {
    for (auto* s : {&control, &video, &audio}) s->bind(QHostAddress::LocalHost, 0);
    std::array<std::uint8_t, 16> k{}, iv{};
    std::memcpy(k.data(), kSessionKey.constData(), 16);
    std::memcpy(iv.data(), kIv.constData(), 16);
    mac = crypto::control_mac_key(k, iv);
    QObject::connect(&control, &QUdpSocket::readyRead, this, [this] { onControl(); });
    QObject::connect(&video, &QUdpSocket::readyRead, this, [this] { onPunch(video, videoPeer); });
    QObject::connect(&audio, &QUdpSocket::readyRead, this, [this] { onPunch(audio, audioPeer); });
  }

  GameStreamUdpTarget target() const {
    return {"127.0.0.1", video.localPort(), audio.localPort(), control.localPort()};
  }

  GameStreamSetupRelay relay() {
    return [this](const QString& target, const QString& path, const GameStreamQuery& query, std::chrono::microseconds) {
      requests.push_back(path);
      lastQuery = query;
      Promise<base::Result<GameStreamControlResponse>> p;
      if (path == "/launch" && holdLaunch) {
        heldLaunch = p;
        return p.future();
      }
      p.resolve(GameStreamControlResponse{fromId.isEmpty() ? target : fromId, "id", 200, answer(path)});
      return p.future();
    };
  }
  QString answer(const QString& path) const {
    if (path == "/serverinfo") return serverInfoBody;
    if (path == "/launch") return launchBody;
    return "<root/>";
  }
  QString serverInfoBody =
      "<root><hostname>box</hostname><PairStatus>1</PairStatus><ServerCodecModeSupport>257</ServerCodecModeSupport></"
      "root>";
  QString launchBody = "<root><sessionkey>" + kSessionKey.toBase64() + "</sessionkey><iv>" + kIv.toBase64() +
                       "</iv><audiokey>" + kAudioKey.toBase64() +
                       "</audiokey><codec>1</codec><gamesession>67305985</gamesession></root>";

  void send(std::uint8_t type, std::uint32_t seq, const QByteArray& payload = {}) {
    QByteArray m = gsControlMessage(type, seq, payload);
    auto tag = crypto::control_tag(
        std::span(reinterpret_cast<const std::uint8_t*>(m.constData()), static_cast<std::size_t>(m.size())), mac);
    m.append(reinterpret_cast<const char*>(tag.data()), 16);
    control.writeDatagram(m, clientControl, clientControlPort);
  }

  void onControl() {
    while (control.hasPendingDatagrams()) {
      auto dg = control.receiveDatagram();
      clientControl = dg.senderAddress();
      clientControlPort = static_cast<quint16>(dg.senderPort());
      const QByteArray d = dg.data();
      if (!crypto::verify_control_datagram(
              std::span(reinterpret_cast<const std::uint8_t*>(d.constData()), static_cast<std::size_t>(d.size())), mac))
        continue;
      Received r{static_cast<std::uint8_t>(d[0]), 0, d.mid(5, d.size() - 21), clock_.nowMs()};
      std::memcpy(&r.sequence, d.constData() + 1, 4);
      received.push_back(r);
      if (r.type <= 5 && (ackAll || r.type == 0)) send(16, r.sequence);
    }
  }
  void onPunch(QUdpSocket& s, std::optional<QNetworkDatagram>& peer) {
    while (s.hasPendingDatagrams()) {
      auto dg = s.receiveDatagram();
      punches.push_back(dg.data());
      peer = dg;
    }
  }

  void sendVideo(std::uint32_t frame, const QByteArray& au, bool key) {
    sendDatagram(sealedVideo(frame, 0, 1, au, 0, key));
  }
  void sendDatagram(const QByteArray& d) {
    video.writeDatagram(d, videoPeer->senderAddress(), static_cast<quint16>(videoPeer->senderPort()));
  }
  void sendAudio(std::uint16_t seq, const QByteArray& opus) {
    QByteArray d(8, '\0');
    const std::uint32_t ts = seq * 960u;
    std::memcpy(d.data(), &seq, 2);
    std::memcpy(d.data() + 2, &ts, 4);
    d.append(opus).append(QByteArray(16, '\0'));
    auto nonce = crypto::gamestream::media_nonce(reinterpret_cast<const std::uint8_t*>(kIv.constData()), ts, seq);
    auto* p = reinterpret_cast<std::uint8_t*>(d.data());
    crypto::gcm128_seal(reinterpret_cast<const std::uint8_t*>(audioKey.constData()), nonce.data(), p, 8, p + 8,
                        static_cast<std::size_t>(opus.size()), p + 8);
    audio.writeDatagram(d, audioPeer->senderAddress(), static_cast<quint16>(audioPeer->senderPort()));
  }
  std::vector<Received> ofType(std::uint8_t t) const {
    std::vector<Received> out;
    for (const auto& r : received)
      if (r.type == t) out.push_back(r);
    return out;
  }

  QUdpSocket control, video, audio;
  QByteArray audioKey = kAudioKey;  // what audio is sealed with
  crypto::ControlMacKey mac;
  QHostAddress clientControl;
  quint16 clientControlPort = 0;
  std::optional<QNetworkDatagram> videoPeer, audioPeer;
  std::vector<QByteArray> punches;
  std::vector<Received> received;
  std::vector<QString> requests;
  Clock& clock_;
  GameStreamQuery lastQuery;
  QString fromId;
  bool ackAll = true;
  bool holdLaunch = false;
  std::optional<Promise<base::Result<GameStreamControlResponse>>> heldLaunch;
};

class GameStreamSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = std::make_unique<NativeBridge>(qEnvironmentVariable("VELMORA_NATIVE_LIB"));
    bridge->initializeCryptoOnly();
    ASSERT_TRUE(bridge->hasDecrypt());
    session = std::make_shared<GameStreamSessionNotifier>("127.0.0.1", *bridge, clock, host.relay());
    endpoint();
    decoders();
  }
  void TearDown() override {
    session->dispose();
    GameStreamVideoReceiver::setStartFailsForTests(false);
  }
  void decoders() {
    EXPECT_TRUE(session->configureVideoDecoder([this](const GsVideoFrame& f) { frames.push_back(f); }, {"h264"}).ok());
    EXPECT_TRUE(session
                    ->configureAudioDecoder([this](const std::vector<std::uint8_t>& p) {
                      audio.push_back(
                          QByteArray(reinterpret_cast<const char*>(p.data()), static_cast<qsizetype>(p.size())));
                    })
                    .ok());
  }
  void endpoint() {
    EXPECT_TRUE(session
                    ->setAuthenticatedEndpoint(QString(64, 'b'), true,
                                               clock.currentDateTime().toMSecsSinceEpoch() + 60000, "host-1", 47989,
                                               QString(43, 'T'), host.target(), "viewer-1")
                    .ok());
  }
  bool connectNow() {
    auto f = session->connect(20000, 20000, "auto", false, 60, 720, 1280);
    if (!until([&] { return f.done(); })) return false;
    return f.get();
  }

  Clock clock;
  FakeHost host{clock};
  std::unique_ptr<NativeBridge> bridge;
  std::shared_ptr<GameStreamSessionNotifier> session;
  std::vector<GsVideoFrame> frames;
  std::vector<QByteArray> audio;
};

TEST_F(GameStreamSessionTest, StreamsVideoAudioAndInputThenTerminates) {
  for (bool worker : {true, false}) {
    SCOPED_TRACE(worker ? "reception thread" : "session path");
    GameStreamVideoReceiver::setStartFailsForTests(!worker);
    host.received.clear();
    host.punches.clear();
    host.requests.clear();
    frames.clear();
    audio.clear();
    ASSERT_TRUE(connectNow()) << session->state().errorMessage.toStdString();
    EXPECT_EQ(session->state().status, GsSessionStatus::streaming);
    EXPECT_EQ(session->hasReceiver(), worker);
    EXPECT_EQ(session->state().serverName, "box");
    // The launch query in order, FEC offered because the native recovery is bound.
    QStringList keys;
    for (const auto& kv : host.lastQuery) keys << kv.first;
    EXPECT_EQ(keys.join(","),
              "uniqueid,hostid,launch_token,appid,mode,bitrate,codec,localAudioPlayMode,surroundAudioInfo,fec,fecmb");
    ASSERT_TRUE(until([&] { return host.videoPeer && host.audioPeer; }));
    EXPECT_EQ(host.punches.front().toHex(), "0001020304");
    ASSERT_EQ(host.ofType(0).size(), 1u);
    EXPECT_EQ(host.ofType(0)[0].sequence, 0u);

    const QByteArray au = QByteArray::fromHex("0000000165888400") + QByteArray(3000, '\x5a');
    host.sendVideo(1, au.left(1200), true);
    host.sendVideo(2, au.left(900), false);
    ASSERT_TRUE(until([&] { return frames.size() == 2; }));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(frames[0].data->data()), 1200), au.left(1200));
    EXPECT_TRUE(frames[0].keyFrame);
    EXPECT_EQ(frames[1].frameIndex, 2u);
    EXPECT_EQ(frames[1].timestamp, 3000u);

    host.sendAudio(7, QByteArray(120, 'o'));
    host.sendAudio(7, QByteArray(120, 'o'));  // duplicate
    host.sendAudio(8, QByteArray());          // empty payload still reaches the sink
    ASSERT_TRUE(until([&] { return audio.size() == 2; }));
    EXPECT_EQ(audio[0], QByteArray(120, 'o'));
    EXPECT_TRUE(audio[1].isEmpty());

    EXPECT_TRUE(session->sendInput(GsInputType::keyDown, {{"keyCode", 0x1E}, {"modifiers", 0}}));
    EXPECT_TRUE(session->sendInput(GsInputType::mouseAbsolute, {{"x", 32768}, {"y", 32768}}));
    ASSERT_TRUE(until([&] { return host.ofType(1).size() == 2; }));
    EXPECT_EQ(host.ofType(1)[0].payload.toHex(), "041e000000");

    auto done = session->disconnect();
    ASSERT_TRUE(until([&] { return done.done(); }));
    EXPECT_EQ(host.ofType(5).size(), 1u);
    EXPECT_EQ(host.requests.back(), "/cancel");
    EXPECT_EQ(session->state().status, GsSessionStatus::disconnected);
    decoders();
    endpoint();
  }
}

// A host whose launch reply names no audio key seals its audio under the session key.
// The endpoint and the decoders are the session's before it starts: refused, with the reason,
// while it streams and once it is disposed; an unusable codec list is refused before.
TEST_F(GameStreamSessionTest, TheEndpointAndDecodersAreRefusedWhileStreamingAndOnceDisposed) {
  auto video = [&](std::vector<QString> codecs) {
    return session->configureVideoDecoder([](const GsVideoFrame&) {}, std::move(codecs)).error();
  };
  auto audioSink = [&] { return session->configureAudioDecoder([](const std::vector<std::uint8_t>&) {}).error(); };
  auto identity = [&] {
    return session
        ->setAuthenticatedEndpoint(QString(64, 'b'), true, clock.currentDateTime().toMSecsSinceEpoch() + 60000,
                                   "host-1", 47989, QString(43, 'T'), host.target(), "viewer-2")
        .error();
  };
  EXPECT_EQ(video({"mjpeg"}), "must contain at least one real decoder capability");
  ASSERT_TRUE(connectNow()) << session->state().errorMessage.toStdString();
  EXPECT_EQ(identity(), "Client identity cannot change during a session");
  EXPECT_EQ(video({"h264"}), "Video decoder cannot change during a session");
  EXPECT_EQ(audioSink(), "");  // audio may come and go while the stream runs
  session->dispose();
  for (const std::string& refused : {identity(), video({"h264"}), audioSink()})
    EXPECT_EQ(refused, "GameStream session is disposed");
}

TEST_F(GameStreamSessionTest, AReplyWithoutAnAudioKeyPlaysAudioSealedUnderTheSessionKey) {
  host.launchBody = "<root><sessionkey>" + kSessionKey.toBase64() + "</sessionkey><iv>" + kIv.toBase64() +
                    "</iv><codec>1</codec><gamesession>67305985</gamesession></root>";
  host.audioKey = kSessionKey;
  ASSERT_TRUE(connectNow()) << session->state().errorMessage.toStdString();
  ASSERT_TRUE(until([&] { return host.audioPeer.has_value(); }));
  host.sendAudio(7, QByteArray(120, 'o'));
  ASSERT_TRUE(until([&] { return audio.size() == 1; }));
  EXPECT_EQ(audio[0], QByteArray(120, 'o'));
}

TEST_F(GameStreamSessionTest, UnacknowledgedReliableMessageIsSentSevenTimes) {
  ASSERT_TRUE(connectNow());
  host.ackAll = false;
  clock.pause();
  const auto start = clock.nowMs();
  auto acked = session->requestDisplayModes();
  ASSERT_TRUE(acked);
  for (int ms = 0; ms <= 2300; ++ms) {
    QCoreApplication::processEvents();
    clock.advance(1);
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(until([&] { return host.ofType(6).size() >= 7; }));
  std::vector<std::int64_t> at;
  for (const auto& r : host.ofType(6)) at.push_back(r.atMs - start);
  EXPECT_EQ(at, (std::vector<std::int64_t>{0, 25, 85, 205, 455, 955, 1955}));
  EXPECT_TRUE(acked->done());
  EXPECT_EQ(session->pendingReliableCount(), 0);
  clock.resume();
}

// Key-frame requests at most one per 2 s (the newest reason deferred, a key frame cancels it),
// supersession of reliable input, quality commits in serial order, and the small refusals.
TEST_F(GameStreamSessionTest, ControlChannelTables) {
  ASSERT_TRUE(connectNow());
  auto step = [&](int ms) {
    for (int i = 0; i < ms; ++i) {
      QCoreApplication::processEvents();
      clock.advance(1);
      QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
  };
  clock.pause();
  // The set-up's own request ("initial media path synchronization") went out just now.
  const auto idrBefore = host.ofType(2).size();
  session->requestIdr("one");
  session->requestIdr("two");
  step(100);
  EXPECT_EQ(host.ofType(2).size(), idrBefore);  // deferred
  step(2000);
  ASSERT_TRUE(until([&] { return host.ofType(2).size() == idrBefore + 1; }));
  session->requestIdr("three");  // deferred again, then a key frame cancels it
  host.sendVideo(50, "key", true);
  ASSERT_TRUE(until([&] { return !frames.empty(); }));
  step(2100);
  EXPECT_EQ(host.ofType(2).size(), idrBefore + 1);

  // Two presses of mouse button 0 unacknowledged: the older is given up after its sixth
  // retransmission, the newer goes on every 500 ms.
  host.ackAll = false;
  const auto before = host.ofType(1).size();
  ASSERT_TRUE(session->sendInput(GsInputType::mouseButton, {{"button", 0}, {"pressed", true}}));
  ASSERT_TRUE(session->sendInput(GsInputType::mouseButton, {{"button", 0}, {"pressed", false}}));
  step(3200);
  QCoreApplication::processEvents();
  std::map<std::uint32_t, int> sends;
  for (std::size_t i = before; i < host.ofType(1).size(); ++i) ++sends[host.ofType(1)[i].sequence];
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends.begin()->second, 7);
  EXPECT_EQ(sends.rbegin()->second, 7 + 2);  // 1955 + 250 + 500 + 500 < 3200
  EXPECT_EQ(session->pendingReliableCount(), 1);
  host.send(16, sends.rbegin()->first);
  ASSERT_TRUE(until([&] { return session->pendingReliableCount() == 0; }));
  host.send(16, 123456);  // unknown: nothing changes

  // Quality commits in serial order: 7, 5 (acknowledged, otherwise ignored), 8, 7 (ignored), 8 again.
  auto commit = [&](std::uint32_t seq, std::uint32_t h) {
    QByteArray p;
    const std::uint32_t w = h * 16 / 9;
    p.append(reinterpret_cast<const char*>(&w), 4).append(reinterpret_cast<const char*>(&h), 4);
    host.send(19, seq, p);
  };
  commit(7, 600);
  ASSERT_TRUE(until([&] { return session->state().height == 600; }));
  std::vector<int> heights;
  session->onStateChanged = [&] { heights.push_back(session->state().height); };
  commit(5, 1080);
  commit(8, 360);  // in order behind 5: once it shows, 5 was handled (and ignored)
  ASSERT_TRUE(until([&] { return session->state().height == 360; }));
  commit(7, 540);  // older than 8 now: ignored
  commit(8, 480);  // equal: applied again
  ASSERT_TRUE(until([&] { return session->state().height == 480; }));
  EXPECT_EQ(heights, (std::vector<int>{360, 480}));
  session->onStateChanged = nullptr;

  EXPECT_FALSE(session->setHostDisplayResolution(0, 1080));
  auto none = session->releaseInput({}, {}, {});
  ASSERT_TRUE(until([&] { return none.done(); }));
  EXPECT_TRUE(none.get());
  const auto seq = session->nextControlSequence();
  EXPECT_FALSE(session->sendInput(GsInputType::gamepadState, {{"eventType", "rumble"}}));
  EXPECT_EQ(session->nextControlSequence(), seq + 1);  // used up all the same
  clock.resume();
}

// The session side of a hand-off: 500 ms old is delivered, 600 ms old is refused and counted.
TEST_F(GameStreamSessionTest, DecoderTelemetryFeedsTheWindowLineAndPresentationSkips) {
  app::testing::LogCapture capture;
  ASSERT_TRUE(connectNow());
  clock.pause();
  GameStreamVideoTelemetry t;
  t.queueUs = 1000;
  t.decodeUs = 2000;
  t.nativeTotalUs = 3000;
  t.completionDispatchUs = 4000;
  t.roundTripUs = 5000;
  t.publishToTexturePullUs = 6000;
  t.lateOutputDrops = 1;
  session->reportVideoTelemetry(t);
  t.queueUs = 3000;
  t.publishToTexturePullUs.reset();
  t.lateOutputDrops = 3;  // cumulative: three late drops this window
  session->reportVideoTelemetry(t);
  // Decoded frames count in serial order: the wrap to 0 counts, a repeat does not.
  for (std::int64_t index : {4294967295LL, 0LL, 10LL, 10LL}) session->reportFrameDecoded(index);
  EXPECT_THROW(session->reportFrameDecoded(4294967296LL), NamedArgumentError);
  EXPECT_THROW(session->reportFrameDecoded(-1), NamedArgumentError);
  std::vector<std::string> lines;
  for (int ms = 0; ms <= 1100 && lines.empty(); ++ms) {
    clock.advance(1);
    QCoreApplication::processEvents();
    for (const QString& l : capture.lines())
      if (l.startsWith(QStringLiteral("GameStreamSession: GS video: "))) lines.push_back(l.mid(19).toStdString());
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "GS video: 3fps decode=2.0ms nativeQ=2.0ms nativeTotal=3.0ms dispatch=4.0ms roundTrip=5.0ms "
            "handoff=0.0ms/0.0ms handoffDrop=0 texPull=6.0ms loss=0.00% fecFix=0 bitrate=20000k/20000k "
            "fps=60/60 presentSkip=3 backpressure=0/0");
  // Three presentation skips overload the decoder: the frame rate is derated.
  ASSERT_TRUE(until([&] { return !host.ofType(3).empty(); }));
  EXPECT_EQ(host.ofType(3).back().payload.toHex(), "204e000033000000");
}

TEST_F(GameStreamSessionTest, StaleHandoffIsRefused) {
  ASSERT_TRUE(connectNow());
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(4, 1);
  session->handleHandoff({1, {bytes, 9, 0, true, 1, 1'000'000}}, 1'500'000);
  session->handleHandoff({2, {bytes, 10, 0, false, 1, 1'000'000}}, 1'600'000);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frameIndex, 9u);
  EXPECT_EQ(session->counters().handoffDrops, 1);
  EXPECT_EQ(session->counters().handoffAgeMaxUs, 600000);
}

// A frame whose datagrams disagree on its packet count is malformed, not lost, and the frames
// after the gap it leaves are dropped at a break of the chain, not counted as the decoder's
// back-pressure: nothing of it can derate the stream.
TEST_F(GameStreamSessionTest, MalformedHeadersAreNeitherLossNorBackpressure) {
  for (bool worker : {true, false}) {
    SCOPED_TRACE(worker ? "reception thread" : "session path");
    GameStreamVideoReceiver::setStartFailsForTests(!worker);
    frames.clear();
    ASSERT_TRUE(connectNow());
    ASSERT_TRUE(until([&] { return host.videoPeer.has_value(); }));
    host.sendVideo(1, "key", true);
    ASSERT_TRUE(until([&] { return frames.size() == 1; }));
    host.sendDatagram(sealedVideo(2, 0, 3, "ab"));
    host.sendDatagram(sealedVideo(2, 1, 4, "cd"));
    host.sendDatagram(sealedVideo(2, 2, 3, "ef"));
    for (std::uint32_t f = 3; f < 8; ++f) host.sendVideo(f, "p", false);
    ASSERT_TRUE(until(
        [&] { return session->counters().malformedFrames > 0 && (!worker || session->counters().handoffDrops >= 5); }));
    const auto& k = session->counters();
    EXPECT_EQ(k.malformedFrames, 1);
    EXPECT_EQ(k.lostPackets, 0);
    EXPECT_EQ(k.incompleteFrames, 0);
    EXPECT_EQ(k.backpressureEvents, 0);
    if (worker) EXPECT_EQ(k.handoffDrops, 5);  // frames 3..7, behind the gap
    auto done = session->disconnect();
    ASSERT_TRUE(until([&] { return done.done(); }));
    EXPECT_TRUE(session->configureVideoDecoder([this](const GsVideoFrame& f) { frames.push_back(f); }, {"h264"}).ok());
    endpoint();
  }
}

// FEC recoveries count for the notifier's life: the end of a session zeroes the other counters only.
TEST_F(GameStreamSessionTest, FecRecoveriesOutliveTheSession) {
  ASSERT_TRUE(connectNow());
  ASSERT_TRUE(until([&] { return host.videoPeer.has_value(); }));
  // Two data shards and their parity from the shared code; shard 1 is lost on the way.
  QByteArray a("\x02\x00xy", 4), b("\x02\x00zw", 4), parity(4, '\0');
  const std::uint8_t* in[] = {reinterpret_cast<const std::uint8_t*>(a.constData()),
                              reinterpret_cast<const std::uint8_t*>(b.constData())};
  std::uint8_t* out[] = {reinterpret_cast<std::uint8_t*>(parity.data())};
  ASSERT_EQ(crypto::fec::encode(4, 2, 1, in, out), 0);
  host.sendDatagram(sealedVideo(1, 0, 3, a, 2, true));
  host.sendDatagram(sealedVideo(1, 2, 3, parity, 2, true));
  ASSERT_TRUE(until([&] { return frames.size() == 1 && session->counters().fecRecoveries == 1; }));
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(frames[0].data->data()), 4), "xyzw");
  EXPECT_GT(session->counters().receivedPackets, 0);
  auto done = session->disconnect();
  ASSERT_TRUE(until([&] { return done.done(); }));
  EXPECT_EQ(session->counters().fecRecoveries, 1);
  EXPECT_EQ(session->counters().receivedPackets, 0);
}

// The reception thread against a host socket of the test's, with the session's keys.
GameStreamVideoReceiver::Init threadInit(const QUdpSocket& host) {
  GameStreamVideoReceiver::Init init;
  init.hostAddress = "127.0.0.1";
  init.videoPort = host.localPort();
  std::memcpy(init.sessionKey.data(), kSessionKey.constData(), 16);
  std::memcpy(init.iv.data(), kIv.constData(), 16);
  init.nativeLibraryPath = qEnvironmentVariable("VELMORA_NATIVE_LIB");
  return init;
}

// Many frames discarded at once in the reception thread: at most one key-frame request waits
// for the session at any time, where each discard used to post its own.
TEST(GameStreamVideoReceiverThread, KeyFrameRequestsWaitOneAtATime) {
  QUdpSocket host;
  ASSERT_TRUE(host.bind(QHostAddress::LocalHost, 0));
  auto init = threadInit(host);
  std::atomic<int> taken{0};  // datagrams the thread has read and handled
  init.afterTurnForTests = [&](int n) { taken += n; };
  QObject context;
  int inRound = 0, requests = 0;
  std::int64_t datagrams = 0;
  GameStreamVideoReceiver::Events events;
  events.keyFrameRequest = [&](const QString&) { ++inRound; };
  events.stats = [&](const GsReceptionCounters& c, std::int64_t, std::int64_t) { datagrams += c.datagrams; };
  auto receiver = GameStreamVideoReceiver::start(init, &context, events);
  ASSERT_TRUE(receiver);
  // 40 frames of which only the first of two packets comes: each new one past three evicts one.
  for (std::uint32_t f = 1; f <= 40; ++f)
    host.writeDatagram(sealedVideo(f, 0, 2, QByteArray(100, 'v')), QHostAddress::LocalHost, receiver->localPort());
  // The thread discards every frame while the session is not looking.
  ASSERT_TRUE(test_support::eventually([&] { return taken.load() >= 40; }, std::chrono::seconds(10)));
  QElapsedTimer waited;
  waited.start();
  while (datagrams < 40 && waited.elapsed() < 10000) {
    inRound = 0;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_LE(inRound, 1);
    requests += inRound;
    QThread::usleep(1000);
  }
  EXPECT_EQ(datagrams, 40);
  EXPECT_GE(requests, 1);
  receiver->stop();
}

// A flood is read in turns of 256 datagrams, with the thread's messages and timers served
// between turns. The thread waits in the test's hook after each turn while the test fills its
// socket, so what waits is known; at most 400 wait at once, within a default receive buffer.
TEST(GameStreamVideoReceiverThread, AFloodIsReadInTurnsWithMessagesAndTimersBetween) {
  QUdpSocket host;
  ASSERT_TRUE(host.bind(QHostAddress::LocalHost, 0));
  auto init = threadInit(host);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> turns;
  std::size_t released = 0;
  init.afterTurnForTests = [&](int n) {
    std::unique_lock lock(mutex);
    turns.push_back(n);
    changed.notify_all();
    changed.wait(lock, [&] { return released >= turns.size(); });
  };
  // The thread's time stands still but where the test moves it: a punch falls due only then.
  std::atomic<std::int64_t> nowUs{gsTraceClockUs()};
  init.nowUsForTests = [&] { return nowUs.load(); };
  QObject context;
  auto receiver = GameStreamVideoReceiver::start(init, &context, {});
  ASSERT_TRUE(receiver);
  auto releaseAll = [&] {
    std::lock_guard lock(mutex);
    released = std::numeric_limits<std::size_t>::max();
    changed.notify_all();
  };
  // Whatever fails, the thread is let go before the receiver stops it.
  std::unique_ptr<void, std::function<void(void*)>> letGo(&released, [&](void*) { releaseAll(); });
  auto waitTurn = [&](std::size_t k) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return turns.size() >= k; });
  };
  auto release = [&] {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  };
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(host.writeDatagram(QByteArray(8, 'x'), QHostAddress::LocalHost, receiver->localPort()), 8);
  };
  auto punches = [&] {
    int n = 0;
    while (host.hasPendingDatagrams()) n += host.receiveDatagram().data() == QByteArray(1, '\0') ? 1 : 0;
    return n;
  };

  flood(1);
  ASSERT_TRUE(waitTurn(1));
  flood(400);
  release();
  ASSERT_TRUE(waitTurn(2));  // 144 still wait; 200 more join them
  flood(200);
  receiver->punch();  // three punches 20 ms apart, the first at once
  release();
  ASSERT_TRUE(waitTurn(3));
  EXPECT_EQ(punches(), 1);  // the message and its first send came before this turn
  nowUs += 30000;           // the second send falls due while 88 wait
  release();
  ASSERT_TRUE(waitTurn(4));
  EXPECT_EQ(punches(), 1);
  releaseAll();
  receiver->stop();
  EXPECT_EQ(turns, (std::vector<int>{1, 256, 256, 88}));
}

// Without the native library the thread opens datagrams with OpenSSL; a forged one is dropped
// with the warning, which reaches the session's log.
TEST(GameStreamVideoReceiverThread, AForgedDatagramIsDroppedWithTheSoftwareWarning) {
  QUdpSocket host;
  ASSERT_TRUE(host.bind(QHostAddress::LocalHost, 0));
  auto init = threadInit(host);
  init.nativeLibraryPath = QStringLiteral("/nonexistent/libvelmora_native.so");
  QObject context;
  std::vector<QString> warnings;
  std::int64_t refused = 0;
  GameStreamVideoReceiver::Events events;
  events.warning = [&](const QString& w) { warnings.push_back(w); };
  events.stats = [&](const GsReceptionCounters& c, std::int64_t, std::int64_t) { refused += c.decryptionFailures; };
  auto receiver = GameStreamVideoReceiver::start(init, &context, events);
  ASSERT_TRUE(receiver);
  QByteArray forged = sealedVideo(1, 0, 1, QByteArray(100, 'v'), 0, true);
  forged[forged.size() - 1] = static_cast<char>(forged[forged.size() - 1] ^ 1);
  host.writeDatagram(forged, QHostAddress::LocalHost, receiver->localPort());
  ASSERT_TRUE(test_support::eventually(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return refused == 1 && !warnings.empty();
      },
      std::chrono::seconds(10)));
  receiver->stop();
  EXPECT_EQ(warnings, (std::vector<QString>{"GCM decryption failed: authentication tag mismatch"}));
}

TEST(GameStreamVideoReceiverThread, TheThreadCarriesItsName) {
  QUdpSocket host;
  ASSERT_TRUE(host.bind(QHostAddress::LocalHost, 0));
  auto init = threadInit(host);
  std::mutex mutex;
  std::string name;
  init.afterTurnForTests = [&](int) {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    std::lock_guard lock(mutex);
    name = buf;
  };
  QObject context;
  auto receiver = GameStreamVideoReceiver::start(init, &context, {});
  ASSERT_TRUE(receiver);
  host.writeDatagram(sealedVideo(1, 0, 2, QByteArray(100, 'v')), QHostAddress::LocalHost, receiver->localPort());
  ASSERT_TRUE(test_support::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return !name.empty();
      },
      std::chrono::seconds(10)));
  receiver->stop();
  EXPECT_EQ(name, "gs-video-receiv");  // the kernel's 15 characters of the name
}

// Stopped in the middle of a frame while the thread is busy for longer than any grace period:
// stop waits for the thread, so that nothing of the receiver runs after it (the hook below uses
// the test's own stack) and its socket is closed.
TEST(GameStreamVideoReceiverThread, StopMidFrameJoinsTheBusyThread) {
  QUdpSocket host;
  ASSERT_TRUE(host.bind(QHostAddress::LocalHost, 0));
  auto init = threadInit(host);
  std::atomic<bool> inTurn{false}, turnEnded{false}, afterStop{false}, ranAfterStop{false};
  init.afterTurnForTests = [&](int) {
    if (afterStop.load()) ranAfterStop = true;
    if (inTurn.exchange(true)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    turnEnded = true;
  };
  QObject context;
  auto receiver = GameStreamVideoReceiver::start(init, &context, {});
  ASSERT_TRUE(receiver);
  const std::uint16_t port = receiver->localPort();
  // The first packet of two: the frame stays in the assembler.
  host.writeDatagram(sealedVideo(1, 0, 2, QByteArray(100, 'v')), QHostAddress::LocalHost, port);
  ASSERT_TRUE(test_support::eventually([&] { return inTurn.load(); }, std::chrono::seconds(10)));
  host.writeDatagram(sealedVideo(2, 0, 2, QByteArray(100, 'v')), QHostAddress::LocalHost, port);
  receiver->stop();
  afterStop = true;
  EXPECT_TRUE(turnEnded.load());
  QUdpSocket again;
  EXPECT_TRUE(again.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress))
      << "the receiver's socket is still open";
  receiver.reset();
  // No turn can come any more: the thread is joined and its socket closed (bound again above).
  EXPECT_FALSE(ranAfterStop.load());
}

TEST_F(GameStreamSessionTest, SetUpFailures) {
  {  // A relayed answer from someone other than the host.
    host.fromId = "intruder";
    EXPECT_FALSE(connectNow());
    EXPECT_EQ(session->state().errorMessage, "Failed to get server info");
    host.fromId.clear();
  }
  {  // Server info the set-up cannot read ends it before any launch.
    const QString good = host.serverInfoBody;
    const QString base = "<root><hostname>box</hostname><PairStatus>1</PairStatus>";
    for (const QString& body : {base + "<ServerCodecModeSupport>1</ServerCodecModeSupport><ServerCodecModeSupport>1</"
                                       "ServerCodecModeSupport></root>",
                                base + "<ServerCodecModeSupport>-1</ServerCodecModeSupport></root>"}) {
      SCOPED_TRACE(body.toStdString());
      endpoint();
      host.serverInfoBody = body;
      host.requests.clear();
      EXPECT_FALSE(connectNow());
      EXPECT_EQ(session->state().errorMessage, "Failed to get server info");
      EXPECT_EQ(host.requests, (std::vector<QString>{"/serverinfo"}));
    }
    host.serverInfoBody = good;
  }
  {  // A 15-byte session key fails naming 15, and the launch is cancelled.
    endpoint();
    const QString good = host.launchBody;
    host.launchBody = "<root><sessionkey>" + QByteArray(15, 'k').toBase64() + "</sessionkey><iv>" + kIv.toBase64() +
                      "</iv><audiokey>" + kAudioKey.toBase64() + "</audiokey><codec>1</codec></root>";
    host.requests.clear();
    EXPECT_FALSE(connectNow());
    EXPECT_EQ(session->state().errorMessage, "Invalid session key length: 15");
    EXPECT_EQ(host.requests, (std::vector<QString>{"/serverinfo", "/launch", "/cancel"}));
    host.launchBody = good;
  }
  {  // Two connects share one attempt; a disconnect while launching ends it with false.
    endpoint();
    host.holdLaunch = true;
    auto first = session->connect(20000, 20000, "auto", false, 60, 720, 1280);
    auto second = session->connect(20000, 20000, "auto", false, 60, 720, 1280);
    EXPECT_TRUE(first.sameAs(second));
    ASSERT_TRUE(until([&] { return host.heldLaunch.has_value(); }));
    EXPECT_EQ(session->state().status, GsSessionStatus::launching);
    auto gone = session->disconnect();
    host.heldLaunch->resolve(GameStreamControlResponse{"host-1", "id", 200, host.launchBody});
    ASSERT_TRUE(until([&] { return first.done() && gone.done(); }));
    EXPECT_FALSE(first.get());
    EXPECT_EQ(session->state().status, GsSessionStatus::disconnected);
    host.holdLaunch = false;
  }
  {  // After a disconnect the decoder must be configured again.
    endpoint();
    EXPECT_FALSE(connectNow());
    EXPECT_EQ(session->state().errorMessage,
              "No GameStream video decoder is configured; falling back instead of advertising decode support");
  }
}

// The pinned GET against a TLS server of openssl's own, with a self-signed certificate.
TEST(GameStreamPinnedGet, PinDecidesAndSystemTrustFails) {
  QTemporaryDir dir;
  const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
  ASSERT_EQ(
      QProcess::execute("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
      0);
  QProcess der;
  der.start("sh", {"-c", "openssl x509 -in '" + cert + "' -outform DER | sha256sum | cut -c1-64"});
  der.waitForFinished();
  const QString pin = QString::fromLatin1(der.readAllStandardOutput()).trimmed();
  ASSERT_EQ(pin.size(), 64);

  QFile page(dir.filePath("serverinfo"));
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("<root><hostname>box</hostname></root>");
  page.close();
  const char* script =
      "import http.server, ssl, sys, os\n"
      "os.chdir(sys.argv[3])\n"
      "class H(http.server.SimpleHTTPRequestHandler):\n"
      "    def log_message(self, *a): pass\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
      "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
      "print(s.server_address[1], flush=True)\n"
      "s.serve_forever()\n";
  QProcess server;
  server.start("python3", {"-c", script, cert, key, dir.path()});
  ASSERT_TRUE(server.waitForReadyRead(10000));
  const quint16 port = static_cast<quint16>(QString::fromLatin1(server.readLine()).trimmed().toUInt());
  ASSERT_NE(port, 0);
  const QString url = "https://127.0.0.1:" + QString::number(port) + "/serverinfo?uniqueid=x";
  GameStreamHttps https;  // one loop for every request below
  auto run = [&](const QString& p) {
    auto f = https.pinnedGet(url, 5000, p);
    EXPECT_TRUE(until([&] { return f.done(); }));
    const auto reply = f.get();
    if (!reply) return QString::fromStdString("error: " + reply.error());
    return QString::number(reply->status) + " " + reply->body;
  };
  EXPECT_EQ(run(pin), "200 <root><hostname>box</hostname></root>");
  EXPECT_TRUE(run(pin.toUpper()).startsWith("error:"));  // stored pins are lower case; no other form matches
  EXPECT_TRUE(run(QString(64, '0')).startsWith("error:"));
  qputenv("SSL_CERT_FILE", cert.toLocal8Bit());
  EXPECT_EQ(run(pin), "error: GameStream certificate was not validated against the signaling pin");
  qunsetenv("SSL_CERT_FILE");
  server.kill();
  server.waitForFinished();
}

// A reliable message's acknowledgement ends unacknowledged when a new session resets the channel,
// and cancelled when the channel goes with it pending.
TEST(GameStreamControlChannelEnds, PendingAcknowledgementsEndWhateverBecomesOfTheChannel) {
  Clock clock;
  SessionLifecycleGate gate;
  QObject context;
  QUdpSocket host;
  ASSERT_TRUE(host.bind(QHostAddress::LocalHost, 0));
  auto channel = std::make_unique<GameStreamControlChannel>(clock, gate, &context, GameStreamControlChannel::Events{});
  auto socket = std::make_unique<QUdpSocket>();
  ASSERT_TRUE(socket->bind(QHostAddress::LocalHost, 0));
  channel->open(std::move(socket), QHostAddress::LocalHost, host.localPort());
  channel->setKey(crypto::ControlMacKey());
  auto reliable = [&] { return *channel->send(gsControlMessage(gsHello, channel->nextSequence()), true).second; };
  auto reset = reliable();
  channel->reset();
  auto dropped = reliable();
  channel.reset();
  drainMicrotasks();
  ASSERT_TRUE(reset.done() && dropped.done());
  EXPECT_EQ(reset.get().error(), "GameStream control packet was not acknowledged");
  EXPECT_EQ(reset.get().kind(), base::ErrorKind::other);
  EXPECT_EQ(dropped.get().kind(), base::ErrorKind::cancelled);
}

// A listener that throws on an authenticated message is a bug: the process ends with the line.
TEST(GameStreamControlChannelDeathTest, AThrowingListenerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Clock clock;
        SessionLifecycleGate gate;
        QObject context;
        GameStreamControlChannel::Events events;
        events.alive = [] { throw std::runtime_error("alive bug"); };
        GameStreamControlChannel channel(clock, gate, &context, events);
        auto socket = std::make_unique<QUdpSocket>();
        socket->bind(QHostAddress::LocalHost, 0);
        const quint16 port = socket->localPort();
        QUdpSocket host;
        host.bind(QHostAddress::LocalHost, 0);
        channel.open(std::move(socket), QHostAddress::LocalHost, host.localPort());
        channel.setKey(crypto::ControlMacKey());
        QByteArray message = gsControlMessage(gsAck, 7);
        const auto tag = crypto::control_tag(
            std::span(reinterpret_cast<const std::uint8_t*>(message.constData()), std::size_t(message.size())),
            crypto::ControlMacKey());
        message.append(reinterpret_cast<const char*>(tag.data()), static_cast<qsizetype>(tag.size()));
        host.writeDatagram(message, QHostAddress::LocalHost, port);
        until([] { return false; });
      },
      "An exception escaped a listener of the app: alive bug");
}

// What the HTTP client throws fails the request with its text (not an empty result); a request
// still in flight when the client goes ends cancelled.
TEST(GameStreamPinnedGet, AThrowFailsWithItsTextAndAnAbandonedRequestEndsCancelled) {
  using Reply = boost::asio::awaitable<base::Result<web::Response>>;
  GameStreamHttps throwing([](web::Request) -> Reply {
    throw std::runtime_error("parser bug");
    co_return base::Err("unreached");
  });
  auto thrown = throwing.pinnedGet("https://127.0.0.1:1/serverinfo", 5000, QString(64, '0'));
  ASSERT_TRUE(until([&] { return thrown.done(); }));
  EXPECT_EQ(thrown.get().error(), "GameStream request failed: parser bug");

  auto hanging = std::make_unique<GameStreamHttps>([](web::Request) -> Reply {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return base::Err("unreached");
  });
  auto abandoned = hanging->pinnedGet("https://127.0.0.1:1/serverinfo", 5000, QString(64, '0'));
  QCoreApplication::processEvents();
  EXPECT_FALSE(abandoned.done());
  hanging.reset();
  ASSERT_TRUE(abandoned.done());
  EXPECT_EQ(abandoned.get().kind(), base::ErrorKind::cancelled);
}

}  // namespace
}  // namespace app
