// The viewer's file service against the host service's own file-channel handlers over a real
// data channel, both ends in this process: the host offers the channel on its run time, the
// viewer answers through the app's peer adapter on the Qt loop.
// The host's headers before Qt's: they use "slots" as a name.
#include "host_file_peer.h"
#include "clock.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "file_fakes.h"

namespace app {
namespace {

using testing::pump;

QByteArray sha256(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(&f);
  return h.result().toHex();
}

TEST(HostFileHandlers, ListUploadAndDownloadByteForByte) {
  testing::HostFilePeer host;
  Clock clock;
  auto files = std::make_shared<FileTransferNotifier>("host", clock);
  ASSERT_EQ(host.connect(files), "");

  // A prepared folder on the host, listed in the host's order.
  QTemporaryDir hostDir, localDir, staging;
  // Where the host stages uploads.
  qputenv("TMPDIR", staging.path().toUtf8());
  QDir(hostDir.path()).mkdir("sub");
  const std::vector<std::pair<QString, qsizetype>> prepared = {{"b.bin", 61441}, {"A.txt", 0}, {"c.bin", 2'000'000}};
  for (const auto& [name, size] : prepared) testing::writeFile(hostDir.filePath(name), testing::pattern(size));
  auto listing = files->listDirectory(hostDir.path());
  ASSERT_TRUE(pump([&] { return listing.done(); }));
  ASSERT_FALSE(testing::failed(listing)) << testing::why(listing);
  QStringList names;
  for (const FileEntry& e : *listing.get()) names << e.name;
  EXPECT_EQ(names, (QStringList{"sub", "A.txt", "b.bin", "c.bin"}));

  // Downloads arrive byte for byte with no partial file left.
  for (const auto& [name, size] : prepared) {
    auto down = files->downloadFile(hostDir.filePath(name), localDir.path());
    ASSERT_TRUE(pump([&] { return down.done(); }, std::chrono::seconds(60))) << name.toStdString();
    ASSERT_FALSE(testing::failed(down)) << name.toStdString() << ": " << testing::why(down);
    EXPECT_EQ(sha256(localDir.filePath(name)), sha256(hostDir.filePath(name))) << name.toStdString();
  }
  EXPECT_TRUE(testing::partialFiles(localDir.path()).isEmpty());

  // Uploads into the folder "sub" arrive the same.
  for (const auto& [name, size] : prepared) {
    auto up = files->uploadFile(localDir.filePath(name), hostDir.filePath("sub"));
    ASSERT_TRUE(pump([&] { return up.done(); }, std::chrono::seconds(60))) << name.toStdString();
    ASSERT_FALSE(testing::failed(up)) << name.toStdString() << ": " << testing::why(up);
    EXPECT_EQ(sha256(hostDir.filePath("sub/" + name)), sha256(localDir.filePath(name))) << name.toStdString();
  }
  EXPECT_TRUE(files->directTcpUnavailable()) << "no direct server here: the data channel carried them";

  // A cancel mid-transfer shows Cancelled and leaves no partial file on either side.
  testing::writeFile(hostDir.filePath("big.bin"), testing::pattern(20'000'000));
  auto down = files->downloadFile(hostDir.filePath("big.bin"), localDir.path());
  ASSERT_TRUE(pump([&] { return files->transfers()->rows().back().bytesTransferred > 0; }));
  files->cancelTransfer(files->transfers()->rows().back().id);
  ASSERT_TRUE(pump([&] { return down.done(); }));
  EXPECT_EQ(testing::why(down), "Transfer cancelled");
  EXPECT_EQ(files->transfers()->rows().back().status, TransferStatus::cancelled);
  EXPECT_TRUE(
      pump([&] { return QDir(localDir.path()).entryList({"big.bin*"}, QDir::Files | QDir::Hidden).isEmpty(); }));

  testing::writeFile(localDir.filePath("big.bin"), testing::pattern(20'000'000));
  auto up = files->uploadFile(localDir.filePath("big.bin"), hostDir.filePath("sub"));
  ASSERT_TRUE(pump([&] { return files->transfers()->rows().back().bytesTransferred > 0; }));
  files->cancelTransfer(files->transfers()->rows().back().id);
  ASSERT_TRUE(pump([&] { return up.done(); }));
  EXPECT_EQ(testing::why(up), "Transfer cancelled");
  EXPECT_EQ(files->transfers()->rows().back().status, TransferStatus::cancelled);
  EXPECT_FALSE(QFile::exists(hostDir.filePath("sub/big.bin")));
  EXPECT_TRUE(pump([&] {
    return QDir(staging.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  })) << QDir(staging.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(",").toStdString();
}

}  // namespace
}  // namespace app
