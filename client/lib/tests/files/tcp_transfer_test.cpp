// The direct TCP route against a file server played by the test on a veth interface of its own
// network namespace: the /24 choice, the header, the size rules, and the fall-back to the data
// channel.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "app_test_support.h"
#include "file_fakes.h"
#include "services/file_transfer_service.h"
#include "services/tcp_file_transfer.h"

namespace app {
namespace {

using testing::HostChannel;
using testing::pattern;
using testing::pump;

constexpr const char* kHostAddress = "10.77.9.1";
const QString kToken = QString(32, 'k');

bool inOwnNamespace() {
  static bool ready = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up && ip link add vt0 type veth peer name vt1 && ip addr add 10.77.9.1/24 dev vt0 && "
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
  TcpTransferInfo info() const { return {kToken, server.serverPort(), {"192.168.1.20", kHostAddress}}; }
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

TEST(TcpCandidates, HeaderLayout) {
  QByteArray h = tcpUploadHeader("tok", kTcpKindDownload, "/a/é", 0);
  EXPECT_EQ(h, QByteArray("tok") + '\x02' + QByteArray("\x00\x05", 2) + QByteArray("/a/\xc3\xa9") + QByteArray(8, '\0'));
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
  auto f = tcpDownload(fs.info(), [] { return false; }, target, nullptr, remote);
  ASSERT_TRUE(pump([&] { return f.done(); }));
  ASSERT_FALSE(f.failed()) << errorText(f.error());
  EXPECT_EQ(f.get(), content.size());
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
    auto f = tcpDownload(fs.info(), [] { return false; }, dir.filePath("f"), nullptr, "/srv/f");
    ASSERT_TRUE(pump([&] { return f.done(); })) << c.name;
    ASSERT_TRUE(f.failed()) << c.name;
    EXPECT_EQ(errorText(f.error()), c.error) << c.name;
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty()) << c.name;
  }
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
    auto f = tcpUpload(path, fs.info(), [] { return false; }, "/home/u/x", nullptr, kTcpKindPathUpload);
    ASSERT_TRUE(pump([&] { return f.done(); }));
    if (status == 0) {
      ASSERT_FALSE(f.failed()) << errorText(f.error());
      EXPECT_EQ(fs.received.mid(header), content);
      EXPECT_EQ(fs.received.left(header), tcpUploadHeader(kToken, 3, "/home/u/x", 300'000));
    } else {
      EXPECT_EQ(errorText(f.error()), "Host reported upload error (status 3)");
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
  QString id;
  ch->onHostText = [&](const QJsonObject& m) {
    if (m.value("type") == "tcp_transfer_info") ch->hostSays(fs.infoMessage());
    if (m.value("type") == "download_request") {
      id = m.value("transfer_id").toString();
      ch->hostSays({{"type", "transfer_start"}, {"transfer_id", id}, {"total_size", 0}});
      ch->hostSays({{"type", "transfer_complete"}, {"transfer_id", id}});
    }
  };
  auto files = std::make_shared<FileTransferNotifier>("s");
  files->setFileChannel(ch);
  auto f = files->downloadFile("/srv/empty", dir.path());
  ASSERT_TRUE(pump([&] { return f.done(); }));
  ASSERT_FALSE(f.failed()) << errorText(f.error());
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
  auto a = requestTcpTransferInfo(ch);
  auto b = requestTcpTransferInfo(ch);
  ASSERT_TRUE(pump([&] { return asked == 1; }));
  ch->hostSays({{"type", "tcp_transfer_info"}, {"token", "one"}, {"port", 1}, {"addresses", QJsonArray{}}});
  ASSERT_TRUE(pump([&] { return a.done() && asked == 2; }));
  EXPECT_FALSE(b.done());
  ch->hostSays({{"type", "tcp_transfer_info"}, {"error", "Direct TCP file server is unavailable in local host mode"}});
  ASSERT_TRUE(pump([&] { return b.done(); }));
  EXPECT_EQ(a.get().token, "one");
  EXPECT_EQ(errorText(b.error()), "Direct TCP file server is unavailable in local host mode");
  ch->hostSays({{"type", "other"}});
  // Every message reached the channel's own handler once, and the handler is back in place.
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace app
