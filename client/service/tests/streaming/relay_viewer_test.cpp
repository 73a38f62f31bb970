// The host's viewer sessions end to end through the development relay: registration, admission,
// the offer, the viewer's answer and trickled candidates, media from a synthetic source and the
// clipboard companion, with aiortc and with headless Chromium as the viewer.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "logging/setup.h"
#include "messages/json.h"
#include "runtime/runtime.h"
#include "streaming/hooks.h"
#include "streaming/registration.h"
#include "streaming/setup.h"
#include "test_support/child_process.h"
#include "test_support/dev_relay.h"
#include "test_support/eventually.h"
#include "test_support/media.h"
#include "test_support/temp_dir.h"

namespace streaming {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::eventually;

std::string source_dir() { return std::getenv("VELMORA_SOURCE_DIR"); }

// What the viewer program reported, line by line.
struct Reports {
  std::mutex mu;
  std::vector<std::string> lines;
  std::map<std::string, long> stats;
  void add(const std::string& line) {
    std::lock_guard l(mu);
    lines.push_back(line);
    if (line.rfind("stat ", 0) == 0) {
      std::istringstream in(line.substr(5));
      std::string tok;
      while (in >> tok) {
        auto eq = tok.find('=');
        if (eq != std::string::npos) stats[tok.substr(0, eq)] = std::atol(tok.c_str() + eq + 1);
      }
    }
  }
  // Position of the first line with this prefix; lines.size() when none.
  std::size_t first(const std::string& prefix) {
    std::lock_guard l(mu);
    std::size_t i = 0;
    while (i < lines.size() && lines[i].rfind(prefix, 0) != 0) ++i;
    return i;
  }
  std::string line(std::size_t i) {
    std::lock_guard l(mu);
    return i < lines.size() ? lines[i] : std::string();
  }
  std::size_t count(const std::string& prefix) {
    std::lock_guard l(mu);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
  long stat(const std::string& k) {
    std::lock_guard l(mu);
    auto it = stats.find(k);
    return it == stats.end() ? 0 : it->second;
  }
  std::string dump() {
    std::lock_guard l(mu);
    std::string out;
    for (const auto& s : lines) out += s.substr(0, 200) + "\n";
    return out;
  }
};

// The browser in a process group of its own, with a fresh profile.
class Browser {
 public:
  explicit Browser(const std::string& url)
      : chromium_({"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                   "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile_.path.string(), url},
                  {.pipe_stdin = false, .pipe_stdout = false, .quiet_stdout = true, .own_group = true}) {}

 private:
  test_support::TempDir profile_{"velmora-viewer-chromium"};
  ChildProcess chromium_;
};

void run_viewer_session(const std::string& mode) {
  logging::ScopedCapture capture{"info"};
  test_support::DevRelay relay;
  ASSERT_TRUE(relay.ok()) << relay.error();
  const std::string& token = relay.token();

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
  auto status = std::make_shared<runtime::AsyncMutex<host::WebRtcHostStatus>>();
  auto service = std::make_shared<StreamingService>(signaling::make_shared_client(relay.url(), token), status, nullptr);
  auto hooks = std::make_shared<SessionHooks>();
  hooks->ice_servers = [] { return std::vector<rtc::IceServer>{}; };
  hooks->prepare_direct_reach = []() -> runtime::Task<DirectReachPtr> { co_return nullptr; };
  service->hooks = hooks;
  auto registered = rt.block_on(run_signaling_receiver(service, "box", false));
  ASSERT_TRUE(registered.ok()) << registered.error();
  std::string device_id;
  ASSERT_TRUE(eventually([&] {
    auto d = rt.block_on(status->lock())->device_id;
    if (d) device_id = *d;
    return d.has_value();
  }));

  Reports reports;
  ChildProcess viewer({"/usr/bin/python3", source_dir() + "/tools/devstack/relay_viewer.py", mode,
                       "ws://127.0.0.1:" + relay.port() + "/ws?token=" + token, device_id},
                      {.quiet_stderr = false});
  std::atomic<bool> reading{true};
  std::optional<std::string> page;  // "<port> <token>"
  std::mutex page_mu;
  std::thread reader([&] {
    while (reading) {
      auto line = viewer.read_line(200ms);
      if (!line) continue;
      if (line->rfind("page ", 0) == 0) {
        std::lock_guard l(page_mu);
        page = line->substr(5);
      }
      reports.add(*line);
    }
  });
  std::optional<Browser> browser;
  if (mode == "chromium") {
    ASSERT_TRUE(eventually(
        [&] {
          std::lock_guard l(page_mu);
          return page.has_value();
        },
        20s));
    // The page is served only at the address that shows its token.
    const auto space = page->find(' ');
    ASSERT_NE(space, std::string::npos) << *page;
    browser.emplace("http://127.0.0.1:" + page->substr(0, space) + "/?t=" + page->substr(space + 1));
  }

  // The worker's part: set up every ready pending viewer, in queue order.
  std::optional<std::string> viewer_id;
  ASSERT_TRUE(eventually(
      [&] {
        auto g = rt.block_on(service->tables.pending_viewers->lock());
        if (g->empty() || !g->front().webrtc_ready) return false;
        viewer_id = g->front().viewer_id;
        g->pop_front();
        return true;
      },
      30s, 20ms))
      << reports.dump();
  auto st = rt.block_on(setup_viewer_session(*viewer_id, "test-viewer", service));
  ASSERT_TRUE(st.ok()) << st.error();

  // The synthetic source: H.264 access units and Opus packets, looped.
  auto frames = test_support::encode_video("libx264", 320, 240, 60, 30);
  auto packets = test_support::encode_opus(50);
  ASSERT_FALSE(frames.empty());
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    std::size_t i = 0;
    auto next_video = std::chrono::steady_clock::now();
    while (feeding) {
      auto f = std::make_shared<capture_receiver::EncodedFrame>();
      f->data.assign(frames[i % frames.size()].data.begin(), frames[i % frames.size()].data.end());
      f->is_keyframe = frames[i % frames.size()].keyframe;
      (void)service->media.video_frames.send(std::move(f));
      for (int k = 0; k < 2; ++k) {
        (void)service->media.audio.audio_packets.send(
            std::make_shared<const std::vector<std::uint8_t>>(packets[(2 * i + k) % packets.size()]));
      }
      ++i;
      next_video += 40ms;
      std::this_thread::sleep_until(next_video);
    }
  });

  auto connected = rt.block_on([](SharedViewers v, std::string id) -> runtime::Task<Flag> {
    auto g = co_await v->lock();
    auto it = g->find(id);
    co_return it == g->end() ? nullptr : it->second.connected;
  }(service->tables.viewers, *viewer_id));
  ASSERT_TRUE(connected);
  const bool media = eventually(
      [&] { return connected->load() && reports.stat("video") >= 20 && reports.stat("audio") > 0; }, 60s, 50ms);
  const bool clipboard = eventually([&] { return reports.count("channel clipboard") == 1; }, 30s, 50ms);
  feeding = false;
  feeder.join();

  EXPECT_TRUE(media) << reports.dump();
  EXPECT_TRUE(clipboard) << reports.dump();
  EXPECT_EQ(reports.count("accepted True"), 1u);
  // One main offer, one clipboard offer for two requests, nothing for the file-only peer.
  EXPECT_EQ(reports.count("msg SdpOffer"), 2u) << reports.dump();
  EXPECT_EQ(reports.count("msg SdpOffer data"), 1u);
  EXPECT_EQ(reports.count("msg ConnectionResponse"), 1u);
  // The answer to the request comes before the offer, and the main offer names no connection.
  EXPECT_LT(reports.first("msg ConnectionResponse"), reports.first("msg SdpOffer"));
  EXPECT_EQ(reports.line(reports.first("msg SdpOffer")), "msg SdpOffer");
  EXPECT_EQ(reports.count("channel input-reliable ordered=True maxRetransmits=None") +
                reports.count("channel input-reliable ordered=true maxRetransmits=null"),
            1u)
      << reports.dump();
  EXPECT_EQ(reports.count("channel input-realtime ordered=False maxRetransmits=0") +
                reports.count("channel input-realtime ordered=false maxRetransmits=0"),
            1u);
  EXPECT_EQ(reports.count("channel file ordered=True maxRetransmits=None") +
                reports.count("channel file ordered=true maxRetransmits=null"),
            1u);
  auto lines = capture.short_lines();
  auto has = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("INFO velmora_host::streaming: Processing ")) << "the answer drained the queue";
  if (mode == "aiortc") {
    // aiortc's candidates all came before its answer: the queue held them.
    EXPECT_FALSE(has("INFO velmora_host::streaming: Processing 0 pending ICE candidates"));
  }
  EXPECT_FALSE(service->setup.transport_closed->load());

  reading = false;
  reader.join();
  browser.reset();
  rt.block_on([](SharedViewers v, FileOnlyPeers f, ClipboardPeers c) -> runtime::Task<void> {
    {
      auto g = co_await v->lock();
      for (auto& [id, s] : *g) s.peer_connection->close();
      g->clear();
    }
    {
      auto g = co_await f->lock();
      for (auto& [id, p] : *g) p.peer_connection->close();
      g->clear();
    }
    auto g = co_await c->lock();
    for (auto& [id, p] : *g) p.peer_connection->close();
    g->clear();
  }(service->tables.viewers, service->tables.file_only_peers, service->tables.clipboard_peers));
}

TEST(RelayViewer, AiortcViewerReceivesVideoAndAudioAndOpensEveryChannel) { run_viewer_session("aiortc"); }

TEST(RelayViewer, ChromiumViewerDecodesVideoAndAudioAndOpensEveryChannel) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  run_viewer_session("chromium");
}

}  // namespace
}  // namespace streaming
