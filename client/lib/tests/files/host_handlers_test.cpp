// The viewer's file service against the host service's own file-channel handlers over a real
// data channel, both ends in this process: the host offers the channel on its run time, the
// viewer answers through the app's peer adapter on the Qt loop.
// The host's headers before Qt's: they use "slots" as a name.
#include "file_transfer/file_transfer.h"
#include "rtc/asio.h"
#include "runtime/runtime.h"
#include "streaming/callbacks.h"
#include "test_support/rtc_peer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <mutex>
#include <thread>

#include "app_test_support.h"
#include "file_fakes.h"
#include "rtc/peer_connection.h"
#include "services/file_transfer_service.h"
#include "services/session_peer.h"

namespace app {
namespace {

using testing::pump;

void onQtLoop(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

QByteArray sha256(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(&f);
  return h.result().toHex();
}

Future<void> answer(std::shared_ptr<SessionPeer> peer, QString offer, std::function<void(std::string)> done) {
  auto applying = peer->setRemoteDescription(rtc::SdpType::Offer, offer);
  co_await applying;
  auto creating = peer->createAnswer();
  QString sdp = co_await creating;
  auto setting = peer->setLocalDescription(rtc::SdpType::Answer, sdp);
  co_await setting;
  done(sdp.toStdString());
}

TEST(HostFileHandlers, ListUploadAndDownloadByteForByte) {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  auto api = std::make_shared<rtc::Api>(rtc::Api::with_defaults());
  auto hostPc = api->new_peer_connection({}, rtc::asio_executor(rt.executor())).value();
  auto hostChannel = hostPc->create_data_channel("file-bulk").value();
  auto uploads = file_transfer::make_upload_registry();
  auto downloads = file_transfer::make_download_registry();
  file_transfer::FileChannelSetup setup;
  setup.kind = file_transfer::FileChannelKind::Main;
  setup.uploads = uploads;
  setup.downloads = downloads;
  setup.files = std::make_shared<file_transfer::ConsoleFiles>([] { return std::optional<uid_t>(::geteuid()); });
  streaming::install_file_channel_callbacks(hostChannel, file_transfer::FileChannelKind::Main, rt.executor(),
                                            file_transfer::make_file_channel_handlers(setup), "V1", downloads, uploads);

  auto peer = makeRtcSessionPeerFactory(api)->create({});
  auto files = std::make_shared<FileTransferNotifier>("host");
  std::shared_ptr<SessionDataChannel> channel;
  peer->onDataChannel = [&](std::shared_ptr<SessionDataChannel> ch) {
    channel = ch;
    files->setFileChannel(ch);
  };
  // Each side's candidates wait until the other applied its description.
  std::vector<rtc::IceCandidateInit> viewerCandidates;
  bool hostAnswered = false;
  peer->onIceCandidate = [&](std::optional<SessionIceCandidate> c) {
    if (!c) return;
    rtc::IceCandidateInit init;
    init.candidate = c->candidate.toStdString();
    if (c->sdpMid) init.sdp_mid = c->sdpMid->toStdString();
    if (c->sdpMLineIndex) init.sdp_mline_index = static_cast<std::uint16_t>(*c->sdpMLineIndex);
    if (hostAnswered) hostPc->add_ice_candidate(init, [](base::Status) {});
    else viewerCandidates.push_back(init);
  };
  std::vector<SessionIceCandidate> hostCandidates;
  bool viewerAnswered = false;
  std::weak_ptr<SessionPeer> weakPeer = peer;
  test_support::CandidateGate gate(*hostPc, [&, weakPeer](const rtc::IceCandidateInit& c) {
    SessionIceCandidate candidate{QString::fromStdString(c.candidate),
                                  c.sdp_mid ? std::optional<QString>(QString::fromStdString(*c.sdp_mid)) : std::nullopt,
                                  c.sdp_mline_index ? std::optional<int>(*c.sdp_mline_index) : std::nullopt};
    onQtLoop([&, weakPeer, candidate] {
      auto p = weakPeer.lock();
      if (!p) return;
      if (viewerAnswered) (void)p->addIceCandidate(candidate);
      else hostCandidates.push_back(candidate);
    });
  });
  test_support::Waiter waiter;
  std::mutex mu;
  std::string answerSdp;
  std::atomic<bool> offered{false};
  base::Status offerResult = base::ok();
  std::thread offering([&] {
    auto r = test_support::offer_and_apply_answer(
        *hostPc, gate,
        [&](const std::string& sdp) {
          onQtLoop([&, sdp] {
            (void)answer(peer, QString::fromStdString(sdp), [&](std::string a) {
              viewerAnswered = true;
              for (const auto& c : hostCandidates) (void)peer->addIceCandidate(c);
              {
                std::lock_guard lock(mu);
                answerSdp = std::move(a);
              }
              waiter.notify();
            });
          });
        },
        {waiter, mu, answerSdp}, std::chrono::seconds(30));
    if (!r.ok()) offerResult = base::Err(r.error());
    offered = true;
  });
  ASSERT_TRUE(pump([&] { return offered.load(); }, std::chrono::seconds(40)));
  offering.join();
  ASSERT_TRUE(offerResult.ok()) << offerResult.error();
  hostAnswered = true;
  for (const auto& c : viewerCandidates) hostPc->add_ice_candidate(c, [](base::Status) {});
  ASSERT_TRUE(pump([&] { return channel && channel->isOpen(); }, std::chrono::seconds(30)));

  // A prepared folder on the host, listed in the host's order.
  QTemporaryDir hostDir, localDir, staging;
  // Where the host stages uploads.
  qputenv("TMPDIR", staging.path().toUtf8());
  QDir(hostDir.path()).mkdir("sub");
  const std::vector<std::pair<QString, qsizetype>> prepared = {{"b.bin", 61441}, {"A.txt", 0}, {"c.bin", 2'000'000}};
  for (const auto& [name, size] : prepared) testing::writeFile(hostDir.filePath(name), testing::pattern(size));
  auto listing = files->listDirectory(hostDir.path());
  ASSERT_TRUE(pump([&] { return listing.done(); }));
  ASSERT_FALSE(listing.failed()) << errorText(listing.error());
  QStringList names;
  for (const FileEntry& e : listing.get()) names << e.name;
  EXPECT_EQ(names, (QStringList{"sub", "A.txt", "b.bin", "c.bin"}));

  // Downloads arrive byte for byte with no partial file left.
  for (const auto& [name, size] : prepared) {
    auto down = files->downloadFile(hostDir.filePath(name), localDir.path());
    ASSERT_TRUE(pump([&] { return down.done(); }, std::chrono::seconds(60))) << name.toStdString();
    ASSERT_FALSE(down.failed()) << name.toStdString() << ": " << errorText(down.error());
    EXPECT_EQ(sha256(localDir.filePath(name)), sha256(hostDir.filePath(name))) << name.toStdString();
  }
  EXPECT_TRUE(testing::partialFiles(localDir.path()).isEmpty());

  // Uploads into the folder "sub" arrive the same.
  for (const auto& [name, size] : prepared) {
    auto up = files->uploadFile(localDir.filePath(name), hostDir.filePath("sub"));
    ASSERT_TRUE(pump([&] { return up.done(); }, std::chrono::seconds(60))) << name.toStdString();
    ASSERT_FALSE(up.failed()) << name.toStdString() << ": " << errorText(up.error());
    EXPECT_EQ(sha256(hostDir.filePath("sub/" + name)), sha256(localDir.filePath(name))) << name.toStdString();
  }
  EXPECT_TRUE(files->directTcpUnavailable()) << "no direct server here: the data channel carried them";

  // A cancel mid-transfer shows Cancelled and leaves no partial file on either side.
  testing::writeFile(hostDir.filePath("big.bin"), testing::pattern(20'000'000));
  auto down = files->downloadFile(hostDir.filePath("big.bin"), localDir.path());
  ASSERT_TRUE(pump([&] { return files->state().activeTransfers.back().bytesTransferred > 0; }));
  files->cancelTransfer(files->state().activeTransfers.back().id);
  ASSERT_TRUE(pump([&] { return down.done(); }));
  EXPECT_EQ(errorText(down.error()), "Transfer cancelled");
  EXPECT_EQ(files->state().activeTransfers.back().status, TransferStatus::cancelled);
  EXPECT_TRUE(pump([&] { return QDir(localDir.path()).entryList({"big.bin*"}, QDir::Files | QDir::Hidden).isEmpty(); }));

  testing::writeFile(localDir.filePath("big.bin"), testing::pattern(20'000'000));
  auto up = files->uploadFile(localDir.filePath("big.bin"), hostDir.filePath("sub"));
  ASSERT_TRUE(pump([&] { return files->state().activeTransfers.back().bytesTransferred > 0; }));
  files->cancelTransfer(files->state().activeTransfers.back().id);
  ASSERT_TRUE(pump([&] { return up.done(); }));
  EXPECT_EQ(errorText(up.error()), "Transfer cancelled");
  EXPECT_EQ(files->state().activeTransfers.back().status, TransferStatus::cancelled);
  EXPECT_FALSE(QFile::exists(hostDir.filePath("sub/big.bin")));
  EXPECT_TRUE(pump([&] { return QDir(staging.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }))
      << QDir(staging.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(",").toStdString();

  auto closing = peer->close();
  pump([&] { return closing.done(); });
  hostPc->close();
}

}  // namespace
}  // namespace app
