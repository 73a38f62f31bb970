// End to end with aiortc as the viewer: our peer connections with a `file` channel and an
// on-demand companion's `file-bulk` channel, the handlers installed as the viewer-session code
// installs them, and 20 MB downloads checked by SHA-256 on the viewer's side.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "file_transfer/file_transfer.h"
#include "streaming/callbacks.h"
#include "streaming/peers.h"
#include "logging/setup.h"
#include "rtc/asio.h"
#include "rtc/peer_connection.h"
#include "runtime/runtime.h"
#include "test_support/child_process.h"
#include "test_support/peer_process.h"
#include "test_support/rtc_peer.h"
#include "test_support/temp_dir.h"

namespace streaming {
namespace {

using namespace file_transfer;

using namespace std::chrono_literals;

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return test_support::hex_encode(std::string(reinterpret_cast<char*>(md), sizeof md));
}

std::string file_viewer_script() {
  return std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/client/service/tests/file_transfer/peers/file_viewer.py";
}

// The viewer program, line by line. Once it ends, every wait gives up at once: what it wrote to
// stderr is in failure().
class Viewer {
 public:
  explicit Viewer(std::vector<std::string> argv = {"/usr/bin/python3", file_viewer_script()})
      : stderr_path_(stderr_dir_.path / "viewer.stderr"),
        child_(std::move(argv), {.quiet_stderr = false, .stderr_file = stderr_path_.string(), .terminate = false}) {
    reader_ = std::thread([this] {
      while (auto line = child_.read_line(std::chrono::hours(1))) {
        auto sp = line->find(' ');
        std::string kind = line->substr(0, sp);
        std::string text = sp == std::string::npos ? "" : test_support::hex_decode(line->substr(sp + 1));
        {
          std::lock_guard l(mu);
          lines.emplace_back(kind, text);
        }
        waiter.notify();
      }
      gone_ = true;
      waiter.notify();
    });
  }
  ~Viewer() {
    send("quit", "");
    child_.stop();
    reader_.join();
  }
  void send(const std::string& kind, const std::string& text) {
    child_.write_line(kind + " " + test_support::hex_encode(text));
  }
  // The text of the first line of `kind` whose text starts with `prefix`.
  std::optional<std::string> find(const std::string& kind, const std::string& prefix) {
    std::lock_guard l(mu);
    for (const auto& [k, t] : lines)
      if (k == kind && t.rfind(prefix, 0) == 0) return t;
    return std::nullopt;
  }
  // Until `done` holds, the limit passes or the program ends.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    waiter.wait([&] { return done() || gone_; }, limit);
    return done();
  }
  bool wait_for(const std::string& kind, const std::string& prefix, std::chrono::milliseconds limit = 60s) {
    return wait([&] { return find(kind, prefix).has_value(); }, limit);
  }
  std::size_t chunks(const std::string& label, const std::string& id) {
    std::lock_guard l(mu);
    std::size_t n = 0;
    for (const auto& [k, t] : lines)
      if (k == "chunks" && t.rfind(label + "|" + id + "|", 0) == 0)
        n = std::stoul(t.substr(label.size() + id.size() + 2));
    return n;
  }
  bool gone() const { return gone_; }
  // Why a wait failed: the viewer's end and its stderr, or the last error line it sent.
  std::string failure() {
    if (!gone_) return "viewer error: " + find("error", "").value_or("none");
    std::ifstream f(stderr_path_);
    std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return "the viewer program ended; its stderr:\n" + err;
  }

  test_support::Waiter waiter;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;

 private:
  test_support::TempDir stderr_dir_;
  std::filesystem::path stderr_path_;
  std::atomic<bool> gone_{false};
  test_support::ChildProcess child_;
  std::thread reader_;
};

TEST(AiortcFileViewer, AViewerThatEndsFailsTheWaitsAtOnceWithItsStderr) {
  Viewer viewer({"/usr/bin/python3", "-c", "import sys; sys.stderr.write('no aiortc here'); sys.exit(3)"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(viewer.wait_for("open", "file", 60s));
  EXPECT_FALSE(viewer.wait([] { return false; }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(viewer.gone());
  viewer.send("download", "file|x|/");  // a line to a program that has ended is lost, quietly
  EXPECT_NE(viewer.failure().find("no aiortc here"), std::string::npos) << viewer.failure();
}

std::size_t registry_size(runtime::Runtime& rt, DownloadRegistry d) {
  return rt.block_on([](DownloadRegistry d) -> runtime::Task<std::size_t> {
    auto g = co_await d->lock();
    co_return g->size();
  }(d));
}

TEST(AiortcFileViewer, DownloadsOnBothChannelsAndTheCompanionsClose) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 3});
  test_support::TempDir dir;
  std::string content(20u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 4093) & 0xFF);
  std::ofstream(dir.path / "big.bin", std::ios::binary) << content;
  const std::string path = (dir.path / "big.bin").string();

  auto uploads = std::make_shared<AsyncMutex<std::map<std::string, UploadRecord>>>();
  auto downloads = std::make_shared<AsyncMutex<std::map<std::string, std::shared_ptr<DownloadRecord>>>>();
  auto file_only = std::make_shared<AsyncMutex<std::map<std::string, CompanionPeer>>>();
  auto files = std::make_shared<ConsoleFiles>([] { return std::optional<uid_t>(::geteuid()); });

  auto api = rtc::Api::with_defaults();
  auto main_pc = api.new_peer_connection({}, rtc::asio_executor(rt.executor())).value();
  auto bulk_pc = api.new_peer_connection({}, rtc::asio_executor(rt.executor())).value();
  auto other_pc = api.new_peer_connection({}, rtc::asio_executor(rt.executor())).value();
  auto file_ch = main_pc->create_data_channel("file").value();
  auto bulk_ch = bulk_pc->create_data_channel("file-bulk").value();
  rt.block_on([](FileOnlyPeers reg, CompanionPeer mine, CompanionPeer other) -> runtime::Task<void> {
    auto g = co_await reg->lock();
    g->emplace("V1", std::move(mine));
    g->emplace("V2", std::move(other));
  }(file_only, CompanionPeer{bulk_pc, bulk_ch}, CompanionPeer{other_pc, nullptr}));

  FileChannelSetup main_setup;
  main_setup.kind = FileChannelKind::Main;
  main_setup.uploads = uploads;
  main_setup.downloads = downloads;
  main_setup.files = files;
  install_file_channel_callbacks(file_ch, FileChannelKind::Main, rt.executor(), make_file_channel_handlers(main_setup),
                                 "V1", downloads, uploads);
  FileChannelSetup bulk_setup = main_setup;
  bulk_setup.kind = FileChannelKind::OnDemandFileOnly;
  bulk_setup.retire_companion = [file_only, weak = std::weak_ptr<rtc::PeerConnection>(bulk_pc)](std::string viewer_id) {
    return [](FileOnlyPeers peers, std::string id, std::weak_ptr<rtc::PeerConnection> pc) -> runtime::Task<void> {
      CompanionHome home{std::move(peers), {}};
      auto retiring = retire_companion(std::move(home), std::move(id), std::move(pc));
      (void)co_await std::move(retiring);
    }(file_only, std::move(viewer_id), weak);
  };
  install_file_channel_callbacks(bulk_ch, FileChannelKind::OnDemandFileOnly, rt.executor(),
                                 make_file_channel_handlers(bulk_setup), "V1", downloads, uploads);

  Viewer viewer;
  viewer.waiter.notify();
  auto connect = [&](rtc::PeerConnection& pc, const std::string& conn) {
    auto gate = std::make_shared<test_support::CandidateGate>(pc, [&viewer, conn](const rtc::IceCandidateInit& c) {
      viewer.send("candidate", conn + "|" + c.sdp_mid.value_or("0") + ":" + c.candidate);
    });
    std::mutex am;
    std::string answer;
    std::thread pump([&] {
      viewer.wait_for("answer", conn + "|", 40s);
      std::lock_guard l(am);
      answer = viewer.find("answer", conn + "|").value_or(conn + "|").substr(conn.size() + 1);
      if (answer.empty() && viewer.gone()) answer = "no answer: the viewer ended";  // ends the offer step now
    });
    test_support::Waiter local;
    std::thread relay([&] {
      pump.join();
      local.notify();
    });
    auto st = test_support::offer_and_apply_answer(
        pc, *gate, [&](const std::string& sdp) { viewer.send("offer", conn + "|" + sdp); }, {local, am, answer}, 45s);
    relay.join();
    return std::make_pair(st, gate);
  };
  auto [main_ok, main_gate] = connect(*main_pc, "main");
  ASSERT_TRUE(main_ok.ok()) << main_ok.error() << "\n" << viewer.failure();
  auto [bulk_ok, bulk_gate] = connect(*bulk_pc, "bulk");
  ASSERT_TRUE(bulk_ok.ok()) << bulk_ok.error() << "\n" << viewer.failure();
  ASSERT_TRUE(viewer.wait_for("open", "file-bulk")) << viewer.failure();
  ASSERT_TRUE(viewer.wait_for("open", "file")) << viewer.failure();

  const std::string id1 = "11111111-1111-4111-8111-111111111111";
  const std::string id2 = "22222222-2222-4222-8222-222222222222";
  viewer.send("download", "file|" + id1 + "|" + path);
  viewer.send("download", "file-bulk|" + id2 + "|" + path);
  const std::string want = std::to_string(content.size()) + "|" + sha256_hex(content);
  ASSERT_TRUE(viewer.wait_for("done", "file|" + id1, 180s)) << viewer.failure();
  ASSERT_TRUE(viewer.wait_for("done", "file-bulk|" + id2, 180s)) << viewer.failure();
  EXPECT_EQ(viewer.find("done", "file|" + id1), "file|" + id1 + "|" + want);
  EXPECT_EQ(viewer.find("done", "file-bulk|" + id2), "file-bulk|" + id2 + "|" + want);

  // Two downloads held at their windows, one per channel; closing file-bulk ends only its own
  // and retires only the companion it belongs to.
  logging::ScopedCapture capture{"warn"};
  const std::string id3 = "33333333-3333-4333-8333-333333333333";
  const std::string id4 = "44444444-4444-4444-8444-444444444444";
  viewer.send("download", "file|" + id3 + "|" + path + "|1");
  viewer.send("download", "file-bulk|" + id4 + "|" + path + "|1");
  ASSERT_TRUE(
      viewer.wait([&] { return viewer.chunks("file", id3) >= 18 && viewer.chunks("file-bulk", id4) >= 18; }, 60s))
      << viewer.failure();
  EXPECT_EQ(registry_size(rt, downloads), 2u);
  viewer.send("close", "file-bulk");
  // The download ends first; its companion is retired after it.
  auto companions = [&] {
    return rt.block_on([](FileOnlyPeers f) -> runtime::Task<std::size_t> {
      auto h = co_await f->lock();
      co_return h->size();
    }(file_only));
  };
  ASSERT_TRUE(test_support::eventually([&] { return registry_size(rt, downloads) == 1 && companions() == 1; }, 20s));
  auto left =
      rt.block_on([](DownloadRegistry d, FileOnlyPeers f) -> runtime::Task<std::pair<std::string, std::string>> {
        auto g = co_await d->lock();
        auto h = co_await f->lock();
        co_return std::make_pair(g->begin()->first, h->begin()->first + ":" + std::to_string(h->size()));
      }(downloads, file_only));
  EXPECT_EQ(left.first, id3);
  EXPECT_EQ(left.second, "V2:1");
  EXPECT_TRUE(test_support::eventually([&] { return bulk_pc->closed(); }, 10s));
  EXPECT_FALSE(main_pc->closed());
  EXPECT_FALSE(other_pc->closed());
  auto lines = capture.short_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "WARN velmora_host::streaming: On-demand file-only data channel closed"),
      lines.end());
  main_pc->close();
  other_pc->close();
}

}  // namespace
}  // namespace streaming
