// The clipboard road over a private Xvfb in real time: xclip's changes reach every viewer through
// the poller, a viewer's content reaches the host selection and the other viewers only, and
// nothing echoes back. Plus the companion's retirement with real peer connections.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "clipboard/access.h"
#include "clipboard/fingerprint.h"
#include "clipboard/image.h"
#include "host/clipboard_poller.h"
#include "logging/setup.h"
#include "messages/json.h"
#include "platform/clipboard/x11_clipboard.h"
#include "rtc/asio.h"
#include "rtc/peer_connection.h"
#include "runtime/runtime.h"
#include "clipboard_channel/clipboard.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/peer_process.h"
#include "test_support/temp_dir.h"
#include "test_support/rtc_peer.h"
#include "xvfb.h"

namespace streaming {
namespace {

using namespace clipboard_channel;

using namespace std::chrono_literals;
using test_support::eventually;

// Notes the poller's pass in which each frame went out, then hands it on (when there is a real
// channel behind it).
struct RecordingChannel final : ClipboardChannel {
  RecordingChannel(std::string l, host::PollPasses p, std::shared_ptr<ClipboardChannel> to = nullptr)
      : name(std::move(l)), passes(std::move(p)), inner(std::move(to)) {}
  std::string label() override { return name; }
  bool is_open() override { return !inner || inner->is_open(); }
  runtime::Task<std::uint64_t> buffered_amount() override {
    if (!inner) co_return 0;
    co_return co_await inner->buffered_amount();
  }
  runtime::Task<base::Status> send_text(std::string text) override {
    {
      std::lock_guard l(mu);
      sent.push_back({text, passes->load()});
    }
    if (!inner) co_return base::ok();
    co_return co_await inner->send_text(std::move(text));
  }
  std::vector<std::string> frames() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& s : sent) out.push_back(s.first);
    return out;
  }
  std::optional<std::uint64_t> first_pass() {
    std::lock_guard l(mu);
    if (sent.empty()) return std::nullopt;
    return sent.front().second;
  }
  std::string name;
  host::PollPasses passes;
  std::shared_ptr<ClipboardChannel> inner;
  std::mutex mu;
  std::vector<std::pair<std::string, std::uint64_t>> sent;
};

class ClipboardRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = capture_testing::Xvfb::start(320, 240);
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb = std::move(*x);
    auto c = platform::clipboard::X11Clipboard::open(xvfb->display());
    ASSERT_TRUE(c.ok()) << c.error();
    clipboard::install_clipboard(std::shared_ptr<platform::clipboard::Clipboard>(std::move(*c)));
    clipboard::LAST_FINGERPRINT.store(0);
    registries.viewers = std::make_shared<AsyncMutex<ViewerMap>>();
    registries.clipboard_peers = std::make_shared<AsyncMutex<std::map<std::string, ClipboardCompanion>>>();
    registries.adapt = [this](const std::shared_ptr<rtc::DataChannel>& ch) -> std::shared_ptr<ClipboardChannel> {
      std::lock_guard l(mu);
      auto it = channels.find(ch.get());
      return it == channels.end() ? nullptr : it->second;
    };
  }
  void TearDown() override {
    running->store(false);
    clipboard::install_clipboard(nullptr);
  }

  std::shared_ptr<RecordingChannel> add_viewer(const std::string& id) {
    auto placeholder = std::make_shared<rtc::DataChannel>(nullptr);
    auto ch = std::make_shared<RecordingChannel>("input-reliable", passes);
    {
      std::lock_guard l(mu);
      channels[placeholder.get()] = ch;
    }
    rt.block_on([](SharedViewers v, std::string id, std::shared_ptr<rtc::DataChannel> c) -> runtime::Task<void> {
      auto g = co_await v->lock();
      (*g)[id].input_reliable = c;
    }(registries.viewers, id, placeholder));
    keep.push_back(placeholder);
    return ch;
  }

  std::unique_ptr<test_support::ChildProcess> xclip_in(const std::string& data) {
    auto file = dir.path / ("in" + std::to_string(++files));
    std::ofstream(file, std::ios::binary) << data;
    test_support::ChildOptions opts;
    opts.pipe_stdin = false;
    opts.pipe_stdout = false;
    opts.quiet_stdout = true;
    return std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{"/usr/bin/xclip", "-display", xvfb->display(), "-selection", "clipboard", "-quiet",
                                 "-i", file.string()},
        opts);
  }
  // Puts `data` on the host selection and returns once the host sees the change (its sequence
  // number moved), with the poller's pass at that moment: the next pass finds the change.
  std::pair<std::unique_ptr<test_support::ChildProcess>, std::uint64_t> copy_on_host(const std::string& data) {
    const auto before = clipboard::sequence_number();
    auto owner = xclip_in(data);
    EXPECT_TRUE(eventually([&] { return clipboard::sequence_number() != before; }, 5s));
    return {std::move(owner), passes->load()};
  }
  // Starts the poller and returns once it holds its starting point.
  runtime::JoinHandle<void> start_poller(ClipboardRegistries r) {
    auto poller = runtime::spawn(rt.executor(), host::run_clipboard_poller(running, std::move(r), passes));
    EXPECT_TRUE(eventually([&] { return passes->load() >= 1; }, 5s));
    return poller;
  }
  // Returns once `n` more passes have ended.
  void wait_passes(std::uint64_t n) {
    const auto from = passes->load();
    EXPECT_TRUE(eventually([&] { return passes->load() >= from + n; }, 10s));
  }
  std::string xclip_out(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-o"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return capture_testing::run(xvfb->display(), argv).out;
  }

  std::unique_ptr<capture_testing::Xvfb> xvfb;
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::mutex mu;
  std::map<rtc::DataChannel*, std::shared_ptr<ClipboardChannel>> channels;
  std::vector<std::shared_ptr<rtc::DataChannel>> keep;
  ClipboardRegistries registries;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  host::PollPasses passes = std::make_shared<std::atomic<std::uint64_t>>(0);
  test_support::TempDir dir;
  int files = 0;
};

TEST_F(ClipboardRoadTest, HostChangesReachBothViewersAndAViewersItemReachesTheHostAndTheOtherOnly) {
  auto a = add_viewer("A");
  auto b = add_viewer("B");
  auto poller = start_poller(registries);

  auto [owner, copied_in] = copy_on_host("copied on the host");
  const auto frame = build_clipboard_text_frame("copied on the host");
  ASSERT_TRUE(eventually([&] { return a->frames().size() == 1 && b->frames().size() == 1; }, 5s));
  EXPECT_EQ(a->frames()[0], frame);
  EXPECT_EQ(b->frames()[0], frame);
  // Sent by the pass running at the copy or the next one: about one poll period.
  EXPECT_LE(*a->first_pass(), copied_in + 1);

  // Viewer A's text: onto the host selection, to B once, never back to A.
  auto relay = spawn_clipboard_sync(rt.executor(), "A", registries);
  auto store = std::make_shared<ClipboardAssemblies>();
  const auto from_a = build_clipboard_text_frame("typed on A");
  EXPECT_TRUE(rt.block_on(handle_clipboard_message(from_a, "A", store, relay)));
  EXPECT_EQ(xclip_out(), "typed on A");
  ASSERT_TRUE(eventually([&] { return b->frames().size() == 2; }, 3s));
  EXPECT_EQ(b->frames()[1], from_a);

  // A viewer's image likewise; the relay frames it anew for B.
  std::mt19937 gen(5);
  clipboard::RgbaImage img{160, 160, clipboard::Bytes(160 * 160 * 4)};
  for (auto& v : img.pixels) v = static_cast<std::uint8_t>(gen());
  const auto png = *clipboard::encode_png(img);
  auto frames = *build_clipboard_image_frames(png);
  ASSERT_GT(frames.size(), 1u);
  for (const auto& f : frames) EXPECT_TRUE(rt.block_on(handle_clipboard_message(f, "A", store, relay)));
  const auto served = xclip_out({"-t", "image/png"});
  EXPECT_EQ(clipboard::decode_png(clipboard::Bytes(served.begin(), served.end()))->pixels, img.pixels);
  ASSERT_TRUE(eventually([&] { return b->frames().size() == 2 + frames.size(); }, 5s));

  // Three passes later nothing has come back to anybody.
  wait_passes(3);
  EXPECT_EQ(a->frames().size(), 1u);
  EXPECT_EQ(b->frames().size(), 2 + frames.size());

  running->store(false);
  EXPECT_TRUE(eventually([&] { return poller.is_finished(); }, 3s));
}

// Two aiortc viewers on real peer connections and data channels.
struct AiortcViewer {
  std::string id;
  std::shared_ptr<rtc::PeerConnection> pc;
  test_support::Waiter w;
  std::mutex m;
  std::string answer;
  bool open = false;
  std::vector<std::string> received;
  std::unique_ptr<test_support::InputChannels> channels;
  std::unique_ptr<test_support::PeerProcess> proc;
  std::unique_ptr<test_support::CandidateGate> gate;
  std::vector<std::string> got() {
    std::lock_guard l(m);
    return received;
  }
};

TEST_F(ClipboardRoadTest, TwoAiortcViewersShareTheClipboardWithoutEcho) {
  ClipboardRegistries real;  // the stack's own channels
  real.viewers = registries.viewers;
  real.clipboard_peers = registries.clipboard_peers;
  const std::string script =
      std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/client/service/tests/streaming/peers/clipboard_viewer.py";
  std::vector<std::unique_ptr<AiortcViewer>> viewers;
  std::vector<ClipboardSyncHandle> relays;
  for (const char* id : {"A", "B"}) {
    auto v = std::make_unique<AiortcViewer>();
    v->id = id;
    auto pc = rtc::Api::with_defaults().new_peer_connection({}, rtc::asio_executor(rt.executor()));
    ASSERT_TRUE(pc.ok()) << pc.error();
    v->pc = *pc;
    auto relay = spawn_clipboard_sync(rt.executor(), id, real);
    relays.push_back(relay);
    auto store = std::make_shared<ClipboardAssemblies>();
    auto ex = rt.executor();
    v->channels = std::make_unique<test_support::InputChannels>(
        *v->pc, v->w,
        [ex, id = std::string(id), store, relay](const std::string& label, const rtc::DataChannelMessage& msg) {
          if (label != "input-reliable" || !msg.is_string) return;
          (void)runtime::spawn(ex, handle_clipboard_message(std::string(msg.text()), id, store, relay));
        });
    AiortcViewer* raw = v.get();
    v->proc = std::make_unique<test_support::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", script}, [raw](const std::string& kind, const std::string& text) {
          {
            std::lock_guard l(raw->m);
            if (kind == "answer") raw->answer = text;
            if (kind == "open") raw->open = true;
            if (kind == "recv") raw->received.push_back(text);
          }
          raw->w.notify();  // not under `m`: the waiting side takes `m` under the waiter's lock
        });
    v->gate = std::make_unique<test_support::CandidateGate>(*v->pc, [raw](const rtc::IceCandidateInit& c) {
      raw->proc->send("candidate", c.sdp_mid.value_or("0") + ":" + c.candidate);
    });
    auto started = test_support::offer_and_apply_answer(
        *v->pc, *v->gate, [raw](const std::string& sdp) { raw->proc->send("offer", sdp); }, {v->w, v->m, v->answer},
        40s);
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(v->w.wait(
        [raw] {
          std::lock_guard l(raw->m);
          return raw->open && raw->channels->opened >= 1;
        },
        30s));
    rt.block_on([](SharedViewers map, std::string id, std::shared_ptr<rtc::DataChannel> ch) -> runtime::Task<void> {
      auto g = co_await map->lock();
      (*g)[id].input_reliable = ch;
    }(real.viewers, id, v->channels->reliable));
    viewers.push_back(std::move(v));
  }
  auto& a = *viewers[0];
  auto& b = *viewers[1];
  // The poller's sends, noted on their way to the real channels.
  std::map<rtc::DataChannel*, std::shared_ptr<RecordingChannel>> stamped;
  real.adapt = [&](const std::shared_ptr<rtc::DataChannel>& ch) -> std::shared_ptr<ClipboardChannel> {
    auto inner = clipboard_channel_of(ch);
    if (!inner) return nullptr;
    std::lock_guard l(mu);
    auto& s = stamped[ch.get()];
    if (!s) s = std::make_shared<RecordingChannel>(inner->label(), passes, inner);
    return s;
  };
  auto poller = start_poller(real);

  auto [owner, copied_in] = copy_on_host("copied for two");
  ASSERT_TRUE(eventually([&] { return a.got().size() == 1 && b.got().size() == 1; }, 5s));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(stamped.size(), 2u);
    for (auto& [key, ch] : stamped) EXPECT_LE(*ch->first_pass(), copied_in + 1) << "about one poll period";
  }
  EXPECT_EQ(a.got()[0], build_clipboard_text_frame("copied for two"));
  EXPECT_EQ(b.got()[0], a.got()[0]);

  const auto from_a = build_clipboard_text_frame("sent by A");
  a.proc->send("send", from_a);
  ASSERT_TRUE(eventually([&] { return b.got().size() == 2; }, 5s));
  EXPECT_EQ(b.got()[1], from_a);
  EXPECT_EQ(xclip_out(), "sent by A");
  wait_passes(3);
  EXPECT_EQ(a.got().size(), 1u) << "nothing echoes back to A";
  EXPECT_EQ(b.got().size(), 2u) << "the poller does not send A's text again";

  running->store(false);
  EXPECT_TRUE(eventually([&] { return poller.is_finished(); }, 3s));
  for (auto& v : viewers) v->pc->close();
}

TEST(ClipboardCompanionClose, RetiresOnlyItsOwnConnection) {
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  auto make_pc = [&] {
    auto pc = rtc::Api().new_peer_connection({}, rtc::asio_executor(rt.executor()));
    EXPECT_TRUE(pc.ok());
    return *pc;
  };
  auto peers = std::make_shared<AsyncMutex<std::map<std::string, ClipboardCompanion>>>();
  auto old_pc = make_pc();
  auto new_pc = make_pc();
  rt.block_on([](ClipboardPeers p, std::shared_ptr<rtc::PeerConnection> pc) -> runtime::Task<void> {
    auto g = co_await p->lock();
    (*g)["A"].peer_connection = pc;
  }(peers, new_pc));

  rt.block_on(on_companion_channel_close("A", peers, old_pc));
  EXPECT_EQ(rt.block_on(peers->lock())->size(), 1u) << "a newer companion of the viewer stays";
  EXPECT_FALSE(new_pc->closed());
  EXPECT_FALSE(old_pc->closed()) << "a connection without an entry is left to its owner";

  rt.block_on(on_companion_channel_close("A", peers, new_pc));
  EXPECT_TRUE(rt.block_on(peers->lock())->empty());
  EXPECT_TRUE(new_pc->closed());
  old_pc->close();
}

}  // namespace
}  // namespace streaming
