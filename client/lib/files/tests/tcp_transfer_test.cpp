// The direct TCP route against a file server played by the test on a veth interface of its own
// network namespace: the /24 choice, the header, the size rules, and the fall-back to the data
// channel.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "app_test_support.h"
#include "clock.h"
#include "file_fakes.h"
#include "file_channel/protocol.h"
#include "file_transfer_service.h"
#include "messages/json.h"
#include "tcp_file_transfer.h"

namespace app {
namespace {

using testing::HostChannel;
using testing::pattern;
using testing::pump;

constexpr const char* kHostAddress = "10.77.9.1";
const QString kToken = "0123456789abcdef0123456789abcdef";

bool inOwnNamespace() {
  static bool ready = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    return std::system(
               "ip link set lo up && ip link add vt0 type veth peer name vt1 && ip addr add 10.77.9.1/24 dev vt0 && "
               "ip link set vt0 up && ip link set vt1 up") == 0;
  }();
  return ready;
}

// One connection at a time: records the header and answers with what the case says.
struct FileServer {
  QTcpServer server;
  QByteArray received;
  std::function<void(QTcpSocket*, const QByteArray&)> onBytes;
  FileServer() {
    EXPECT_TRUE(server.listen(QHostAddress(kHostAddress)));
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      QTcpSocket* s = server.nextPendingConnection();
      QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
        received.append(s->readAll());
        if (onBytes) onBytes(s, received);
      });
    });
  }
  TcpTransferInfo info() const { return {kToken, server.serverPort(), {"192.168.1.20", kHostAddress}, kHostAddress}; }
  QJsonObject infoMessage() const {
    return {{"type", "tcp_transfer_info"},
            {"token", kToken},
            {"port", server.serverPort()},
            {"addresses", QJsonArray{"127.0.0.1", kHostAddress}}};
  }
  // The header of a download of `path`.
  static qsizetype headerSize(const QString& path) { return 32 + 1 + 2 + path.toUtf8().size() + 8; }
};

QByteArray be64(std::uint64_t v) {
  QByteArray out;
  for (int s = 56; s >= 0; s -= 8) out.append(static_cast<char>((v >> s) & 0xFF));
  return out;
}

class TcpTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inOwnNamespace()) GTEST_SKIP() << "needs root for a network namespace";
  }
  QTemporaryDir dir;
  Clock clock;
};

TEST(TcpCandidates, SameSlash24IpLiteralsOnly) {
  struct Case {
    QStringList host, local, want;
  };
  const std::vector<Case> cases = {
      {{"192.168.1.20", "10.0.0.5"}, {"192.168.1.7"}, {"192.168.1.20"}},
      {{"192.168.1.20", "10.0.0.5"}, {}, {"192.168.1.20", "10.0.0.5"}},
      {{"192.168.1.20", "10.0.0.5"}, {"fd00::2"}, {"192.168.1.20", "10.0.0.5"}},
      // Names, loopback and link-local never: the host must not point at the viewer's own services.
      {{"host.lan", "127.0.0.1", "::1", "169.254.3.4", "fe80::1", "2001:db8::5", "10.0.0.5"},
       {"10.0.0.9"},
       {"2001:db8::5", "10.0.0.5"}},
      {{"10.0.1.5"}, {"10.0.0.9", "127.0.0.1"}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reachableLanCandidates(c.host, c.local), c.want) << c.host.join(",").toStdString();
  EXPECT_EQ(ipv4Slash24Prefix("192.168.1.20").value_or(""), "192.168.1");
  EXPECT_FALSE(ipv4Slash24Prefix("fd00::2").has_value());
  EXPECT_FALSE(ipv4Slash24Prefix("example.com").has_value());
}

TEST(TcpCandidates, OnlyTheAddressTheSessionReachedTheHostAt) {
  struct Case {
    QStringList advertised;
    std::optional<QString> host;
    QStringList want;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.50", "10.0.0.5"}, "10.0.0.5", {"10.0.0.5"}},
      {{"10.0.0.5", "10.0.0.5"}, "10.0.0.5", {"10.0.0.5"}},
      // Another machine of the LAN, or a session that does not know where the host is: nothing.
      {{"10.0.0.50"}, "10.0.0.5", {}},
      {{"10.0.0.5"}, std::nullopt, {}},
      {{"2001:db8::5"}, "2001:db8:0::5", {"2001:db8::5"}},
      // The session's address must still be one the direct route may take.
      {{"127.0.0.1"}, "127.0.0.1", {}},
  };
  for (const Case& c : cases) {
    TcpTransferInfo info{kToken, 9100, c.advertised, c.host};
    EXPECT_EQ(directCandidates(info, {"10.0.0.9"}), c.want) << c.advertised.join(",").toStdString();
  }
}

TEST(TcpCandidates, OffersNotOfTheHostsFormAreRefused) {
  auto offer = [](QJsonValue token, QJsonArray addresses, int port = 9100) {
    return QJsonObject{{"type", "tcp_transfer_info"}, {"token", token}, {"port", port}, {"addresses", addresses}};
  };
  // As the request reads an answer off the channel.
  auto parseTcpTransferInfo = [](const QJsonObject& o) {
    auto message = messages::parse_json_value(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
    EXPECT_TRUE(message.ok());
    return app::parseTcpTransferInfo(file_channel::read_reply(message.ok() ? *message : messages::Value()));
  };
  QJsonArray five;
  for (int i = 1; i <= 5; ++i) five.append(QString("10.0.0.%1").arg(i));
  const std::vector<std::pair<QJsonObject, QString>> refused = {
      {offer("POST /admin/reboot HTTP/1.1\r\nHost: x\r\n\r\n", {}), "token"},
      {offer(QString(32, 'k'), {}), "token"},
      {offer("0123456789ABCDEF0123456789ABCDEF", {}), "token"},
      {offer(QString(kToken).left(31), {}), "token"},
      {offer(kToken + "0", {}), "token"},
      {offer(42, {}), "token"},
      {offer(kToken, five), "5 addresses"},
      {offer(kToken, {}, 0), "port"},
      {offer(kToken, {}, 70000), "port"},
  };
  for (const auto& [o, why] : refused) {
    auto parsed = parseTcpTransferInfo(o);
    ASSERT_TRUE(std::holds_alternative<QString>(parsed)) << QJsonDocument(o).toJson().toStdString();
    EXPECT_TRUE(std::get<QString>(parsed).contains(why)) << std::get<QString>(parsed).toStdString();
  }
  QJsonArray four;
  for (int i = 1; i <= 4; ++i) four.append(QString("10.0.0.%1").arg(i));
  auto ok = parseTcpTransferInfo(offer(kToken, four));
  ASSERT_TRUE(std::holds_alternative<TcpTransferInfo>(ok));
  EXPECT_EQ(std::get<TcpTransferInfo>(ok).addresses.size(), 4);
  auto error = parseTcpTransferInfo({{"type", "tcp_transfer_info"}, {"error", "no direct server"}});
  EXPECT_EQ(std::get<QString>(error), "no direct server");
}

TEST(TcpCandidates, HeaderLayout) {
  QByteArray h = tcpUploadHeader("tok", kTcpKindDownload, "/a/é", 0);
  EXPECT_EQ(h,
            QByteArray("tok") + '\x02' + QByteArray("\x00\x05", 2) + QByteArray("/a/\xc3\xa9") + QByteArray(8, '\0'));
  EXPECT_EQ(tcpUploadHeader("t", kTcpKindPathUpload, "x", 0x0102030405060708ull).right(8),
            QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

TEST_F(TcpTransfer, DownloadStoresWhatTheHostAnnounced) {
  FileServer fs;
  QByteArray content = pattern(1'000'000);
  QString remote = "/srv/f.bin";
  fs.onBytes = [&](QTcpSocket* s, const QByteArray& got) {
    if (got.size() < FileServer::headerSize(remote)) return;
    // All of it in the packet of the size: the end of the stream finishes it.
    s->write(be64(static_cast<std::uint64_t>(content.size())) + content);
    s->disconnectFromHost();
  };
  QString target = dir.filePath("f.bin");
  testing::writeFile(target, "the user's own");
  auto f = tcpDownload(
      clock, fs.info(), [] { return false; }, target, std::nullopt, nullptr, remote);
  ASSERT_TRUE(pump([&] { return f.done(); }));
  ASSERT_TRUE(f.get().ok()) << f.get().error();
  EXPECT_EQ(f.get()->bytes, content.size());
  // A file of that name stays; this one goes beside it.
  EXPECT_EQ(testing::readText(target), "the user's own");
  EXPECT_EQ(f.get()->path, dir.filePath("f (1).bin"));
  target = f.get()->path;
  EXPECT_EQ(fs.received, tcpUploadHeader(kToken, 2, remote, 0));
  EXPECT_TRUE(fs.received.endsWith(QByteArray(8, '\0')));
  QFile saved(target);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), content);
  EXPECT_TRUE(testing::partialFiles(dir.path()).isEmpty());
}

TEST_F(TcpTransfer, SizeRulesFailTheDirectRouteAndLeaveNoPartialFile) {
  struct Case {
    const char* name;
    QByteArray answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"size zero", be64(0), "File not found on host"},
      {"more than announced", be64(4) + "abcdefgh", "Incomplete download: received 8 of 4 bytes"},
      {"fewer than announced", be64(10) + "abc", "Incomplete download: received 3 of 10 bytes"},
      {"no size", QByteArray("abc"), "Incomplete download: received 0 of unknown bytes"},
  };
  for (const Case& c : cases) {
    FileServer fs;
    fs.onBytes = [&](QTcpSocket* s, const QByteArray& got) {
      if (got.size() < FileServer::headerSize("/srv/f")) return;
      s->write(c.answer);
      s->disconnectFromHost();
    };
    auto f = tcpDownload(
        clock, fs.info(), [] { return false; }, dir.filePath("f"), std::nullopt, nullptr, "/srv/f");
    ASSERT_TRUE(pump([&] { return f.done(); })) << c.name;
    ASSERT_FALSE(f.get().ok()) << c.name;
    EXPECT_EQ(f.get().error(), c.error) << c.name;
    // Each of these falls back to the data channel.
    EXPECT_NE(f.get().kind(), kHostRefusal) << c.name;
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty()) << c.name;
  }
}

TEST_F(TcpTransfer, AHostPointingAtAnotherMachineGetsNoBytesSentThere) {
  // Another machine of the LAN, at an address the host names; the session reached the host at
  // 10.77.9.1.
  ASSERT_EQ(std::system("ip addr add 10.77.9.50/24 dev vt0 2>/dev/null || true"), 0);
  QTcpServer other;
  ASSERT_TRUE(other.listen(QHostAddress("10.77.9.50"), 9100));
  int connections = 0;
  QObject::connect(&other, &QTcpServer::newConnection, [&] { ++connections; });
  auto ch = std::make_shared<HostChannel>("file-bulk");
  ch->hostAddress = kHostAddress;
  QString id;
  ch->onHostText = [&](const QJsonObject& m) {
    if (m.value("type") == "tcp_transfer_info")
      ch->hostSays(
          {{"type", "tcp_transfer_info"}, {"token", kToken}, {"port", 9100}, {"addresses", QJsonArray{"10.77.9.50"}}});
    if (m.value("type") == "download_request") {
      id = m.value("transfer_id").toString();
      ch->hostSays({{"type", "transfer_start"}, {"transfer_id", id}, {"total_size", 2}});
      ch->hostSends(testing::downloadFrame(id, 0, "ok"));
      ch->hostSays({{"type", "transfer_complete"}, {"transfer_id", id}});
    }
  };
  auto files = std::make_shared<FileTransferNotifier>("s", clock);
  files->setFileChannel(ch);
  auto f = files->downloadFile("/srv/x.txt", dir.path());
  ASSERT_TRUE(pump([&] { return f.done(); }));
  ASSERT_FALSE(testing::failed(f)) << testing::why(f);
  // Over the data channel instead, and nothing reached the other machine.
  EXPECT_FALSE(id.isEmpty());
  EXPECT_EQ(testing::readText(dir.filePath("x.txt")), "ok");
  QCoreApplication::processEvents();
  EXPECT_EQ(connections, 0);
}

TEST_F(TcpTransfer, SizesPastTheListingOrTheDiskAreRefusedAndNothingFallsBack) {
  FileServer fs;
  fs.onBytes = [&](QTcpSocket* s, const QByteArray& got) {
    if (got.size() < FileServer::headerSize("/pics/a.jpg")) return;
    // 2^40 bytes announced, then zeros for as long as the viewer reads.
    s->write(be64(1ull << 40) + QByteArray(1 << 20, '\0'));
  };
  auto ch = std::make_shared<HostChannel>("file-bulk");
  ch->hostAddress = kHostAddress;
  ch->onHostText = [&](const QJsonObject& m) {
    if (m.value("type") == "tcp_transfer_info") ch->hostSays(fs.infoMessage());
    if (m.value("type") == "list_directory")
      ch->hostSays({{"type", "list_response"},
                    {"request_id", m.value("request_id")},
                    {"entries", QJsonArray{QJsonObject{{"name", "a.jpg"}, {"path", "/pics/a.jpg"}, {"size", 71}}}}});
  };
  auto files = std::make_shared<FileTransferNotifier>("s", clock);
  files->setFileChannel(ch);
  auto listing = files->listDirectory("/pics");
  ASSERT_TRUE(pump([&] { return listing.done(); }));
  auto f = files->downloadFile("/pics/a.jpg", dir.path());
  ASSERT_TRUE(pump([&] { return f.done(); }));
  ASSERT_TRUE(testing::failed(f));
  EXPECT_EQ(testing::why(f), "Refused: the host announced 1099511627776 bytes for a file listed at 71 bytes");
  EXPECT_EQ(files->transfers()->rows().back().status, TransferStatus::failed);
  EXPECT_TRUE(ch->ofType("download_request").empty());
  EXPECT_FALSE(files->directTcpUnavailable());
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());

  // Unlisted, past the folder's free space.
  auto g = tcpDownload(
      clock, fs.info(), [] { return false; }, dir.filePath("b"), std::nullopt, nullptr, "/pics/a.jpg");
  ASSERT_TRUE(pump([&] { return g.done(); }));
  ASSERT_FALSE(g.get().ok());
  EXPECT_EQ(g.get().kind(), kHostRefusal);
  EXPECT_TRUE(g.get().error().starts_with("Refused: 1099511627776 bytes do not fit in the free space of "))
      << g.get().error();
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(TcpTransfer, TheFirstWriteErrorEndsTheDownloadAndRemovesThePartialFile) {
  // Files may grow to 1 MiB: the next write fails as on a full disk (EFBIG, not the signal).
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  FileServer fs;
  bool sent = false;
  fs.onBytes = [&](QTcpSocket* s, const QByteArray& got) {
    if (sent || got.size() < FileServer::headerSize("/srv/big")) return;
    sent = true;
    // 8 MiB announced, 4 MiB sent, and the connection held open.
    s->write(be64(8 << 20) + QByteArray(4 << 20, 'x'));
  };
  auto f = tcpDownload(
      clock, fs.info(), [] { return false; }, dir.filePath("big"), std::nullopt, nullptr, "/srv/big");
  bool ended = pump([&] { return f.done(); }, std::chrono::seconds(20));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(f.get().ok());
  EXPECT_EQ(f.get().error(), "File too large");
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(TcpTransfer, ADiskThatLagsKeepsTheHostsStreamInItsSocket) {
  if (!QFile::exists("/dev/fuse") || !QFile::exists("/usr/lib/python3/dist-packages/fusepy.py"))
    GTEST_SKIP() << "needs /dev/fuse and python3-fusepy";
  // The partial file lives on a disk whose writes take 50 ms each (about 80 kB/s).
  QTemporaryDir mount;
  QProcess disk;
  disk.start("/usr/bin/python3",
             {QString(std::getenv("VELMORA_SOURCE_DIR")) + "/client/lib/files/tests/peers/slow_disk.py", mount.path()});
  QByteArray said;
  ASSERT_TRUE(pump([&] {
    said += disk.readAllStandardOutput();
    return said.contains("mounted");
  }));
  constexpr qint64 kAnnounced = 32 << 20;
  FileServer fs;
  qint64 accepted = 0;  // what the kernel took from the host
  QTcpSocket* peer = nullptr;
  qint64 queued = 0;
  auto feed = [&] {
    while (peer && queued < kAnnounced && peer->bytesToWrite() < (1 << 20)) {
      peer->write(QByteArray(1 << 16, 'z'));
      queued += 1 << 16;
    }
  };
  fs.onBytes = [&](QTcpSocket* s, const QByteArray& got) {
    if (peer || got.size() < FileServer::headerSize("/srv/big")) return;
    peer = s;
    QObject::connect(s, &QTcpSocket::bytesWritten, [&](qint64 n) {
      accepted += n;
      feed();
    });
    s->write(be64(kAnnounced));
    feed();
  };
  QString target = mount.path() + "/big";
  auto f = tcpDownload(
      clock, fs.info(), [] { return false; }, target, std::nullopt, nullptr, "/srv/big");
  // Once a quarter MiB is on the disk, the host has got rid of little more than the queue the
  // viewer holds for the disk and the sockets' buffers: not the 32 MiB it has to send.
  auto written = [&] {
    for (const QFileInfo& fi : QDir(mount.path()).entryInfoList(QDir::Files | QDir::Hidden))
      if (fi.size() >= 256 * 1024) return true;
    return false;
  };
  ASSERT_TRUE(pump(written, std::chrono::seconds(30)));
  EXPECT_LT(accepted, 20 << 20);
  EXPECT_FALSE(f.done());
  // The disk goes away: the first write error ends the download.
  disk.kill();
  disk.waitForFinished();
  EXPECT_TRUE(pump([&] { return f.done(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(f.done() && !f.get().ok());
  EXPECT_EQ(std::system(("umount -l " + mount.path().toStdString()).c_str()), 0);
}

TEST_F(TcpTransfer, UploadWaitsForTheHostsStatus) {
  for (int status : {0, 3}) {
    FileServer fs;
    QByteArray content = pattern(300'000);
    QString path = dir.filePath("u.bin");
    testing::writeFile(path, content);
    qsizetype header = 32 + 1 + 2 + 9 + 8;
    fs.onBytes = [&](QTcpSocket* s, const QByteArray& got) {
      if (got.size() == header + content.size()) s->write(QByteArray(1, static_cast<char>(status)));
    };
    auto f = tcpUpload(
        clock, path, fs.info(), [] { return false; }, "/home/u/x", nullptr, kTcpKindPathUpload);
    ASSERT_TRUE(pump([&] { return f.done(); }));
    if (status == 0) {
      ASSERT_TRUE(f.get().ok()) << f.get().error();
      EXPECT_EQ(fs.received.mid(header), content);
      EXPECT_EQ(fs.received.left(header), tcpUploadHeader(kToken, 3, "/home/u/x", 300'000));
    } else {
      EXPECT_EQ(f.get().error(), "Host reported upload error (status 3)");
    }
  }
}

TEST_F(TcpTransfer, AnEmptyHostFileFallsBackToTheDataChannelOnce) {
  FileServer fs;
  fs.onBytes = [&](QTcpSocket* s, const QByteArray& got) {
    if (got.size() < FileServer::headerSize("/srv/empty")) return;
    s->write(be64(0));
    s->disconnectFromHost();
  };
  auto ch = std::make_shared<HostChannel>("file-bulk");
  ch->hostAddress = kHostAddress;
  QString id;
  ch->onHostText = [&](const QJsonObject& m) {
    if (m.value("type") == "tcp_transfer_info") ch->hostSays(fs.infoMessage());
    if (m.value("type") == "download_request") {
      id = m.value("transfer_id").toString();
      ch->hostSays({{"type", "transfer_start"}, {"transfer_id", id}, {"total_size", 0}});
      ch->hostSays({{"type", "transfer_complete"}, {"transfer_id", id}});
    }
  };
  auto files = std::make_shared<FileTransferNotifier>("s", clock);
  files->setFileChannel(ch);
  auto f = files->downloadFile("/srv/empty", dir.path());
  ASSERT_TRUE(pump([&] { return f.done(); }));
  ASSERT_FALSE(testing::failed(f)) << testing::why(f);
  EXPECT_FALSE(id.isEmpty());
  EXPECT_TRUE(files->directTcpUnavailable());
  EXPECT_TRUE(QFile::exists(dir.filePath("empty")));
  EXPECT_EQ(QFile(dir.filePath("empty")).size(), 0);
  EXPECT_TRUE(testing::partialFiles(dir.path()).isEmpty());
}

TEST_F(TcpTransfer, OverlappingInfoRequestsTakeTurnsAndRestoreTheHandler) {
  auto ch = std::make_shared<HostChannel>("file-bulk");
  int seen = 0;
  ch->onTextMessage = [&](const QString&) { ++seen; };
  int asked = 0;
  ch->onHostText = [&](const QJsonObject& m) {
    if (m.value("type") == "tcp_transfer_info") ++asked;
  };
  auto chains = std::make_shared<TcpInfoChains>();
  auto a = requestTcpTransferInfo(clock, chains, ch);
  auto b = requestTcpTransferInfo(clock, chains, ch);
  ASSERT_TRUE(pump([&] { return asked == 1; }));
  ch->hostSays({{"type", "tcp_transfer_info"}, {"token", kToken}, {"port", 1}, {"addresses", QJsonArray{}}});
  ASSERT_TRUE(pump([&] { return a.done() && asked == 2; }));
  EXPECT_FALSE(b.done());
  ch->hostSays({{"type", "tcp_transfer_info"}, {"error", "Direct TCP file server is unavailable in local host mode"}});
  ASSERT_TRUE(pump([&] { return b.done(); }));
  ASSERT_TRUE(a.get().ok()) << a.get().error();
  EXPECT_EQ(a.get()->token, kToken);
  EXPECT_EQ(b.get().error(), "Direct TCP file server is unavailable in local host mode");
  ch->hostSays({{"type", "other"}});
  // Every message reached the channel's own handler once, and the handler is back in place.
  EXPECT_EQ(seen, 3);
  // The last turn over, the channel's chain is gone.
  EXPECT_TRUE(chains->empty());
}

}  // namespace
}  // namespace app
