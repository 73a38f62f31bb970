// Clipboard frames, the receive path, delivery to fake channels, the relay between viewers, the
// companion's message handling and the host poller, over a fake clipboard and the paused clock.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "base/clock.h"
#include "clipboard/access.h"
#include "clipboard/fingerprint.h"
#include "clipboard/image.h"
#include "clipboard/image_gate.h"
#include "host/clipboard_poller.h"
#include "logging/setup.h"
#include "messages/json.h"
#include "platform/clipboard/fake_clipboard.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "clipboard_channel/clipboard.h"
#include "test_support/eventually.h"

namespace streaming {
namespace {

using namespace clipboard_channel;

using namespace std::chrono_literals;
using platform::clipboard::FakeClipboard;
const std::string W = "WARN velmora_host::streaming: ";

messages::Value parse(const std::string& s) {
  auto v = messages::parse_json_value(s);
  EXPECT_TRUE(v.ok());
  return v.ok() ? std::move(*v) : messages::Value();
}

ClipboardBytes noise_png(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  std::mt19937 gen(seed);
  clipboard::RgbaImage img{w, h, clipboard::Bytes(static_cast<std::size_t>(w) * h * 4)};
  for (auto& b : img.pixels) b = static_cast<std::uint8_t>(gen());
  return *clipboard::encode_png(img);
}

// An IHDR-only PNG head with the given size and bit depth (not decodable further).
ClipboardBytes png_head(std::uint32_t w, std::uint32_t h, std::uint8_t depth) {
  ClipboardBytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (auto v : {w, h})
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  b.insert(b.end(), {depth, 6, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

// A channel whose buffered amount the test steers and whose sends it reads.
struct FakeChannel final : ClipboardChannel {
  explicit FakeChannel(std::string l) : name(std::move(l)) {}
  std::string label() override { return name; }
  bool is_open() override { return open.load(); }
  runtime::Task<std::uint64_t> buffered_amount() override {
    std::lock_guard l(mu);
    if (!script.empty()) {
      buffered = script.front();
      script.erase(script.begin());
    }
    co_return buffered;
  }
  runtime::Task<base::Status> send_text(std::string text) override {
    std::lock_guard l(mu);
    sent.push_back(std::move(text));
    co_return base::ok();
  }
  std::vector<std::string> frames() {
    std::lock_guard l(mu);
    return sent;
  }
  void set_buffered(std::uint64_t v) {
    std::lock_guard l(mu);
    buffered = v;
  }
  std::string name;
  std::atomic<bool> open{true};
  std::mutex mu;
  std::uint64_t buffered = 0;
  std::vector<std::uint64_t> script;  // amounts read next, one per look
  std::vector<std::string> sent;
};

class ClipboardStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clipboard::install_clipboard(fake);
    clipboard::LAST_FINGERPRINT.store(0);
    clipboard::image_gate().forget_arrivals();
  }
  void TearDown() override {
    clipboard::install_clipboard(nullptr);
    // The gate is the process's: a test that narrowed its budgets and stopped half-way must not
    // leave them to the next.
    clipboard::image_gate().set_budgets(clipboard::kHostImageBudget, clipboard::kViewerImageBudget);
  }

  template <class R>
  R run(runtime::Task<R> t) {
    return rt.block_on(std::move(t));
  }
  void run(runtime::Task<void> t) { rt.block_on(std::move(t)); }

  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& l : capture.short_lines())
      if (l.rfind("WARN", 0) == 0) out.push_back(l);
    return out;
  }

  // A viewer with a main channel and, when asked, a companion; both end at fake channels.
  std::shared_ptr<FakeChannel> add_viewer(const std::string& id) {
    auto placeholder = std::make_shared<rtc::DataChannel>(nullptr);
    auto fake_channel = std::make_shared<FakeChannel>("input-reliable");
    channels[placeholder.get()] = fake_channel;
    run([](SharedViewers v, std::string id, std::shared_ptr<rtc::DataChannel> ch) -> runtime::Task<void> {
      auto g = co_await v->lock();
      (*g)[id].input_reliable = ch;
    }(registries.viewers, id, placeholder));
    keep.push_back(placeholder);
    return fake_channel;
  }
  std::shared_ptr<FakeChannel> add_companion(const std::string& id) {
    auto placeholder = std::make_shared<rtc::DataChannel>(nullptr);
    auto fake_channel = std::make_shared<FakeChannel>("clipboard");
    channels[placeholder.get()] = fake_channel;
    run([](ClipboardPeers p, std::string id, std::shared_ptr<rtc::DataChannel> ch) -> runtime::Task<void> {
      auto g = co_await p->lock();
      (*g)[id].channel = ch;
    }(registries.clipboard_peers, id, placeholder));
    keep.push_back(placeholder);
    return fake_channel;
  }

  ClipboardRegistries make_registries() {
    ClipboardRegistries r;
    r.viewers = std::make_shared<AsyncMutex<ViewerMap>>();
    r.clipboard_peers = std::make_shared<AsyncMutex<std::map<std::string, ClipboardCompanion>>>();
    r.adapt = [this](const std::shared_ptr<rtc::DataChannel>& ch) -> std::shared_ptr<ClipboardChannel> {
      auto it = channels.find(ch.get());
      return it == channels.end() ? nullptr : it->second;
    };
    return r;
  }

  // Without a relay of its own, a frame goes to a relay whose worker the test holds.
  bool handle(const std::string& frame, const std::string& from = "A", ClipboardSyncHandle relay = nullptr) {
    return run(handle_clipboard_message(frame, from, store, relay ? std::move(relay) : held_relay));
  }

  base::PausedClock clock;
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<FakeClipboard> fake = std::make_shared<FakeClipboard>();
  std::map<rtc::DataChannel*, std::shared_ptr<ClipboardChannel>> channels;
  std::vector<std::shared_ptr<rtc::DataChannel>> keep;
  ClipboardRegistries registries = make_registries();
  SharedClipboardAssemblies store = std::make_shared<ClipboardAssemblies>();
  std::pair<runtime::watch::Sender<SharedClipboardRelayItem>, runtime::watch::Receiver<SharedClipboardRelayItem>> held =
      runtime::watch::channel<SharedClipboardRelayItem>(nullptr);
  ClipboardSyncHandle held_relay = std::make_shared<ClipboardRelaySender>(std::move(held.first));
};

// ---- Frames ----

TEST(ClipboardFrames, PngSizesGiveTheirFramesOrErrors) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> data_lengths;  // empty: an error
    const char* format;
  };
  const std::vector<Case> cases = {
      {43'008, {57'344}, "image"},
      {43'009, {57'344, 4}, "image_chunk"},
      {100'000, {57'344, 57'344, 18'648}, "image_chunk"},
      {6'290'688, {}, "image_chunk"},
      {6'290'689, {}, nullptr},
      {0, {}, nullptr},
  };
  for (const auto& c : cases) {
    ClipboardBytes png(c.size, 0x5A);
    auto frames = build_clipboard_image_frames(png);
    if (!c.format) {
      ASSERT_FALSE(frames.ok()) << c.size;
      EXPECT_EQ(frames.error(), "clipboard PNG exceeds aggregate limit");
      continue;
    }
    ASSERT_TRUE(frames.ok()) << c.size;
    ClipboardBytes joined;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const auto& f = (*frames)[i];
      EXPECT_LE(f.size(), kClipboardFrameBudget);
      auto v = parse(f);
      EXPECT_EQ(v.find("format")->as_string(), c.format);
      EXPECT_EQ(messages::to_json(v), f) << "compact, keys in order";
      const auto& data = v.find("data")->as_string();
      if (!c.data_lengths.empty()) {
        EXPECT_EQ(data.size(), c.data_lengths[i]) << c.size << " chunk " << i;
      }
      auto bytes = decode_base64_strict(data);
      joined.insert(joined.end(), bytes->begin(), bytes->end());
      if (std::string(c.format) == "image_chunk") {
        EXPECT_EQ(v.find("chunk_index")->as_u64(), i);
        EXPECT_EQ(v.find("chunk_count")->as_u64(), frames->size());
        EXPECT_EQ(v.find("total_bytes")->as_u64(), c.size);
        ids.insert(v.find("transfer_id")->as_string());
      }
    }
    EXPECT_EQ(joined, png);
    if (c.size == 6'290'688) {
      EXPECT_EQ(frames->size(), 147u);
      EXPECT_EQ(decode_base64_strict(parse(frames->back()).find("data")->as_string())->size(), 11'520u);
    }
    if (std::string(c.format) == "image_chunk") {
      ASSERT_EQ(ids.size(), 1u);
      EXPECT_EQ(ids.begin()->size(), 36u);
      EXPECT_EQ((*ids.begin())[14], '4');
    }
  }
  auto a = build_clipboard_image_frames(ClipboardBytes(50'000, 1));
  auto b = build_clipboard_image_frames(ClipboardBytes(50'000, 1));
  EXPECT_NE(parse(a->front()).find("transfer_id")->as_string(), parse(b->front()).find("transfer_id")->as_string());
  EXPECT_EQ(build_clipboard_image_frames(ClipboardBytes{1, 2, 3})->front(),
            R"({"data":"AQID","format":"image","mime":"image/png","type":"clipboard"})");
}

TEST(ClipboardFrames, TextComesBackUnchangedAndBase64IsStrict) {
  const std::string text = "quote \" backslash \\ line\nbreak tab\t \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \x01";
  const auto frame = build_clipboard_text_frame(text);
  auto v = parse(frame);
  EXPECT_EQ(v.find("text")->as_string(), text);
  EXPECT_EQ(build_clipboard_text_frame("hi"), R"({"format":"text","text":"hi","type":"clipboard"})");

  EXPECT_EQ(decode_base64_strict("AAA="), (ClipboardBytes{0, 0}));
  EXPECT_EQ(decode_base64_strict("AQ=="), (ClipboardBytes{1}));
  for (const char* bad : {"AAA", "AR==", "AAB=", "AA AA", "A===", "AA=A", "AAAA\n"}) {
    EXPECT_FALSE(decode_base64_strict(bad)) << bad;
  }
}

// ---- Receiving ----

TEST_F(ClipboardStreamingTest, FramesAreClassifiedBeforeAndAfterParsing) {
  struct Case {
    std::string frame;
    bool handled;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {R"({"type":"clipboard","text":"hi"})", true, {"hi"}},
      {R"({"format":"text","text":5,"type":"clipboard"})", true, {}},
      {R"({"format":"text","text":"x","type":"note"})", false, {}},
      {R"({"format":"text","text":"x","type":"clip\u0062oard"})", false, {}},
      {R"(["clipboard"])", false, {}},
      {R"({})", false, {}},
      {R"({"format":"text","type":"clipboard")", true, {}},
      {R"({"format":"rtf","type":"clipboard"})", true, {}},
      {R"({"type":"key","scanCode":30})", false, {}},
  };
  for (const auto& c : cases) {
    auto before = fake->written_texts().size();
    EXPECT_EQ(handle(c.frame), c.handled) << c.frame;
    auto texts = fake->written_texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end()), c.written)
        << c.frame;
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ClipboardStreamingTest, SizeLimitsOfChunkAndOtherFrames) {
  auto padded = [](std::string head, std::size_t size) {
    head += std::string(size - head.size() - 1, ' ');
    return head + "}";
  };
  const std::string chunk_head = R"({"format" : "image_chunk","type":"clipboard")";
  EXPECT_TRUE(handle(padded(chunk_head, 61'440)));
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                W + "Dropping malformed clipboard image chunk from A: unsupported clipboard chunk envelope"}));
  EXPECT_TRUE(handle(padded(chunk_head, 61'441)));
  EXPECT_EQ(warnings().back(), W + "Dropping oversized clipboard chunk from A (61441 bytes)");

  const std::string text_head = R"({"format":"text","type":"clipboard","text":"big")";
  EXPECT_TRUE(handle(padded(text_head, 8'388'608)));
  EXPECT_EQ(fake->written_texts(), (std::vector<std::string>{"big"}));
  EXPECT_TRUE(handle(padded(text_head, 8'388'609)));
  EXPECT_EQ(warnings().back(), W + "Dropping oversized clipboard message from A (8388609 bytes)");
  EXPECT_EQ(fake->written_texts().size(), 1u);
}

std::string chunk_json(const std::string& id, std::uint64_t index, std::uint64_t count, std::uint64_t total,
                       const std::string& data) {
  messages::Value v = messages::Value::object();
  v.set("chunk_count", count);
  v.set("chunk_index", index);
  v.set("data", data);
  v.set("format", "image_chunk");
  v.set("mime", "image/png");
  v.set("total_bytes", total);
  v.set("transfer_id", id);
  v.set("type", "clipboard");
  return messages::to_json(v);
}

TEST_F(ClipboardStreamingTest, ChunkMetadataAndBodyLimits) {
  const std::string id = "0b3c9a1e-6a43-4b2f-9d8e-1f2a3b4c5d6e";
  const std::string one = encode_base64(ClipboardBytes{1});
  struct Case {
    std::string frame;
    std::string error;  // empty: accepted (waits for more chunks)
  };
  const std::vector<Case> cases = {
      {chunk_json(id, 0, 147, 6'290'688, one), ""},
      {chunk_json(id, 0, 148, 6'290'688, one), "clipboard chunk metadata exceeds limits"},
      {chunk_json(id, 0, 147, 6'290'689, one), "clipboard chunk metadata exceeds limits"},
      {chunk_json(id, 0, 2, 1, one), "clipboard chunk metadata exceeds limits"},
      {chunk_json(id, 2, 2, 10, one), "clipboard chunk metadata exceeds limits"},
      {chunk_json(id, 0, 2, 10, std::string(57'348, 'A')), "clipboard chunk body exceeds limits"},
      {chunk_json(id, 0, 2, 10, "AAA"), "clipboard chunk is not valid base64"},
      {chunk_json("0B3C9A1E-6A43-4B2F-9D8E-1F2A3B4C5D6", 0, 2, 10, one), "malformed clipboard chunk metadata"},
      {chunk_json("0b3c9a1e+6a43-4b2f-9d8e-1f2a3b4c5d6e", 0, 2, 10, one), "malformed clipboard chunk metadata"},
      {R"({"chunk_count":2,"chunk_index":0.0,"data":"AQ==","format":"image_chunk","mime":"image/png","total_bytes":10,"transfer_id":")" +
           id + R"(","type":"clipboard"})",
       "malformed clipboard chunk metadata"},
      {R"({"chunk_count":2,"chunk_index":0,"data":"AQ==","format":"image_chunk","mime":"image/jpeg","total_bytes":10,"transfer_id":")" +
           id + R"(","type":"clipboard"})",
       "unsupported clipboard chunk envelope"},
  };
  for (const auto& c : cases) {
    capture.sink().clear();
    EXPECT_TRUE(handle(c.frame));
    if (c.error.empty()) {
      EXPECT_TRUE(warnings().empty()) << c.frame.substr(0, 120);
    } else {
      EXPECT_EQ(warnings(),
                (std::vector<std::string>{W + "Dropping malformed clipboard image chunk from A: " + c.error}))
          << c.frame.substr(0, 120);
    }
  }
  // "AAA=" is two bytes: with total 2 in one chunk the image is complete (and not a PNG).
  capture.sink().clear();
  EXPECT_TRUE(handle(chunk_json(id, 0, 1, 2, "AAA=")));
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{W + "Dropping invalid or over-dimensioned clipboard PNG from A (2 bytes)"}));
}

TEST_F(ClipboardStreamingTest, ChunksInAnyOrderRebuildAndDuplicatesAndConflictsAreJudged) {
  const auto png = noise_png(120, 120);  // ~57 kB: two chunks; more pixels for three
  const auto big = noise_png(160, 160);
  auto frames = *build_clipboard_image_frames(big);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(handle(frames[2]));
  EXPECT_TRUE(handle(frames[0]));
  EXPECT_TRUE(handle(frames[0])) << "a duplicate with the same bytes";
  EXPECT_TRUE(fake->written_pngs().empty());
  EXPECT_TRUE(handle(frames[1]));
  ASSERT_EQ(fake->written_pngs().size(), 1u);
  EXPECT_EQ(clipboard::decode_png(fake->written_pngs()[0])->pixels, clipboard::decode_png(big)->pixels);
  EXPECT_EQ(clipboard::LAST_FINGERPRINT.load(), clipboard::fingerprint_image(*clipboard::read_image_png()))
      << "the fingerprint is the read-back's, as the poller will see it";
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(run(store->entries.lock())->empty());

  // A conflicting duplicate abandons the whole transfer.
  auto again = *build_clipboard_image_frames(big);
  auto v = parse(again[1]);
  std::string data = v.find("data")->as_string();
  data[0] = data[0] == 'A' ? 'B' : 'A';
  v.set("data", data);
  EXPECT_TRUE(handle(again[1]));
  EXPECT_TRUE(handle(messages::to_json(v)));
  EXPECT_EQ(warnings().back(),
            W + "Dropping malformed clipboard image chunk from A: conflicting duplicate clipboard chunk");
  EXPECT_TRUE(run(store->entries.lock())->empty());
  EXPECT_TRUE(handle(again[0]));
  EXPECT_TRUE(handle(again[2]));
  EXPECT_EQ(fake->written_pngs().size(), 1u) << "the earlier chunk is gone with the transfer";

  // Chunks that sum to less than declared.
  const std::string id = "11111111-2222-4333-8444-555555555555";
  EXPECT_TRUE(handle(chunk_json(id, 0, 2, 10, encode_base64(ClipboardBytes{1, 2}))));
  EXPECT_TRUE(handle(chunk_json(id, 1, 2, 10, encode_base64(ClipboardBytes{3}))));
  EXPECT_EQ(warnings().back(),
            W + "Dropping malformed clipboard image chunk from A: clipboard image size does not match metadata");
  (void)png;
}

TEST_F(ClipboardStreamingTest, FifthTransferEvictsTheOldestAndIdleTransfersExpire) {
  auto id = [](int i) { return "00000000-0000-4000-8000-00000000000" + std::to_string(i); };
  const std::string one = encode_base64(ClipboardBytes{7});
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(handle(chunk_json(id(i), 0, 2, 2, one)));
    clock.advance(1s);
  }
  EXPECT_TRUE(handle(chunk_json(id(1), 0, 2, 2, one))) << "a duplicate refreshes the first transfer";
  clock.advance(1s);
  EXPECT_TRUE(handle(chunk_json(id(5), 0, 2, 2, one)));
  {
    auto g = run(store->entries.lock());
    EXPECT_EQ(g->transfer_ids(), (std::vector<std::string>{id(1), id(3), id(4), id(5)}));
  }
  EXPECT_TRUE(warnings().empty()) << "eviction is silent";

  // 29 s idle goes on; 32 s idle starts afresh.
  const auto png = noise_png(120, 120, 3);
  auto frames = *build_clipboard_image_frames(png);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(handle(frames[0]));
  clock.advance(29s);
  EXPECT_TRUE(handle(frames[1]));
  EXPECT_EQ(fake->written_pngs().size(), 1u);

  auto later = *build_clipboard_image_frames(png);
  EXPECT_TRUE(handle(later[0]));
  clock.advance(32s);
  EXPECT_TRUE(handle(later[1]));
  EXPECT_EQ(fake->written_pngs().size(), 1u) << "the first chunk expired; the second waits alone";
  EXPECT_EQ(run(store->entries.lock())->size(), 1u);
}

TEST_F(ClipboardStreamingTest, PngHeaderChecksRefuseBeforeAnyWrite) {
  struct Case {
    ClipboardBytes png;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {png_head(16, 16, 16), "Dropping invalid or over-dimensioned clipboard PNG from A (33 bytes)"},
      {png_head(8192, 4097, 8), "Dropping invalid or over-dimensioned clipboard PNG from A (33 bytes)"},
      // More pixels than the largest screen the host streams.
      {png_head(8192, 4096, 8), "Dropping invalid or over-dimensioned clipboard PNG from A (33 bytes)"},
      {png_head(7681, 4320, 8), "Dropping invalid or over-dimensioned clipboard PNG from A (33 bytes)"},
      {png_head(0, 5, 8), "Dropping invalid or over-dimensioned clipboard PNG from A (33 bytes)"},
      {ClipboardBytes(40, 'x'), "Dropping invalid or over-dimensioned clipboard PNG from A (40 bytes)"},
      {ClipboardBytes(6'290'689, 'x'), "Dropping decoded clipboard PNG from A (6290689 bytes)"},
      // Passes the header checks; the codec of the write refuses the rest.
      {png_head(7680, 4320, 8), "Failed to apply clipboard PNG from A; not relaying it"},
  };
  for (const auto& c : cases) {
    capture.sink().clear();
    EXPECT_FALSE(run(apply_clipboard_png(c.png, "A")));
    EXPECT_EQ(warnings(), (std::vector<std::string>{W + c.warning}));
  }
  EXPECT_TRUE(fake->written_pngs().empty());
  EXPECT_EQ(clipboard::LAST_FINGERPRINT.load(), 0u);
}

// A plain picture of any size in a few kB.
ClipboardBytes blank_png(std::uint32_t w, std::uint32_t h) {
  clipboard::RgbaImage img{w, h, clipboard::Bytes(static_cast<std::size_t>(w) * h * 4, 0x40)};
  return *clipboard::encode_png(img);
}

// Found by attack: on a 1280x720 host one 5.5 kB message declaring 7680x4320 took the worker
// from 92 to 1,110 MiB. An image may have no more pixels than the streamed screen (or a Full HD
// picture on a smaller one): those above are refused at the header, before any decode.
TEST_F(ClipboardStreamingTest, ImagesAreCappedAtTheStreamedScreen) {
  fake->set_screen_size(std::pair<std::uint32_t, std::uint32_t>{1280, 720});
  struct Case {
    ClipboardBytes png;
    bool written;
  };
  const std::vector<Case> cases = {
      {blank_png(1920, 1080), true},
      {blank_png(1080, 1920), true},
      {blank_png(1921, 1080), false},
      {png_head(7680, 4320, 8), false},  // decodes no further: a decode would fail otherwise
  };
  for (const auto& c : cases) {
    capture.sink().clear();
    const auto before = fake->written_pngs().size();
    EXPECT_EQ(run(apply_clipboard_png(c.png, "A")).has_value(), c.written);
    EXPECT_EQ(fake->written_pngs().size(), before + (c.written ? 1 : 0));
    EXPECT_EQ(warnings(), c.written ? std::vector<std::string>{}
                                    : std::vector<std::string>{W +
                                                               "Dropping invalid or over-dimensioned clipboard PNG "
                                                               "from A (" +
                                                               std::to_string(c.png.size()) + " bytes)"});
    clipboard::image_gate().forget_arrivals();
  }
  // A larger screen takes larger images.
  fake->set_screen_size(std::pair<std::uint32_t, std::uint32_t>{2560, 1440});
  EXPECT_TRUE(run(apply_clipboard_png(blank_png(2560, 1440), "A")));
  EXPECT_FALSE(run(apply_clipboard_png(blank_png(2561, 1440), "A")));
}

// One viewer sending image after image kept the worker's memory up; a viewer takes in a few
// within a while, whatever the others do.
TEST_F(ClipboardStreamingTest, ABurstOfImagesFromOneViewerIsBounded) {
  base::PausedClock clock;
  const auto png = noise_png(16, 16);
  for (std::size_t i = 0; i < clipboard::kViewerImagesPerWindow; ++i) EXPECT_TRUE(run(apply_clipboard_png(png, "A")));
  capture.sink().clear();
  EXPECT_FALSE(run(apply_clipboard_png(png, "A")));
  const auto refused = warnings();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind(W + "Refused clipboard image from A: 4 images of this viewer's within 10 s (limit 4); "
                                 "image 89504e470d0a1a0a",
                             0),
            0u)
      << refused[0];
  EXPECT_TRUE(run(apply_clipboard_png(png, "B")));
  clock.advance(clipboard::kViewerImageWindow - 1ms);
  EXPECT_FALSE(run(apply_clipboard_png(png, "A")));
  clock.advance(1ms);
  EXPECT_TRUE(run(apply_clipboard_png(png, "A")));
  EXPECT_EQ(fake->written_pngs().size(), clipboard::kViewerImagesPerWindow + 2);
}

// A clipboard that notes, as each write shows on it, what the host believes it holds.
struct NotingClipboard final : platform::clipboard::Clipboard {
  std::uint64_t believed_at_text = 0, believed_at_image = 0;
  std::optional<platform::clipboard::Bytes> last;
  std::uint32_t sequence_number() override { return 1; }
  std::optional<std::string> read_text() override { return std::nullopt; }
  std::optional<platform::clipboard::Bytes> read_png() override { return last; }
  bool write_text(std::string) override {
    believed_at_text = clipboard::LAST_FINGERPRINT.load();
    return true;
  }
  bool write_png(platform::clipboard::Bytes png) override {
    believed_at_image = clipboard::LAST_FINGERPRINT.load();
    last = std::move(png);
    return true;
  }
};

// A viewer's text or image is the host's belief from the moment the selection shows it: the
// poller reads the selection while a large picture's read-back still runs, and sent the viewer
// its own image back.
TEST_F(ClipboardStreamingTest, WhatAViewerSentIsBelievedHeldOnceTheSelectionShowsIt) {
  auto noting = std::make_shared<NotingClipboard>();
  clipboard::install_clipboard(noting);
  EXPECT_TRUE(handle(build_clipboard_text_frame("from the viewer")));
  EXPECT_EQ(noting->believed_at_text, clipboard::fingerprint_text("from the viewer"));
  EXPECT_TRUE(run(apply_clipboard_png(noise_png(16, 16), "A")));
  ASSERT_TRUE(noting->last);
  EXPECT_EQ(noting->believed_at_image, clipboard::fingerprint_image(*noting->last));
}

// A clipboard whose image writes wait until the test lets them go.
struct HoldingClipboard final : platform::clipboard::Clipboard {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0, writing = 0;
  std::optional<platform::clipboard::Bytes> last;
  std::uint32_t sequence_number() override { return 1; }
  std::optional<std::string> read_text() override { return std::nullopt; }
  std::optional<platform::clipboard::Bytes> read_png() override {
    std::lock_guard l(mu);
    return last;
  }
  bool write_text(std::string) override { return true; }
  bool write_png(platform::clipboard::Bytes png) override {
    std::unique_lock l(mu);
    ++started;
    ++writing;
    cv.wait(l, [&] { return open; });
    --writing;
    last = std::move(png);
    return true;
  }
  int count(int HoldingClipboard::*field) {
    std::lock_guard l(mu);
    return this->*field;
  }
  void let_go() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Found by attack: companion-channel messages are handled side by side, and a few kB of PNG may
// declare a huge picture; three at once took the worker to gigabytes, and four viewers with one
// image each to three. The host decodes one image at a time whichever viewer sent it; those above
// the viewer's budget or the host's are refused at once (logged by an excerpt).
TEST_F(ClipboardStreamingTest, ImagesAreDecodedOneAtATimeForAllViewersWithinTheBudgets) {
  runtime::Runtime wide{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  auto holding = std::make_shared<HoldingClipboard>();
  // However the test ends, the held writes end before the run time does.
  struct Release {
    std::shared_ptr<HoldingClipboard> h;
    ~Release() { h->let_go(); }
  } release{holding};
  clipboard::install_clipboard(holding);
  const auto png = noise_png(16, 16);
  auto& gate = clipboard::image_gate();
  gate.set_budgets(3 * 16 * 16 * 4, 2 * 16 * 16 * 4);
  auto first = wide.spawn(apply_clipboard_png(png, "A"));
  ASSERT_TRUE(test_support::eventually([&] { return holding->count(&HoldingClipboard::writing) == 1; }));
  auto second = wide.spawn(apply_clipboard_png(noise_png(16, 16, 2), "A"));
  auto other = wide.spawn(apply_clipboard_png(noise_png(16, 16, 4), "B"));
  // Each asks the display for its pixel cap on the blocking pool before the gate counts it, which
  // a quiet run time does not show: the gate's own count says when both wait for the turn.
  ASSERT_TRUE(test_support::eventually([&] { return gate.declared() == 3 * 16 * 16 * 4; }));
  runtime::testing::settle(wide);
  EXPECT_EQ(holding->count(&HoldingClipboard::started), 1) << "the others wait for the first, another viewer's too";
  // Refused at once, not queued behind the writes held back here: awaited as tasks, so that one
  // let in by mistake fails the test instead of waiting for the writes it holds back.
  auto over = wide.spawn(apply_clipboard_png(noise_png(16, 16, 3), "A"));
  ASSERT_TRUE(test_support::eventually([&] { return over.is_finished(); })) << "A waits for a turn";
  EXPECT_FALSE(*wide.block_on(over.join()));
  auto crowded = wide.spawn(apply_clipboard_png(noise_png(16, 16, 5), "C"));
  ASSERT_TRUE(test_support::eventually([&] { return crowded.is_finished(); })) << "C waits for a turn";
  EXPECT_FALSE(*wide.block_on(crowded.join()));
  const auto refused = warnings();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].rfind(W + "Refused clipboard image from A: 1024 bytes declared with 2048 bytes of this "
                                 "viewer's images in work (limit 2048); image 89504e470d0a1a0a",
                             0),
            0u)
      << refused[0];
  EXPECT_TRUE(refused[0].ends_with(" bytes)")) << "an excerpt, not the image";
  EXPECT_EQ(refused[1].rfind(W + "Refused clipboard image from C: 1024 bytes declared with 3072 bytes of all "
                                 "viewers' images in work (limit 3072); image ",
                             0),
            0u)
      << refused[1];
  holding->let_go();
  for (auto* t : {&first, &second, &other}) {
    auto r = wide.block_on(t->join());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
  }
  EXPECT_EQ(holding->count(&HoldingClipboard::started), 3);
  EXPECT_EQ(gate.declared(), 0u) << "every turn gives its bytes back";
}

TEST_F(ClipboardStreamingTest, BusyClipboardStillRelaysTextButNotImages) {
  auto rx = runtime::watch::channel<SharedClipboardRelayItem>(nullptr);
  auto relay = std::make_shared<ClipboardRelaySender>(std::move(rx.first));
  fake->set_busy(true);
  EXPECT_TRUE(handle(build_clipboard_text_frame("busy text"), "A", relay));
  EXPECT_EQ(clipboard::LAST_FINGERPRINT.load(), clipboard::fingerprint_text("busy text"));
  auto item = rx.second.borrow();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, ClipboardRelayItem::Kind::Text);
  EXPECT_EQ(item->bytes, build_clipboard_text_frame("busy text"));

  const auto png = noise_png(4, 4);
  EXPECT_TRUE(handle(build_clipboard_image_frames(png)->front(), "A", relay));
  EXPECT_EQ(warnings(), (std::vector<std::string>{W + "Failed to apply clipboard PNG from A; not relaying it"}));
  EXPECT_EQ(rx.second.borrow()->kind, ClipboardRelayItem::Kind::Text);

  fake->set_busy(false);
  EXPECT_TRUE(handle(build_clipboard_image_frames(png)->front(), "A", relay));
  EXPECT_EQ(rx.second.borrow()->kind, ClipboardRelayItem::Kind::Png);
  EXPECT_EQ(rx.second.borrow()->bytes, std::string(png.begin(), png.end())) << "the PNG as the viewer sent it";

  rx.second.reset();  // the worker is gone
  EXPECT_TRUE(handle(build_clipboard_text_frame("late"), "A", relay));
  EXPECT_EQ(warnings().back(), W + "Dropping clipboard text relay from A (" +
                                   std::to_string(build_clipboard_text_frame("late").size()) +
                                   " bytes): relay worker stopped");
}

// ---- Delivery ----

TEST(ClipboardDelivery, TargetsServeEachViewerOnceAndSkipTheExcluded) {
  using K = ClipboardTargetKind;
  EXPECT_EQ(choose_clipboard_targets({"A", "B"}, {"A", "C"}, std::string("A")),
            (std::vector<ClipboardTargetId>{{"B", K::Main}, {"C", K::Companion}}));
  EXPECT_EQ(choose_clipboard_targets({"A"}, {"A"}, std::nullopt), (std::vector<ClipboardTargetId>{{"A", K::Main}}));
  EXPECT_TRUE(choose_clipboard_targets({}, {}, std::nullopt).empty());
}

TEST_F(ClipboardStreamingTest, DeliveryReachesMainAndCompanionChannelsOnly) {
  auto a_main = add_viewer("A");
  auto b_main = add_viewer("B");
  auto a_comp = add_companion("A");
  auto c_comp = add_companion("C");
  run(send_clipboard_text(std::string("A"), registries, build_clipboard_text_frame("x")));
  EXPECT_TRUE(a_main->frames().empty());
  EXPECT_TRUE(a_comp->frames().empty());
  EXPECT_EQ(b_main->frames(), (std::vector<std::string>{build_clipboard_text_frame("x")}));
  EXPECT_EQ(c_comp->frames(), b_main->frames());

  // Oversized and closed channels fail with their own texts; the others still receive.
  c_comp->open = false;
  const std::string long_frame = build_clipboard_text_frame(std::string(61'441 - 46, 'y'));
  ASSERT_EQ(long_frame.size(), 61'441u);
  run(send_clipboard_text(std::nullopt, registries, long_frame));
  auto failed = warnings();
  std::sort(failed.begin(), failed.end());  // the writers run side by side
  EXPECT_EQ(failed, (std::vector<std::string>{
                        W + "Clipboard send failed on clipboard channel: dropping oversized clipboard frame "
                            "(61441 bytes, limit 61440)",
                        W + "Clipboard send failed on input-reliable channel: dropping oversized clipboard frame "
                            "(61441 bytes, limit 61440)",
                        W + "Clipboard send failed on input-reliable channel: dropping oversized clipboard frame "
                            "(61441 bytes, limit 61440)"}));
  capture.sink().clear();
  run(send_clipboard_text(std::nullopt, registries, build_clipboard_text_frame("z")));
  EXPECT_EQ(
      warnings(),
      (std::vector<std::string>{W + "Clipboard send failed on clipboard channel: clipboard data channel is not open"}));
  EXPECT_EQ(a_main->frames().size(), 1u);

  capture.sink().clear();
  run(send_clipboard_image(std::nullopt, registries, ClipboardBytes{}));
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{W + "Dropping clipboard PNG (0 bytes): clipboard PNG exceeds aggregate limit"}));
}

TEST_F(ClipboardStreamingTest, BackpressureThresholdsAndTheThirtySecondRule) {
  auto frames = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"f1"});
  auto lock = std::make_shared<AsyncMutex<std::monostate>>();

  auto at_mark = std::make_shared<FakeChannel>("m");
  at_mark->set_buffered(524'288);
  run(run_clipboard_channel_writer({at_mark, lock}, frames));
  EXPECT_EQ(at_mark->frames().size(), 1u) << "exactly the high-water mark sends at once";

  auto above = std::make_shared<FakeChannel>("m");
  above->set_buffered(524'289);
  auto h = runtime::spawn(rt.executor(), run_clipboard_channel_writer({above, lock}, frames));
  runtime::testing::advance(rt, 100ms);
  EXPECT_TRUE(above->frames().empty());
  above->set_buffered(131'073);
  runtime::testing::advance(rt, 100ms);
  EXPECT_TRUE(above->frames().empty()) << "waits for the low-water mark";
  above->set_buffered(131'072);
  runtime::testing::advance(rt, 10ms);
  EXPECT_EQ(above->frames().size(), 1u);
  EXPECT_TRUE(run(h.join()).ok());

  // Stuck: fails a little after 30 s; shrinking slowly never fails.
  auto stuck = std::make_shared<FakeChannel>("stuck");
  stuck->set_buffered(600'000);
  auto s = runtime::spawn(rt.executor(), run_clipboard_channel_writer({stuck, lock}, frames));
  runtime::testing::advance(rt, 30s);
  EXPECT_TRUE(warnings().empty());
  runtime::testing::advance(rt, 10ms);
  EXPECT_TRUE(s.is_finished());
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{W + "Clipboard send failed on stuck channel: clipboard data channel made "
                                          "no backpressure progress for 30 seconds"}));
  EXPECT_TRUE(stuck->frames().empty());

  auto slow = std::make_shared<FakeChannel>("slow");
  for (std::uint64_t i = 0; i < 40; ++i) slow->script.push_back(600'000 - i);
  for (int i = 0; i < 20; ++i) slow->script.push_back(600'000 - 40);  // 20 looks without progress
  slow->script.push_back(1000);
  slow->set_buffered(600'000);
  capture.sink().clear();
  auto w = runtime::spawn(rt.executor(), run_clipboard_channel_writer({slow, lock}, frames));
  for (int i = 0; i < 70; ++i) {
    runtime::testing::advance(rt, 2ms);
  }
  EXPECT_EQ(slow->frames().size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ClipboardStreamingTest, TwoItemsNeverInterleaveOnOneChannel) {
  auto b = add_viewer("B");
  b->set_buffered(600'000);  // holds the first item until released
  auto first = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"1a", "1b", "1c"});
  auto second = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"2a", "2b", "2c"});
  auto h1 = runtime::spawn(rt.executor(), send_clipboard_frame(std::nullopt, registries, first));
  runtime::testing::advance(rt, 10ms);
  auto h2 = runtime::spawn(rt.executor(), send_clipboard_frame(std::nullopt, registries, second));
  runtime::testing::advance(rt, 10ms);
  b->set_buffered(0);
  runtime::testing::advance(rt, 10ms);
  EXPECT_TRUE(run(h1.join()).ok());
  EXPECT_TRUE(run(h2.join()).ok());
  EXPECT_EQ(b->frames(), (std::vector<std::string>{"1a", "1b", "1c", "2a", "2b", "2c"}));
}

// ---- Relay ----

TEST_F(ClipboardStreamingTest, RelayPassesTheNewestItemToTheOthersAndEndsWithItsSender) {
  auto a = add_viewer("A");
  auto b = add_viewer("B");
  auto c = add_viewer("C");
  auto relay = spawn_clipboard_sync(rt.executor(), "A", registries);
  b->set_buffered(600'000);  // a slow viewer holds up the first delivery
  for (const char* t : {"one", "two", "three"}) {
    EXPECT_TRUE(handle(build_clipboard_text_frame(t), "A", relay));
    runtime::testing::advance(rt, 5ms);
  }
  b->set_buffered(0);
  runtime::testing::advance(rt, 10ms);
  runtime::testing::settle(rt);
  const std::vector<std::string> expected{build_clipboard_text_frame("one"), build_clipboard_text_frame("three")};
  EXPECT_EQ(b->frames(), expected);
  EXPECT_EQ(c->frames(), expected);
  EXPECT_TRUE(a->frames().empty()) << "nothing goes back to the sender";

  // A relayed PNG is framed anew under the host's own transfer id.
  const auto png = noise_png(160, 160, 9);
  auto frames = *build_clipboard_image_frames(png);
  for (const auto& f : frames) EXPECT_TRUE(handle(f, "A", relay));
  runtime::testing::settle(rt);
  EXPECT_TRUE(test_support::eventually([&] { return b->frames().size() == 2 + frames.size(); }));
  EXPECT_NE(parse(b->frames().back()).find("transfer_id")->as_string(),
            parse(frames.back()).find("transfer_id")->as_string());

  // An item published just before the sender goes is still relayed; then the worker ends.
  EXPECT_TRUE(handle(build_clipboard_text_frame("last"), "A", relay));
  std::weak_ptr<ClipboardRelaySender> weak = relay;
  relay.reset();
  runtime::testing::settle(rt);
  EXPECT_TRUE(test_support::eventually([&] { return c->frames().back() == build_clipboard_text_frame("last"); }));
}

// ---- Companion and poller ----

TEST_F(ClipboardStreamingTest, CompanionMessagesAreCheckedForUtf8AndKind) {
  auto message = [](std::string s, bool text) {
    rtc::DataChannelMessage m;
    m.is_string = text;
    m.data.assign(s.begin(), s.end());
    return m;
  };
  run(on_companion_channel_message("A", store, nullptr, message(build_clipboard_text_frame("bin"), false)));
  EXPECT_EQ(fake->written_texts(), (std::vector<std::string>{"bin"}));
  run(on_companion_channel_message("A", store, nullptr, message("{\"type\":\"clipboard\",\"text\":\"\xFF\"}", true)));
  run(on_companion_channel_message("A", store, nullptr, message(R"({"type":"other"})", true)));
  EXPECT_EQ(fake->written_texts().size(), 1u);
  auto lines = capture.short_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), W + "Non-UTF8 frame on clipboard companion channel; dropping"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG velmora_host::streaming: Ignoring non-clipboard frame on companion channel"),
            lines.end());
  capture.sink().clear();
  run(on_companion_channel_close("A", registries.clipboard_peers, std::weak_ptr<rtc::PeerConnection>()));
  EXPECT_EQ(warnings(), (std::vector<std::string>{W + "Clipboard companion channel closed for A"}));
}

// What is not a clipboard frame is offered to the viewer's other requests (Ctrl+Alt+Del, restart
// of a viewer on GameStream); clipboard frames and long texts never are.
TEST_F(ClipboardStreamingTest, CompanionOffersOtherShortMessagesAsRequests) {
  std::vector<std::string> offered;
  CompanionRequests requests = [&](const std::string& viewer, std::string_view text) {
    offered.push_back(viewer + " " + std::string(text));
    return text == R"({"type":"sas"})";
  };
  auto message = [](std::string s) {
    rtc::DataChannelMessage m;
    m.is_string = true;
    m.data.assign(s.begin(), s.end());
    return m;
  };
  run(on_companion_channel_message("A", store, nullptr, message(R"({"type":"sas"})"), requests));
  run(on_companion_channel_message("A", store, nullptr, message(build_clipboard_text_frame("sas")), requests));
  run(on_companion_channel_message("A", store, nullptr, message(R"({"type":"other"})"), requests));
  run(on_companion_channel_message("A", store, nullptr, message(std::string(2000, ' ') + R"({"type":"sas"})"),
                                   requests));
  EXPECT_EQ(offered, (std::vector<std::string>{R"(A {"type":"sas"})", R"(A {"type":"other"})"}));
  EXPECT_EQ(fake->written_texts(), (std::vector<std::string>{"sas"}));
  auto lines = capture.short_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "DEBUG velmora_host::streaming: Ignoring non-clipboard frame on companion channel"),
            2);
}

TEST_F(ClipboardStreamingTest, PollerSendsNewContentOnceAndOnlyWithSomebodyToReceive) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  fake->put_text("before start");
  auto poller = runtime::spawn(rt.executor(), host::run_clipboard_poller(running, registries));
  runtime::testing::advance(rt, 1s);
  fake->put_text("nobody listens");
  runtime::testing::advance(rt, 1s);
  EXPECT_EQ(fake->reads(), 0) << "no viewer: the clipboard is not read";

  auto b = add_viewer("B");
  runtime::testing::advance(rt, 400ms);
  EXPECT_TRUE(test_support::eventually([&] { return b->frames().size() == 1; }));
  EXPECT_EQ(b->frames().back(), build_clipboard_text_frame("nobody listens"));

  fake->put_text("nobody listens");  // same content, new sequence number
  runtime::testing::advance(rt, 400ms);
  runtime::testing::settle(rt);
  fake->put_png(noise_png(8, 8));
  EXPECT_TRUE(test_support::eventually([&] {
    runtime::testing::advance(rt, 400ms);
    return b->frames().size() == 2;
  }));
  EXPECT_EQ(parse(b->frames().back()).find("format")->as_string(), "image");

  // A viewer's text written to the host clipboard is not sent back out.
  EXPECT_TRUE(handle(build_clipboard_text_frame("from A"), "A"));
  for (int i = 0; i < 3; ++i) runtime::testing::advance(rt, 400ms);
  runtime::testing::settle(rt);
  EXPECT_EQ(b->frames().size(), 2u);

  running->store(false);
  runtime::testing::advance(rt, 400ms);
  EXPECT_TRUE(test_support::eventually([&] { return poller.is_finished(); }));
  auto lines = capture.short_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG velmora_host::host: Clipboard poller stopped"), lines.end());
}

}  // namespace
}  // namespace streaming
