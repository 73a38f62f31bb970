// The direct file port's capability against the viewers that hold it, end to end: two aiortc
// viewers on the worker's own session hooks ask for it on their file channels and use it over
// TCP; a kick and a departure take it from the viewer that goes, at once, and from no other.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "file_server/file_server.h"
#include "logging/setup.h"
#include "messages/json.h"
#include "runtime/runtime.h"
#include "streaming/dispatch.h"
#include "streaming/hooks.h"
#include "streaming/peers.h"
#include "streaming/setup.h"
#include "test_support/eventually.h"
#include "test_support/peer_process.h"
#include "test_support/temp_dir.h"
#include "../../src/main_host/worker_wiring.h"

namespace main_host {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
namespace msg = signaling::msg;

std::string file_viewer_script() {
  return std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/client/service/tests/file_transfer/peers/file_viewer.py";
}

// One aiortc viewer (the file channels' test viewer) and the lines it sent.
class Viewer {
 public:
  Viewer()
      : peer_({"/usr/bin/python3", file_viewer_script()}, [this](const std::string& kind, const std::string& text) {
          {
            std::lock_guard l(mu_);
            lines_.emplace_back(kind, text);
          }
          waiter_.notify();
        }) {}
  void send(const std::string& kind, const std::string& text) { peer_.send(kind, text); }
  std::optional<std::string> find(const std::string& kind, const std::string& prefix) {
    std::lock_guard l(mu_);
    for (const auto& [k, t] : lines_)
      if (k == kind && t.rfind(prefix, 0) == 0) return t;
    return std::nullopt;
  }
  std::size_t count(const std::string& kind) {
    std::lock_guard l(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const auto& e) { return e.first == kind; }));
  }
  // The text of the line of `kind` after the first `seen` of them, once it came.
  std::optional<std::string> wait_next(const std::string& kind, std::size_t seen) {
    waiter_.wait([&] { return count(kind) > seen; }, 60s);
    std::lock_guard l(mu_);
    for (const auto& [k, t] : lines_)
      if (k == kind && seen-- == 0) return t;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_;
  test_support::Waiter waiter_;
  test_support::PeerProcess peer_;
};

// What the port answers a download handshake: the announced size, or none when it closed the
// connection without one (a refused capability).
struct Download {
  int fd = -1;
  std::optional<std::uint64_t> size;
  ~Download() {
    if (fd >= 0) ::close(fd);
  }
};
std::unique_ptr<Download> start_download(std::uint16_t port, const std::string& token, const std::string& path) {
  auto d = std::make_unique<Download>();
  d->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(d->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return d;
  std::string hs = token;
  hs += static_cast<char>(2);
  hs += static_cast<char>(path.size() >> 8);
  hs += static_cast<char>(path.size() & 0xff);
  hs += path;
  hs += std::string(8, '\0');
  if (::send(d->fd, hs.data(), hs.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hs.size())) return d;
  unsigned char len[8];
  std::size_t got = 0;
  while (got < sizeof len) {
    ssize_t n = ::recv(d->fd, len + got, sizeof len - got, 0);
    if (n <= 0) return d;
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t v = 0;
  for (unsigned char c : len) v = v << 8 | c;
  d->size = v;
  return d;
}
// Reads what is left until the port ends the connection; the bytes read.
std::uint64_t read_to_end(Download& d) {
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(d.fd, buf.data(), buf.size(), 0);
    if (n <= 0) return total;
    total += static_cast<std::uint64_t>(n);
  }
}

class FilePortTest : public ::testing::Test {
 protected:
  FilePortTest() {
    auto [tx, rx] = runtime::mpsc::channel<signaling::SignalingMessage>(256);
    queue.emplace(std::move(rx));
    auto client = signaling::make_shared_client("https://relay.example", std::string("tok"));
    rt.block_on([](signaling::SharedSignalingClient c,
                   runtime::mpsc::Sender<signaling::SignalingMessage> tx) -> runtime::Task<void> {
      auto g = co_await c->lock();
      g->writer_tx = std::move(tx);
    }(client, tx));
    service = std::make_shared<streaming::StreamingService>(client, nullptr, nullptr);
    auto files = std::make_shared<file_transfer::ConsoleFiles>([] { return std::optional<uid_t>(::geteuid()); });
    auto hooks = std::make_shared<streaming::SessionHooks>(
        *worker_session_hooks(*service, "https://relay.example", rt.executor(), files));
    hooks->ice_servers = [] { return std::vector<rtc::IceServer>{}; };
    hooks->prepare_direct_reach = []() -> runtime::Task<streaming::DirectReachPtr> { co_return nullptr; };
    hooks->select_codec = [](std::string_view) {};
    service->hooks = hooks;
    rt.block_on([](file_transfer::SharedConsoleFiles files) -> runtime::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      file_server::start(ex, std::move(files));
    }(files));
  }
  ~FilePortTest() override {
    rt.block_on([](streaming::SharedViewers v) -> runtime::Task<void> {
      std::map<std::string, streaming::ViewerSession> gone;
      {
        auto g = co_await v->lock();
        gone.swap(*g);
      }
      for (auto& [id, s] : gone)
        if (s.peer_connection) s.peer_connection->close();
    }(service->tables.viewers));
  }

  void dispatch(signaling::SignalingMessage m) {
    rt.block_on(streaming::dispatch_signaling_message(
        std::move(m), streaming::SessionContext::of(*service, rt.executor(), "https://relay.example")));
  }
  // Sets the viewer's session up and connects it until its file channel is open.
  void connect(Viewer& viewer, const std::string& id) {
    auto st = rt.block_on(streaming::setup_viewer_session(id, "name-" + id, service));
    ASSERT_TRUE(st.ok()) << st.error();
    bool answered = false;
    ASSERT_TRUE(eventually(
        [&] {
          for (;;) {
            auto r = queue->try_recv();
            if (!r.ok()) break;
            if (auto* o = std::get_if<msg::SdpOffer>(&*r); o && o->target_id == id)
              viewer.send("offer", "main|" + o->sdp);
            if (auto* c = std::get_if<msg::IceCandidate>(&*r); c && c->target_id == id)
              viewer.send("candidate", "main|" + c->sdp_mid.value_or("0") + ":" + c->candidate);
          }
          if (!answered) {
            if (auto a = viewer.find("answer", "main|")) {
              dispatch(msg::SdpAnswer{std::nullopt, a->substr(5), std::nullopt, id});
              answered = true;
            }
          }
          return viewer.find("open", "file").has_value();
        },
        60s, 20ms));
  }
  // The capability the viewer is given on its file channel.
  std::string capability_of(Viewer& viewer) {
    const std::size_t seen = viewer.count("text");
    viewer.send("send", "file|{\"type\":\"tcp_transfer_info\"}");
    auto reply = viewer.wait_next("text", seen);
    if (!reply || reply->rfind("file|", 0) != 0) return {};
    auto v = messages::parse_json_value(reply->substr(5));
    if (!v.ok()) return {};
    const auto* token = v->find("token");
    const auto* port = v->find("port");
    if (!token || !token->is_string() || !port || !port->is_u64()) return {};
    port_ = static_cast<std::uint16_t>(port->as_u64());
    return token->as_string();
  }
  std::optional<std::uint64_t> size_through(const std::string& token) {
    return start_download(port_, token, path)->size;
  }

  logging::ScopedCapture capture{"info"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<runtime::mpsc::Receiver<signaling::SignalingMessage>> queue;
  std::shared_ptr<streaming::StreamingService> service;
  test_support::TempDir dir;
  std::string path = (dir.path / "small").string();
  std::uint16_t port_ = 0;
};

TEST_F(FilePortTest, AKickedViewersCapabilityIsRefusedAtOnceWhileTheOtherKeepsItsOwn) {
  std::ofstream(path) << "hello";
  // Large and sparse: its download cannot finish while the test holds it.
  const std::string big = (dir.path / "big").string();
  std::ofstream{big};
  std::filesystem::resize_file(big, std::uint64_t{1} << 30);

  Viewer a, b;
  connect(a, "A");
  connect(b, "B");
  const std::string token_a = capability_of(a);
  const std::string token_b = capability_of(b);
  ASSERT_EQ(token_a.size(), 32u);
  ASSERT_EQ(token_b.size(), 32u);
  ASSERT_EQ(size_through(token_a), 5u);
  ASSERT_EQ(size_through(token_b), 5u);
  auto held = start_download(port_, token_a, big);
  ASSERT_EQ(held->size, std::uint64_t{1} << 30);

  // The kick (what the control port's KickViewer runs): A's capability is gone when it returns,
  // and its open download ends.
  rt.block_on(streaming::close_viewer_peers("A", streaming::ViewerTeardown::of(*service)));
  EXPECT_EQ(size_through(token_a), std::nullopt);
  EXPECT_LT(read_to_end(*held), std::uint64_t{1} << 30);
  EXPECT_EQ(size_through(token_b), 5u);
  EXPECT_EQ(size_through(capability_of(b)), 5u);

  // B leaves as the server reports it: nobody's capability is left.
  dispatch(msg::PeerDisconnected{"B", std::nullopt});
  EXPECT_TRUE(eventually([&] { return !size_through(token_b).has_value(); }, 10s));
}

}  // namespace
}  // namespace main_host
