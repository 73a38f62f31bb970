// The file service over a real data channel: aiortc plays the host's file channel (the viewer
// answers its offer through the app's peer adapter) and answers the file messages.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <mutex>

#include "app_test_support.h"
#include "clock.h"
#include "file_fakes.h"
#include "rtc/peer_connection.h"
#include "file_transfer_service.h"
#include "session_peer.h"
#include "tcp_file_transfer.h"
#include "test_support/peer_process.h"

namespace app {
namespace {

using testing::pump;

struct AiortcHost {
  std::mutex mu;
  std::string offer;
  std::vector<std::string> uploads;
  std::vector<std::int64_t> acks;
  std::vector<std::string> logs;
  std::unique_ptr<test_support::PeerProcess> proc;
  std::shared_ptr<SessionPeer> peer;
  std::shared_ptr<SessionDataChannel> channel;
  Clock clock;
  std::shared_ptr<FileTransferNotifier> files = std::make_shared<FileTransferNotifier>("aiortc", clock);

  bool connect() {
    std::string script = std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/client/lib/files/tests/peers/file_host.py";
    proc = std::make_unique<test_support::PeerProcess>(std::vector<std::string>{"/usr/bin/python3", script},
                                                       [this](const std::string& kind, const std::string& text) {
                                                         std::lock_guard lock(mu);
                                                         if (kind == "offer") offer = text;
                                                         if (kind == "upload") uploads.push_back(text);
                                                         if (kind == "ack") acks.push_back(std::stoll(text));
                                                         if (kind == "log") logs.push_back(text);
                                                       });
    auto factory = makeRtcSessionPeerFactory(std::make_shared<rtc::Api>(rtc::Api::with_defaults()));
    auto made = factory->create({});
    if (!made.ok()) return false;
    peer = *made;
    peer->onIceCandidate = [this](std::optional<SessionIceCandidate> c) {
      if (c) proc->send("candidate", c->sdpMid.value_or("0").toStdString() + ":" + c->candidate.toStdString());
    };
    peer->onDataChannel = [this](std::shared_ptr<SessionDataChannel> ch) {
      channel = ch;
      files->setFileChannel(ch);
    };
    if (!pump(
            [&] {
              std::lock_guard lock(mu);
              return !offer.empty();
            },
            std::chrono::seconds(60)))
      return false;
    auto applied = peer->setRemoteDescription(rtc::SdpType::Offer, QString::fromStdString(offer));
    if (!pump([&] { return applied.done(); }) || !applied.get().ok()) return false;
    auto answer = peer->createAnswer();
    if (!pump([&] { return answer.done(); }) || !answer.get().ok()) return false;
    auto local = peer->setLocalDescription(rtc::SdpType::Answer, answer.get().value());
    if (!pump([&] { return local.done(); }) || !local.get().ok()) return false;
    proc->send("answer", answer.get().value().toStdString());
    return pump([&] { return channel && channel->isOpen(); }, std::chrono::seconds(60));
  }
  ~AiortcHost() {
    proc.reset();
    if (peer) {
      auto closing = peer->close();
      pump([&] { return closing.done(); });
    }
  }
};

TEST(AiortcFileHost, UploadDownloadAndAClosedChannel) {
  AiortcHost host;
  ASSERT_TRUE(host.connect());
  QTemporaryDir dir;

  // The direct route's only address: where the session reached the host, one of this machine's.
  auto reached = host.channel->remoteAddress();
  ASSERT_TRUE(pump([&] { return reached.done(); }));
  ASSERT_TRUE(reached.get().has_value());
  EXPECT_TRUE(localIpv4Addresses().contains(*reached.get())) << reached.get()->toStdString();

  // 61,441 bytes: two frames whose index fields read 0x80000000 and 0x80000001.
  QString path = dir.filePath("up.bin");
  testing::writeFile(path, testing::pattern(61441));
  auto up = host.files->uploadFile(path, "/srv");
  ASSERT_TRUE(pump([&] { return up.done(); }));
  ASSERT_FALSE(testing::failed(up)) << testing::why(up);
  // The peer writes its report before it confirms, but the line is read on another thread.
  ASSERT_TRUE(pump([&] {
    std::lock_guard lock(host.mu);
    return !host.uploads.empty();
  }));
  {
    std::lock_guard lock(host.mu);
    ASSERT_EQ(host.uploads.size(), 1u);
    QJsonObject u = QJsonDocument::fromJson(QByteArray::fromStdString(host.uploads[0])).object();
    QJsonArray indices = u.value("indices").toArray();
    ASSERT_EQ(indices.size(), 2);
    EXPECT_EQ(indices[0].toInteger(), 0x80000000);
    EXPECT_EQ(indices[1].toInteger(), 0x80000001);
    EXPECT_EQ(u.value("bytes").toInteger(), 61441);
  }

  // Chunks 0, 1, 3.
  auto ooo = host.files->downloadFile("/ooo", dir.path());
  ASSERT_TRUE(pump([&] { return ooo.done(); }));
  ASSERT_TRUE(testing::failed(ooo));
  EXPECT_EQ(testing::why(ooo), "Out-of-order file chunk: expected 2, got 3");

  // Disk acknowledgements at each 8 MiB written and the full size at the end.
  auto big = host.files->downloadFile("/big", dir.path());
  ASSERT_TRUE(pump([&] { return big.done(); }, std::chrono::seconds(120)));
  ASSERT_FALSE(testing::failed(big)) << testing::why(big);
  EXPECT_EQ(QFile(dir.filePath("big")).size(), 9 * 1024 * 1024);
  // The host reports the acknowledgements as they arrive.
  EXPECT_TRUE(pump([&] {
    std::lock_guard lock(host.mu);
    return host.acks.size() >= 2;
  }));
  {
    std::lock_guard lock(host.mu);
    EXPECT_EQ(host.acks, (std::vector<std::int64_t>{137 * 61440, 9 * 1024 * 1024}));
  }
  EXPECT_TRUE(testing::partialFiles(dir.path()).isEmpty());

  // The host closes the channel while a listing waits.
  auto listing = host.files->listDirectory("/srv");
  ASSERT_TRUE(pump([&] {
    std::lock_guard lock(host.mu);
    return std::find(host.logs.begin(), host.logs.end(), "listing asked") != host.logs.end();
  }));
  host.proc->send("close", "");
  ASSERT_TRUE(pump([&] { return listing.done(); }));
  EXPECT_EQ(testing::why(listing), "File transport disconnected");
}

}  // namespace
}  // namespace app
