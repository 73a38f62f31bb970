// The clipboard exchange: the frame builders, the reassembler on the paused clock, and the
// sync over an in-memory clipboard and a channel played by the test.
#include <gtest/gtest.h>

#include <QJsonArray>

#include <atomic>
#include <chrono>
#include <thread>

#include "app_test_support.h"
#include "file_fakes.h"
#include "log_capture.h"
#include "messages/data_channels.h"
#include "messages/json.h"
#include "platform/clipboard/fake_clipboard.h"
#include "clipboard_sync.h"
#include "clock.h"

namespace app {
namespace {

using testing::HostChannel;
using testing::pump;

ClipboardBytes bytes(std::size_t n, std::uint8_t seed = 1) {
  ClipboardBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

QJsonObject parse(const QString& s) { return QJsonDocument::fromJson(s.toUtf8()).object(); }

// Frames built as Qt's JSON objects reach the app as it reads them off the channel.
messages::Value valueOf(const QJsonObject& o) {
  const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
  return *messages::parse_json_value(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}

struct Reassembler : ClipboardImageChunkReassembler {
  explicit Reassembler(const Clock& clock) : clock(clock) {}
  ClipboardImageChunkResult add(const QJsonObject& m) {
    return ClipboardImageChunkReassembler::add(valueOf(m), clock.nowMs());
  }
  const Clock& clock;
};

TEST(ClipboardFrames, ChunkBuilderSizes) {
  EXPECT_EQ(parse(*buildClipboardImageMessage(bytes(43008))).value("format").toString(), "image");
  EXPECT_EQ(buildClipboardImageMessage(bytes(43009)).error(), "Clipboard image needs chunking");
  struct Case {
    std::size_t size, chunks, lastChunkBytes;
  };
  for (const Case& c :
       {Case{43009, 2, 1}, Case{6290688, 147, 6290688 - 146 * 43008}, Case{100000, 3, 100000 - 2 * 43008}}) {
    auto built = buildClipboardImageChunkMessages(bytes(c.size));
    ASSERT_TRUE(built.ok()) << built.error();
    const std::vector<QString>& frames = *built;
    ASSERT_EQ(frames.size(), c.chunks) << c.size;
    QJsonObject last = parse(frames.back());
    EXPECT_EQ(last.value("chunk_index").toInt(), static_cast<int>(c.chunks - 1));
    EXPECT_EQ(last.value("chunk_count").toInt(), static_cast<int>(c.chunks));
    EXPECT_EQ(last.value("total_bytes").toInteger(), static_cast<qint64>(c.size));
    QByteArray data = last.value("data").toString().toLatin1();
    EXPECT_EQ(data_channels::decode_base64_strict({data.constData(), static_cast<std::size_t>(data.size())})->size(),
              c.lastChunkBytes);
    for (const QString& f : frames) EXPECT_LE(f.toUtf8().size(), 61440);
  }
  for (std::size_t bad : {std::size_t{0}, std::size_t{6290689}}) {
    EXPECT_EQ(buildClipboardImageChunkMessages(bytes(bad)).error(), "Clipboard PNG must be 1..6290688 bytes") << bad;
    EXPECT_EQ(buildClipboardImageMessage(bytes(bad)).error(), "Clipboard PNG must be 1..6290688 bytes") << bad;
  }
}

class Reassembly : public ::testing::Test {
 protected:
  void SetUp() override { clock.pause(); }
  static QJsonObject chunk(const QString& id, int index, int count, int total, const ClipboardBytes& data) {
    return {{"type", "clipboard"},  {"format", "image_chunk"},
            {"mime", "image/png"},  {"transfer_id", id},
            {"chunk_index", index}, {"chunk_count", count},
            {"total_bytes", total}, {"data", QString::fromStdString(data_channels::encode_base64(data))}};
  }
  static QString id(int n) { return QString("00000000-0000-4000-8000-%1").arg(n, 12, 10, QChar('0')); }
  Clock clock;
  Reassembler r{clock};
};

TEST_F(Reassembly, MetadataAndBodyChecks) {
  struct Case {
    const char* name;
    std::function<void(QJsonObject&)> change;
    QString reason;
  };
  const std::vector<Case> cases = {
      {"mime", [](QJsonObject& m) { m["mime"] = "image/bmp"; }, "Unsupported clipboard chunk envelope"},
      {"id", [](QJsonObject& m) { m["transfer_id"] = "nope"; }, "Malformed clipboard chunk metadata"},
      {"index text", [](QJsonObject& m) { m["chunk_index"] = "0"; }, "Malformed clipboard chunk metadata"},
      // Numbers no 64-bit integer holds are no count (converting them was undefined).
      {"count 2e24", [](QJsonObject& m) { m["chunk_count"] = 2.08889e24; }, "Malformed clipboard chunk metadata"},
      {"total -1e300", [](QJsonObject& m) { m["total_bytes"] = -1e300; }, "Malformed clipboard chunk metadata"},
      {"count 0", [](QJsonObject& m) { m["chunk_count"] = 0; }, "Clipboard chunk metadata exceeds limits"},
      {"index == count", [](QJsonObject& m) { m["chunk_index"] = 2; }, "Clipboard chunk metadata exceeds limits"},
      {"total too big", [](QJsonObject& m) { m["total_bytes"] = 2 * 43008 + 1; },
       "Clipboard chunk metadata exceeds limits"},
      {"long body", [](QJsonObject& m) { m["data"] = QString(57345, 'A'); }, "Clipboard chunk body exceeds limits"},
      {"bad base64", [](QJsonObject& m) { m["data"] = "A==="; }, "Clipboard chunk is not valid base64"},
  };
  for (const Case& c : cases) {
    QJsonObject m = chunk(id(1), 0, 2, 50000, bytes(43008));
    c.change(m);
    auto res = r.add(m);
    EXPECT_EQ(res.status, ClipboardImageChunkStatus::rejected) << c.name;
    EXPECT_EQ(res.reason, c.reason) << c.name;
  }
}

TEST_F(Reassembly, DuplicatesEvictionAndExpiry) {
  ClipboardBytes png = bytes(50000);
  ClipboardBytes a(png.begin(), png.begin() + 43008), b(png.begin() + 43008, png.end());
  // Identical duplicate: pending; then the rest completes in index order.
  EXPECT_EQ(r.add(chunk(id(1), 1, 2, 50000, b)).status, ClipboardImageChunkStatus::pending);
  EXPECT_EQ(r.add(chunk(id(1), 1, 2, 50000, b)).status, ClipboardImageChunkStatus::pending);
  auto done = r.add(chunk(id(1), 0, 2, 50000, a));
  ASSERT_EQ(done.status, ClipboardImageChunkStatus::complete);
  EXPECT_EQ(done.png, png);
  EXPECT_EQ(r.size(), 0u);
  // A conflicting duplicate drops the whole transfer.
  r.add(chunk(id(2), 1, 2, 50000, b));
  auto conflict = r.add(chunk(id(2), 1, 2, 50000, bytes(b.size(), 9)));
  EXPECT_EQ(conflict.reason, "Conflicting duplicate clipboard chunk");
  EXPECT_FALSE(r.has(id(2)));
  // A fifth transfer evicts the one whose last chunk is oldest.
  for (int n = 10; n < 14; ++n) {
    r.add(chunk(id(n), 0, 3, 100000, a));
    clock.advance(10);
  }
  // A chunk for the first makes the second the one with the oldest activity.
  EXPECT_EQ(r.add(chunk(id(10), 1, 3, 100000, a)).status, ClipboardImageChunkStatus::pending);
  r.add(chunk(id(14), 0, 3, 100000, a));
  EXPECT_EQ(r.size(), 4u);
  EXPECT_FALSE(r.has(id(11)));
  // 30 s without a chunk: gone; a late chunk starts anew.
  clock.advance(30000);
  r.discardExpired(clock.nowMs());
  EXPECT_TRUE(r.has(id(14)));
  clock.advance(1);
  r.discardExpired(clock.nowMs());
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.add(chunk(id(14), 1, 3, 100000, a)).status, ClipboardImageChunkStatus::pending);
  EXPECT_TRUE(r.has(id(14)));
}

// An owner whose image reads each wait until the test lets one go (while `slow`).
class SlowImageClipboard final : public platform::clipboard::Clipboard {
 public:
  explicit SlowImageClipboard(ClipboardBytes png) : png_(std::move(png)) {}
  ~SlowImageClipboard() override { releaseAll(); }
  std::uint32_t sequence_number() override { return seq_; }
  std::optional<std::string> read_text() override { return std::nullopt; }
  std::optional<platform::clipboard::Bytes> read_png() override {
    const int mine = started_++;
    while (slow_ && released_ <= mine) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (slow_ && giveUpLate_) return std::nullopt;  // an owner that answers late with nothing
    return png_;
  }
  bool write_text(std::string) override { return false; }
  bool write_png(platform::clipboard::Bytes) override { return false; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_size() override { return std::nullopt; }

  void copied(ClipboardBytes png) {  // another program's copy: a new content
    png_ = std::move(png);
    ++seq_;
  }
  void releaseOne() { ++released_; }
  void releaseAll() { released_ = 1 << 20; }
  std::atomic<bool> slow_{true};
  std::atomic<bool> giveUpLate_{false};
  std::atomic<int> started_{0};

 private:
  std::atomic<std::uint32_t> seq_{1};
  ClipboardBytes png_;
  std::atomic<int> released_{0};
};

template <class C = platform::clipboard::FakeClipboard>
struct SyncFixtureOf {
  Clock clock;
  std::shared_ptr<C> clip;
  std::shared_ptr<HostChannel> ch = std::make_shared<HostChannel>("input-reliable");
  bool enabled = true;
  std::shared_ptr<ClipboardSync> sync;
  explicit SyncFixtureOf(std::shared_ptr<C> c = std::make_shared<C>()) : clip(std::move(c)) {
    ClipboardSync::Ports ports;
    ports.transport = [this] { return std::static_pointer_cast<SessionDataChannel>(ch); };
    ports.enabled = [this] { return enabled; };
    ports.disposed = [] { return false; };
    sync = std::make_shared<ClipboardSync>(clock, ports, clip);
  }
  void pollOnce() {
    auto f = sync->poll();
    ASSERT_TRUE(pump([&] { return f.done(); }));
  }
  void incoming(const QJsonObject& m) {
    sync->enqueueIncoming(valueOf(m));
    auto f = sync->applied();
    ASSERT_TRUE(pump([&] { return f.done(); }));
  }
};
using SyncFixture = SyncFixtureOf<>;

TEST(ClipboardSyncFlow, TextGoesOnceAndHostTextIsNotEchoed) {
  SyncFixture fx;
  fx.clip->put_text("hello");
  fx.pollOnce();
  fx.pollOnce();
  fx.clip->put_text("hello");  // copied again
  fx.pollOnce();
  ASSERT_EQ(fx.ch->texts.size(), 1u);
  EXPECT_EQ(fx.ch->texts[0].value("text").toString(), "hello");
  fx.incoming({{"type", "clipboard"}, {"format", "text"}, {"text", "from host"}});
  EXPECT_EQ(fx.clip->written_texts(), std::vector<std::string>{"from host"});
  fx.pollOnce();
  EXPECT_EQ(fx.ch->texts.size(), 1u);
}

TEST(ClipboardSyncFlow, OversizedImagesAreReportedOnceAndNeverSent) {
  SyncFixture fx;
  fx.clip->put_png(bytes(6290689));
  fx.pollOnce();
  fx.clip->put_png(bytes(6290689));
  fx.pollOnce();
  EXPECT_TRUE(fx.ch->texts.empty());
  fx.clip->put_png(bytes(6290688));
  fx.pollOnce();
  EXPECT_EQ(fx.ch->texts.size(), 147u);
}

TEST(ClipboardSyncFlow, AFailedSendIsRetriedOnTheNextPoll) {
  SyncFixture fx;
  fx.clip->put_text("again");
  fx.ch->setState(rtc::DataChannelState::Closing);
  fx.pollOnce();
  EXPECT_TRUE(fx.ch->texts.empty());
  fx.ch->setState(rtc::DataChannelState::Open);
  fx.pollOnce();
  ASSERT_EQ(fx.ch->texts.size(), 1u);
}

// A copy read while a host update came in is dropped for that tick (it may be the host's own) and
// read again at the next one, though the clipboard has not changed since.
TEST(ClipboardSyncFlow, ACopyReadWhileAHostUpdateCameInIsReadAgain) {
  SyncFixture fx;
  fx.clip->put_text("copied meanwhile");
  auto polling = fx.sync->poll();  // its read is under way
  fx.sync->enqueueIncoming(valueOf({{"type", "clipboard"}, {"format", "none of ours"}}));
  auto applied = fx.sync->applied();
  ASSERT_TRUE(pump([&] { return polling.done() && applied.done(); }));
  EXPECT_TRUE(fx.ch->texts.empty());
  fx.pollOnce();
  ASSERT_EQ(fx.ch->texts.size(), 1u);
  EXPECT_EQ(fx.ch->texts[0].value("text").toString(), "copied meanwhile");
}

// An image read that runs out of time is tried again at the next ticks, three times for one
// content, then left (one line) until the clipboard changes; each read's limit counts from its start.
TEST(ClipboardSyncFlow, ATimedOutImageReadIsTriedThreeTimesPerContent) {
  SyncFixtureOf<SlowImageClipboard> fx(std::make_shared<SlowImageClipboard>(bytes(1000)));
  fx.clip->giveUpLate_ = true;
  testing::LogCapture logs;
  fx.clock.pause();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto polling = fx.sync->poll();
    if (attempt <= ClipboardSync::kPngReadAttempts) {
      // The read began and its limit is set; the clock moves past it while the read still waits.
      ASSERT_TRUE(pump([&] { return fx.clip->started_ == attempt && fx.clock.pendingCount() == 1; })) << attempt;
      fx.clock.advance(ClipboardSync::kPngReadMs - 1);
      EXPECT_FALSE(polling.done());
      fx.clock.advance(1);
    }
    ASSERT_TRUE(pump([&] { return polling.done(); })) << attempt;
    fx.clip->releaseOne();
  }
  EXPECT_EQ(fx.clip->started_, 3);
  EXPECT_TRUE(fx.ch->texts.empty());
  EXPECT_EQ(logs.count("Clipboard image read timed out 3 times; it is read again once the clipboard changes"), 1);

  fx.clip->slow_ = false;
  fx.clip->copied(bytes(2000));
  fx.pollOnce();
  EXPECT_EQ(fx.clip->started_, 4);
  ASSERT_EQ(fx.ch->texts.size(), 1u);
  EXPECT_EQ(fx.ch->texts[0].value("format").toString(), "image");
}

// A read past its limit that then ends with the image: the next tick sends that image, read once.
TEST(ClipboardSyncFlow, AnImageReadThatEndsLateIsSentWithoutReadingItAgain) {
  SyncFixtureOf<SlowImageClipboard> fx(std::make_shared<SlowImageClipboard>(bytes(1000)));
  fx.clock.pause();
  auto polling = fx.sync->poll();
  ASSERT_TRUE(pump([&] { return fx.clip->started_ == 1 && fx.clock.pendingCount() == 1; }));
  fx.clock.advance(ClipboardSync::kPngReadMs);
  ASSERT_TRUE(pump([&] { return polling.done(); }));
  EXPECT_TRUE(fx.ch->texts.empty());
  fx.clip->releaseOne();
  ASSERT_TRUE(pump([&] {
    auto next = fx.sync->poll();
    return pump([&] { return next.done(); }) && !fx.ch->texts.empty();
  }));
  EXPECT_EQ(fx.clip->started_, 1);
  ASSERT_EQ(fx.ch->texts.size(), 1u);
  EXPECT_EQ(fx.ch->texts[0].value("format").toString(), "image");
}

TEST(ClipboardSyncFlow, HostImagesArriveWholeAndAreNotSentBack) {
  SyncFixture fx;
  ClipboardBytes png = bytes(100000);
  auto frames = buildClipboardImageChunkMessages(png);
  for (const QString& f : frames.value()) fx.incoming(parse(f));
  ASSERT_EQ(fx.clip->written_pngs().size(), 1u);
  EXPECT_EQ(fx.clip->written_pngs()[0], png);
  fx.pollOnce();
  EXPECT_TRUE(fx.ch->texts.empty());
}

TEST(ClipboardSyncFlow, WithTheSettingOffNothingMoves) {
  SyncFixture fx;
  fx.enabled = false;
  fx.clip->put_text("local");
  fx.pollOnce();
  fx.incoming({{"type", "clipboard"}, {"format", "text"}, {"text", "remote"}});
  EXPECT_TRUE(fx.ch->texts.empty());
  EXPECT_TRUE(fx.clip->written_texts().empty());
}

}  // namespace
}  // namespace app
