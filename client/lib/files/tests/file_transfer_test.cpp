// The viewer's file service against a host played by the test on a file channel: upload
// frames, download chunks with disk acknowledgements, refused names, closed channels, cancels
// and the fall-back from the direct route.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app_test_support.h"
#include "clock.h"
#include "file_fakes.h"
#include "file_transfer_service.h"
#include "tcp_file_transfer.h"

namespace app {
namespace {

using testing::HostChannel;
using testing::pattern;
using testing::pump;
using testing::writeFile;

std::uint32_t leIndex(const std::vector<std::uint8_t>& f) {
  return f[36] | (f[37] << 8) | (f[38] << 16) | (static_cast<std::uint32_t>(f[39]) << 24);
}

// A host that accepts every upload and confirms it once the viewer says it is complete, and
// refuses the direct route.
void actAsUploadHost(HostChannel& ch) {
  ch.onHostText = [&ch](const QJsonObject& m) {
    QString type = m.value("type").toString();
    if (type == "tcp_transfer_info") ch.hostSays({{"type", "tcp_transfer_info"}, {"error", "no direct server"}});
    if (type == "upload_start") ch.hostSays({{"type", "transfer_start"}, {"transfer_id", m.value("transfer_id")}});
    if (type == "upload_complete")
      ch.hostSays({{"type", "transfer_complete"}, {"transfer_id", m.value("transfer_id")}});
  };
}

struct Fixture {
  QTemporaryDir dir;
  std::shared_ptr<HostChannel> ch = std::make_shared<HostChannel>("file-bulk");
  Clock clock;
  std::shared_ptr<FileTransferNotifier> files = std::make_shared<FileTransferNotifier>("s1", clock);
  Fixture() { files->setFileChannel(ch); }
  template <class T>
  bool settle(const Future<T>& f) {
    return pump([&] { return f.done(); });
  }
};

TEST(FileUpload, ChunksNeverExceedTheLimitAndIndicesRunOnAcrossBlocks) {
  struct Case {
    qsizetype size;
    std::vector<std::size_t> frameSizes;
  };
  // 256 KiB read blocks: 262,144 = 4 x 61,440 + 16,384.
  const std::vector<Case> cases = {
      {0, {}},
      {61440, {61480}},
      {61441, {61480, 41}},
      {262144 + 10, {61480, 61480, 61480, 61480, 16424, 50}},
  };
  for (const Case& c : cases) {
    Fixture fx;
    actAsUploadHost(*fx.ch);
    QString path = fx.dir.filePath("up.bin");
    writeFile(path, pattern(c.size));
    auto up = fx.files->uploadFile(path, "/home/u");
    ASSERT_TRUE(fx.settle(up)) << c.size;
    ASSERT_FALSE(testing::failed(up)) << testing::why(up);
    ASSERT_EQ(fx.ch->frames.size(), c.frameSizes.size()) << c.size;
    QByteArray joined;
    for (std::size_t i = 0; i < c.frameSizes.size(); ++i) {
      EXPECT_EQ(fx.ch->frames[i].size(), c.frameSizes[i]) << c.size << " frame " << i;
      EXPECT_EQ(leIndex(fx.ch->frames[i]), 0x80000000u + i) << c.size << " frame " << i;
      joined.append(reinterpret_cast<const char*>(fx.ch->frames[i].data()) + 40,
                    static_cast<qsizetype>(fx.ch->frames[i].size() - 40));
    }
    EXPECT_EQ(joined, pattern(c.size));
    auto start = fx.ch->ofType("upload_start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].value("remote_path").toString(), "/home/u");
    EXPECT_EQ(start[0].value("file_size").toInteger(), c.size);
    EXPECT_EQ(fx.ch->ofType("upload_complete").size(), 1u);
    ASSERT_EQ(fx.files->transfers()->rows().size(), 1u);
    EXPECT_EQ(fx.files->transfers()->rows()[0].status, TransferStatus::completed);
    // The frame's prefix is the transfer id.
    if (!fx.ch->frames.empty())
      EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(fx.ch->frames[0].data()), 36),
                start[0].value("transfer_id").toString().toLatin1());
  }
}

TEST(FileUpload, RemoteTargetJoinsFolderAndName) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"C:\\Data\\", "C:\\Data\\name.txt"},
      {"C:\\Data", "C:\\Data\\name.txt"},
      {"/home/u", "/home/u/name.txt"},
      {"/", "/name.txt"},
      {"", "\\name.txt"},
  };
  for (const auto& [folder, want] : cases)
    EXPECT_EQ(remoteUploadTarget(folder, "name.txt"), want) << folder.toStdString();
}

TEST(FileUpload, MissingFileFailsWithItsPath) {
  Fixture fx;
  auto up = fx.files->uploadFile("/nonexistent/x.bin", "/tmp");
  ASSERT_TRUE(fx.settle(up));
  ASSERT_TRUE(testing::failed(up));
  EXPECT_EQ(testing::why(up), "File not found: /nonexistent/x.bin");
}

TEST(FileUpload, ASlowReaderHoldsTheBufferBelowThePauseMark) {
  Fixture fx;
  actAsUploadHost(*fx.ch);
  // The channel's buffer holds what was handed over and drains by 64 KiB per query.
  std::uint64_t handed = 0, drained = 0, highest = 0;
  fx.ch->onHostBinary = [&](const std::vector<std::uint8_t>& f) { handed += f.size() - 40; };
  fx.ch->buffered = [&]() -> std::uint64_t {
    drained = std::min(handed, drained + 65536);
    highest = std::max(highest, handed - drained);
    return handed - drained;
  };
  QString path = fx.dir.filePath("big.bin");
  writeFile(path, pattern(12 * 1024 * 1024));
  auto up = fx.files->uploadFile(path, "/tmp");
  ASSERT_TRUE(fx.settle(up));
  ASSERT_FALSE(testing::failed(up)) << testing::why(up);
  EXPECT_LT(highest, 4194304u + 262144u + 61440u);
  EXPECT_EQ(handed, 12u * 1024 * 1024);
}

// A host serving one download over the data channel: the viewer's request names the id.
struct DownloadHost {
  Fixture& fx;
  QString id;
  explicit DownloadHost(Fixture& f) : fx(f) {
    fx.ch->onHostText = [this](const QJsonObject& m) {
      QString type = m.value("type").toString();
      if (type == "tcp_transfer_info") fx.ch->hostSays({{"type", "tcp_transfer_info"}, {"error", "no direct server"}});
      if (type == "download_request") id = m.value("transfer_id").toString();
    };
  }
  void start(qint64 total) {
    fx.ch->hostSays({{"type", "transfer_start"}, {"transfer_id", id}, {"total_size", total}});
  }
  void chunk(std::uint32_t index, const QByteArray& data) { fx.ch->hostSends(testing::downloadFrame(id, index, data)); }
  void complete() { fx.ch->hostSays({{"type", "transfer_complete"}, {"transfer_id", id}}); }
  // Answers every listing request with these entries too.
  void lists(const QJsonArray& entries) {
    auto inner = fx.ch->onHostText;
    fx.ch->onHostText = [this, inner, entries](const QJsonObject& m) {
      inner(m);
      if (m.value("type") == "list_directory")
        fx.ch->hostSays({{"type", "list_response"}, {"request_id", m.value("request_id")}, {"entries", entries}});
    };
  }
};

TEST(FileDownload, DiskAcksFollowEachEightMebibytesAndTheEnd) {
  Fixture fx;
  DownloadHost host(fx);
  QByteArray content = pattern(20 * 1024 * 1024);
  auto down = fx.files->downloadFile("/srv/data/big.bin", fx.dir.path());
  ASSERT_TRUE(pump([&] { return !host.id.isEmpty(); }));
  auto request = fx.ch->ofType("download_request");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].value("disk_ack_window_bytes").toInteger(), 67108864);
  EXPECT_EQ(request[0].value("local_path").toString(), fx.dir.filePath("big.bin"));
  host.start(content.size());
  std::uint32_t index = 0;
  for (qsizetype off = 0; off < content.size(); off += 61440) host.chunk(index++, content.mid(off, 61440));
  host.complete();
  ASSERT_TRUE(fx.settle(down));
  ASSERT_FALSE(testing::failed(down)) << testing::why(down);
  std::vector<qint64> acks;
  for (const auto& a : fx.ch->ofType("download_disk_ack")) {
    EXPECT_EQ(a.value("transfer_id").toString(), host.id);
    acks.push_back(a.value("written_bytes").toInteger());
  }
  // 137 chunks of 61,440 bytes first pass 8 MiB.
  EXPECT_EQ(acks, (std::vector<qint64>{137 * 61440, 2 * 137 * 61440, 20 * 1024 * 1024}));
  QFile saved(fx.dir.filePath("big.bin"));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(QCryptographicHash::hash(saved.readAll(), QCryptographicHash::Sha256),
            QCryptographicHash::hash(content, QCryptographicHash::Sha256));
  EXPECT_TRUE(testing::partialFiles(fx.dir.path()).isEmpty());
  EXPECT_EQ(fx.files->transfers()->rows().back().status, TransferStatus::completed);
}

TEST(FileDownload, FinishingNeverReplacesAFileThatIsThere) {
  struct Case {
    QString remote;
    QStringList there;
    QString savedAs;  // "" when stored under its own name
  };
  const std::vector<Case> cases = {
      {"C:\\a/b\\a.txt", {}, ""},
      {"/srv/a.txt", {"a.txt"}, "a (1).txt"},
      {"/srv/a.txt", {"a.txt", "a (1).txt"}, "a (2).txt"},
      {"/srv/README", {"README"}, "README (1)"},
      {"/srv/x.tar.gz", {"x.tar.gz"}, "x.tar (1).gz"},
      // Found by attack: the second download of a name of 254 or 255 bytes failed, its " (1)"
      // past a file name's 255 bytes. The stem is cut, whole characters only; the extension stays.
      {"/srv/" + QString(251, 'n') + ".bin", {QString(251, 'n') + ".bin"}, QString(247, 'n') + " (1).bin"},
      {"/srv/" + QString(250, 'n') + ".bin", {QString(250, 'n') + ".bin"}, QString(247, 'n') + " (1).bin"},
      {"/srv/" + QString(126, QChar(0x00E9)) + ".b",
       {QString(126, QChar(0x00E9)) + ".b"},
       QString(124, QChar(0x00E9)) + " (1).b"},
      {"/srv/" + QString::fromUtf8("\xF0\x9F\x93\x84").repeated(63) + ".b",
       {QString::fromUtf8("\xF0\x9F\x93\x84").repeated(63) + ".b"},
       QString::fromUtf8("\xF0\x9F\x93\x84").repeated(62) + " (1).b"},
      {"/srv/n." + QString(253, 'e'), {"n." + QString(253, 'e')}, "n." + QString(249, 'e') + " (1)"},
  };
  for (const Case& c : cases) {
    Fixture fx;
    DownloadHost host(fx);
    for (const QString& name : c.there) writeFile(fx.dir.filePath(name), "old " + name.toUtf8());
    auto down = fx.files->downloadFile(c.remote, fx.dir.path());
    ASSERT_TRUE(pump([&] { return !host.id.isEmpty(); }));
    host.start(3);
    host.chunk(0, "new");
    host.complete();
    ASSERT_TRUE(fx.settle(down));
    ASSERT_FALSE(testing::failed(down)) << testing::why(down);
    for (const QString& name : c.there)
      EXPECT_EQ(testing::readText(fx.dir.filePath(name)), "old " + name) << name.toStdString();
    QString stored = c.savedAs.isEmpty() ? c.remote.section(QRegularExpression("[/\\\\]"), -1) : c.savedAs;
    EXPECT_EQ(testing::readText(fx.dir.filePath(stored)), "new") << c.remote.toStdString();
    // The row says where it went.
    const TransferInfo& t = fx.files->transfers()->rows().back();
    EXPECT_EQ(t.status, TransferStatus::completed);
    EXPECT_EQ(t.savedAs.value_or(""), c.savedAs) << c.remote.toStdString();
    EXPECT_EQ(t.path, fx.dir.filePath(stored));
  }
}

TEST(FileDownload, AListedNameThePathDoesNotEndInIsRefusedWithARow) {
  Fixture fx;
  DownloadHost host(fx);
  host.lists({QJsonObject{{"name", "holiday.jpg"}, {"path", "/pics/.bashrc"}, {"size", 71}},
              QJsonObject{{"name", "b.jpg"}, {"path", "/pics/a.jpg"}, {"size", 5}}});
  writeFile(fx.dir.filePath(".bashrc"), "the user's own");
  auto listing = fx.files->listDirectory("/pics");
  ASSERT_TRUE(fx.settle(listing));
  for (const QString& remote : {QString("/pics/.bashrc"), QString("/pics/a.jpg")}) {
    auto down = fx.files->downloadFile(remote, fx.dir.path());
    ASSERT_TRUE(fx.settle(down));
    EXPECT_TRUE(testing::failed(down)) << remote.toStdString();
  }
  EXPECT_TRUE(fx.ch->ofType("download_request").empty());
  EXPECT_TRUE(fx.ch->ofType("tcp_transfer_info").empty());
  EXPECT_EQ(testing::readText(fx.dir.filePath(".bashrc")), "the user's own");
  EXPECT_EQ(QDir(fx.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{".bashrc"});
  // Each refusal is a failed row under the name the listing showed, saying why.
  const auto& rows = fx.files->transfers()->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].fileName, "holiday.jpg");
  EXPECT_EQ(rows[0].status, TransferStatus::failed);
  EXPECT_EQ(rows[0].errorMessage.value_or(""),
            "Refused: the host listed \"holiday.jpg\" but its path names \".bashrc\"");
  EXPECT_EQ(rows[1].errorMessage.value_or(""), "Refused: the host listed \"b.jpg\" but its path names \"a.jpg\"");
}

TEST(FileDownload, ChunksOutOfOrderFailTheTransferAndLeaveNoPartialFile) {
  Fixture fx;
  DownloadHost host(fx);
  auto down = fx.files->downloadFile("/srv/x.bin", fx.dir.path());
  ASSERT_TRUE(pump([&] { return !host.id.isEmpty(); }));
  host.start(400);
  host.chunk(0, QByteArray(100, 'a'));
  host.chunk(1, QByteArray(100, 'b'));
  // A 39-byte frame is no chunk; a 40-byte frame is chunk 2's place taken by index 3.
  fx.ch->hostSends(std::vector<std::uint8_t>(39, 'x'));
  host.chunk(3, QByteArray());
  ASSERT_TRUE(fx.settle(down));
  ASSERT_TRUE(testing::failed(down));
  EXPECT_EQ(testing::why(down), "Out-of-order file chunk: expected 2, got 3");
  const TransferInfo& t = fx.files->transfers()->rows().back();
  EXPECT_EQ(t.status, TransferStatus::failed);
  EXPECT_EQ(t.errorMessage.value_or(""), "Out-of-order file chunk: expected 2, got 3");
  EXPECT_TRUE(pump([&] { return testing::partialFiles(fx.dir.path()).isEmpty(); }));
  EXPECT_FALSE(QFile::exists(fx.dir.filePath("x.bin")));
}

TEST(FileDownload, SizesAndChunksPastWhatTheListingOrTheDiskAllowAreRefused) {
  struct Case {
    const char* name;
    std::optional<qint64> listed;
    qint64 announced;
    std::vector<QByteArray> chunks;
    QString error;  // its start
  };
  const std::vector<Case> cases = {
      {"past the listing",
       71,
       1ll << 40,
       {},
       "Refused: the host announced 1099511627776 bytes for a file listed at 71 bytes"},
      {"past the free space",
       std::nullopt,
       1ll << 60,
       {},
       "Refused: 1152921504606846976 bytes do not fit in the free space of "},
      {"past the announced size",
       std::nullopt,
       10,
       {"123456", "789012"},
       "Refused: the host sent more than the 10 bytes of the file"},
      {"past the listing, none announced",
       4,
       0,
       {"123", "45"},
       "Refused: the host sent more than the 4 bytes of the file"},
  };
  for (const Case& c : cases) {
    Fixture fx;
    DownloadHost host(fx);
    if (c.listed) {
      host.lists({QJsonObject{{"name", "a.bin"}, {"path", "/srv/a.bin"}, {"size", *c.listed}}});
      auto listing = fx.files->listDirectory("/srv");
      ASSERT_TRUE(fx.settle(listing));
    }
    auto down = fx.files->downloadFile("/srv/a.bin", fx.dir.path());
    ASSERT_TRUE(pump([&] { return !host.id.isEmpty(); })) << c.name;
    host.start(c.announced);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) host.chunk(static_cast<std::uint32_t>(i), c.chunks[i]);
    ASSERT_TRUE(fx.settle(down)) << c.name;
    ASSERT_TRUE(testing::failed(down)) << c.name;
    EXPECT_TRUE(QString::fromStdString(testing::why(down)).startsWith(c.error)) << c.name << ": " << testing::why(down);
    EXPECT_TRUE(fx.files->transfers()->rows().back().errorMessage.value_or("").startsWith(c.error)) << c.name;
    // The host is told to stop; nothing stays on disk.
    ASSERT_EQ(fx.ch->ofType("cancel_transfer").size(), 1u) << c.name;
    EXPECT_EQ(fx.ch->ofType("cancel_transfer")[0].value("transfer_id").toString(), host.id);
    EXPECT_TRUE(pump([&] { return QDir(fx.dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty(); })) << c.name;
  }
}

TEST(FileDownload, ShortDownloadFailsAsIncomplete) {
  Fixture fx;
  DownloadHost host(fx);
  auto down = fx.files->downloadFile("/srv/x.bin", fx.dir.path());
  ASSERT_TRUE(pump([&] { return !host.id.isEmpty(); }));
  host.start(10);
  host.chunk(0, "12345");
  host.complete();
  ASSERT_TRUE(fx.settle(down));
  ASSERT_TRUE(testing::failed(down));
  EXPECT_EQ(fx.files->transfers()->rows().back().errorMessage.value_or(""),
            "Failed to save file: Incomplete download: received 5 of 10 bytes");
  EXPECT_TRUE(testing::partialFiles(fx.dir.path()).isEmpty());
  EXPECT_FALSE(QFile::exists(fx.dir.filePath("x.bin")));
}

TEST(FileDownload, HostNamesThatWouldLeaveTheFolderAreRefusedBeforeAnythingOpens) {
  const std::vector<QString> refused = {"/srv/",
                                        "/srv/.",
                                        "/srv/..",
                                        "C:\\x\\..",
                                        QString("/srv/a") + QChar(1) + "b",
                                        QString("/srv/a") + QChar(0) + "b",
                                        "/srv/a\nb",
                                        "",
                                        "/home/u/.bashrc",
                                        "C:\\x\\..foo"};
  for (const QString& remote : refused) {
    Fixture fx;
    DownloadHost host(fx);
    auto down = fx.files->downloadFile(remote, fx.dir.path());
    ASSERT_TRUE(fx.settle(down));
    EXPECT_TRUE(testing::failed(down)) << remote.toStdString();
    EXPECT_TRUE(fx.ch->ofType("download_request").empty());
    EXPECT_TRUE(fx.ch->ofType("tcp_transfer_info").empty());
    EXPECT_TRUE(QDir(fx.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    ASSERT_EQ(fx.files->transfers()->rows().size(), 1u) << remote.toStdString();
    EXPECT_TRUE(fx.files->transfers()->rows()[0].errorMessage.value_or("").startsWith("Refused: "));
  }
  EXPECT_EQ(safeDownloadName("C:\\a/b\\c.txt").value_or(""), "c.txt");
  EXPECT_EQ(safeDownloadName("a..b").value_or(""), "a..b");
}

// Found by attack: "invoice<U+202E>fdp.sh" was listed as "invoicehs.pdf" and saved as a shell
// script. A name with an override, an invisible or a C1 character is listed spelled out and
// not downloaded; other names of any script are saved as listed.
TEST(FileDownload, DeceivingNamesAreListedSpelledOutAndRefused) {
  struct Case {
    QString name;
    QString shown;  // "" when the download goes ahead under the name
  };
  const std::vector<Case> cases = {
      {QString("invoice") + QChar(0x202E) + "fdp.sh", "invoice<U+202E>fdp.sh"},
      {QString("a") + QChar(0x2066) + "b" + QChar(0x2069) + ".txt", "a<U+2066>b<U+2069>.txt"},
      {QString("a") + QChar(0x200F) + QChar(0x061C) + ".txt", "a<U+200F><U+061C>.txt"},
      {QString("pay") + QChar(0x200B) + QChar(0x200D) + QChar(0x2060) + ".txt", "pay<U+200B><U+200D><U+2060>.txt"},
      {QString("a") + QChar(0xFEFF) + ".txt", "a<U+FEFF>.txt"},
      {QString("a") + QChar(0x85) + QChar(0x9B) + ".txt", "a<U+0085><U+009B>.txt"},
      {QString("a") + QChar(0x2028) + "b.txt", "a<U+2028>b.txt"},
      // Found by attack: letters drawn blank passed as a name of their own.
      {QString(QChar(0x3164)) + ".txt", "<U+3164>.txt"},
      {QString("a") + QChar(0x2800) + QChar(0x2800) + ".txt", "a<U+2800><U+2800>.txt"},
      {QString(QChar(0x115F)) + QChar(0xFFA0) + ".txt", "<U+115F><U+FFA0>.txt"},
      {QString::fromUtf8("résumé 履歴書 \xF0\x9F\x93\x84.pdf"), ""},
  };
  for (const Case& c : cases) {
    Fixture fx;
    DownloadHost host(fx);
    const QString remote = "/docs/" + c.name;
    host.lists({QJsonObject{{"name", c.name}, {"path", remote}, {"size", 3}}});
    auto listing = fx.files->listDirectory("/docs");
    ASSERT_TRUE(fx.settle(listing));
    ASSERT_EQ(fx.files->entries()->rows().size(), 1u);
    EXPECT_EQ(fx.files->entries()->rows()[0].name, c.shown.isEmpty() ? c.name : c.shown) << c.shown.toStdString();
    auto down = fx.files->downloadFile(remote, fx.dir.path());
    if (c.shown.isEmpty()) {
      ASSERT_TRUE(pump([&] { return !host.id.isEmpty(); }));
      host.start(3);
      host.chunk(0, "pdf");
      host.complete();
      ASSERT_TRUE(fx.settle(down));
      ASSERT_FALSE(testing::failed(down)) << testing::why(down);
      EXPECT_EQ(testing::readText(fx.dir.filePath(c.name)), "pdf");
      continue;
    }
    ASSERT_TRUE(fx.settle(down));
    EXPECT_TRUE(testing::failed(down)) << c.shown.toStdString();
    EXPECT_TRUE(fx.ch->ofType("download_request").empty());
    EXPECT_TRUE(QDir(fx.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    const auto& rows = fx.files->transfers()->rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].fileName, c.shown);
    EXPECT_EQ(rows[0].errorMessage.value_or(""),
              "Refused: the host's file name holds control or invisible characters (" + c.shown + ")");
  }
}

// Found by attack: a host offering only relayed candidates had the direct route send the listed
// path, "/pics\r\nSET …\r\n/a.jpg", to a third machine. No path field with a control character
// leaves the viewer: not a download's, a listing's or an upload's folder, nor on the direct port.
TEST(FileChannel, PathsWithControlCharactersAreNeverSent) {
  const QString crlf = "/pics\r\nSET pwned-by-hostile-host 1\r\n";
  {
    Fixture fx;
    DownloadHost host(fx);
    auto down = fx.files->downloadFile(crlf + "/a.jpg", fx.dir.path());
    ASSERT_TRUE(fx.settle(down));
    EXPECT_EQ(testing::why(down),
              "Refused: the path holds control characters: /pics<U+000D><U+000A>SET pwned-by-hostile-host "
              "1<U+000D><U+000A>/a.jpg");
    auto list = fx.files->listDirectory(crlf);
    ASSERT_TRUE(fx.settle(list));
    EXPECT_TRUE(testing::failed(list));
    EXPECT_TRUE(fx.ch->ofType("download_request").empty());
    EXPECT_TRUE(fx.ch->ofType("tcp_transfer_info").empty());
    EXPECT_TRUE(fx.ch->ofType("list_directory").empty());
  }
  {
    Fixture fx;
    actAsUploadHost(*fx.ch);
    writeFile(fx.dir.filePath("up.txt"), "x");
    auto up = fx.files->uploadFile(fx.dir.filePath("up.txt"), crlf + QChar(0x9B) + "x");
    ASSERT_TRUE(fx.settle(up));
    EXPECT_TRUE(testing::failed(up));
    EXPECT_TRUE(fx.ch->ofType("upload_start").empty());
    EXPECT_TRUE(fx.ch->ofType("tcp_transfer_info").empty());
  }
  // The direct port is refused before any connection (the address would be tried first).
  Clock clock;
  TcpTransferInfo info{.token = QString(32, 'a'), .port = 9, .addresses = {"192.0.2.1"}, .hostAddress = "192.0.2.1"};
  auto direct = tcpDownload(
      clock, info, [] { return false; }, QDir::temp().filePath("never"), std::nullopt, nullptr, crlf + "/a.jpg");
  ASSERT_TRUE(pump([&] { return direct.done(); }));
  ASSERT_FALSE(direct.get().ok());
  EXPECT_EQ(direct.get().kind(), kHostRefusal);
  auto upload = tcpUpload(
      clock, QDir::temp().filePath("never"), info, [] { return false; }, "/up\n/x.txt", nullptr, kTcpKindPathUpload);
  ASSERT_TRUE(pump([&] { return upload.done(); }));
  EXPECT_EQ(upload.get().kind(), kHostRefusal);
}

// A name of up to 255 bytes downloads under that name: the partial file's name is cut short, at
// a whole character, to fit the same 255.
TEST(FileDownload, TheLongestNamesDownload) {
  const QString ascii = QString(251, 'n') + ".bin";
  const QString wide = QString(126, QChar(0x00E9)) + ".b";                           // 2-byte characters
  const QString astral = QString::fromUtf8("\xF0\x9F\x93\x84").repeated(63) + ".b";  // surrogate pairs
  for (const QString& name : {ascii, wide, astral}) {
    ASSERT_LE(name.toUtf8().size(), 255);
    Clock clock;
    const QString partial = partialPathFor(clock, "/dl/" + name);
    EXPECT_TRUE(partial.startsWith("/dl/"));
    const QString partialName = partial.mid(4);
    EXPECT_LE(partialName.toUtf8().size(), 255);
    EXPECT_EQ(QString::fromUtf8(partialName.toUtf8()), partialName) << "cut at a whole character";
    EXPECT_TRUE(partialName.contains(".velmora-part-"));
    Fixture fx;
    DownloadHost host(fx);
    auto down = fx.files->downloadFile("/srv/" + name, fx.dir.path());
    ASSERT_TRUE(pump([&] { return !host.id.isEmpty(); }));
    host.start(4);
    host.chunk(0, "long");
    host.complete();
    ASSERT_TRUE(fx.settle(down));
    ASSERT_FALSE(testing::failed(down)) << testing::why(down);
    EXPECT_EQ(testing::readText(fx.dir.filePath(name)), "long");
  }
}

TEST(FileChannel, AClosedChannelFailsListingsAndTransfersOnIt) {
  Fixture fx;
  DownloadHost host(fx);
  auto listing = fx.files->listDirectory("/srv");
  auto down = fx.files->downloadFile("/srv/x.bin", fx.dir.path());
  ASSERT_TRUE(pump([&] { return !host.id.isEmpty() && !fx.ch->ofType("list_directory").empty(); }));
  fx.ch->setState(rtc::DataChannelState::Closed);
  ASSERT_TRUE(fx.settle(listing));
  ASSERT_TRUE(fx.settle(down));
  EXPECT_EQ(testing::why(listing), "File transport disconnected");
  EXPECT_EQ(fx.files->state().error.value_or(""), "File transport disconnected");
  EXPECT_FALSE(fx.files->state().isLoading);
  EXPECT_EQ(fx.files->transfers()->rows().back().errorMessage.value_or(""), "Exception: File transport disconnected");
  EXPECT_EQ(fx.files->pendingRequests(), 0u);
}

TEST(FileChannel, ListingsFollowTheHostsAnswer) {
  Fixture fx;
  fx.ch->onHostText = [&](const QJsonObject& m) {
    if (m.value("type") == "list_directory" && m.value("path") == "/srv")
      fx.ch->hostSays({{"type", "list_response"},
                       {"request_id", m.value("request_id")},
                       {"entries", QJsonArray{QJsonObject{{"name", "b"}, {"path", "/srv/b"}, {"is_directory", true}},
                                              QJsonObject{{"name", "a.txt"},
                                                          {"path", "/srv/a.txt"},
                                                          {"is_directory", false},
                                                          {"size", 12},
                                                          {"modified_time", "2026-01-02T03:04:05Z"}}}}});
    if (m.value("type") == "list_directory" && m.value("path") == "/nope")
      fx.ch->hostSays({{"type", "error"}, {"request_id", m.value("request_id")}});
  };
  auto ok = fx.files->listDirectory("/srv");
  ASSERT_TRUE(fx.settle(ok));
  ASSERT_FALSE(testing::failed(ok));
  const auto& dir = fx.files->entries()->rows();
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(dir[0].name, "b");  // the host's order
  EXPECT_TRUE(dir[0].isDirectory);
  EXPECT_EQ(dir[0].size, 0);
  EXPECT_FALSE(dir[0].modifiedTime.has_value());
  EXPECT_EQ(dir[1].size, 12);
  ASSERT_TRUE(dir[1].modifiedTime.has_value());
  EXPECT_EQ(fx.files->state().currentPath, "/srv");
  auto bad = fx.files->listDirectory("/nope");
  ASSERT_TRUE(fx.settle(bad));
  EXPECT_EQ(testing::why(bad), "Unknown error");
  EXPECT_EQ(fx.files->state().currentPath, "/srv");
  EXPECT_EQ(fx.files->state().error.value_or(""), "Unknown error");
}

TEST(FileChannel, TheMainFileChannelDoesNotReplaceAnOpenBulkChannel) {
  Fixture fx;
  auto legacy = std::make_shared<HostChannel>("file");
  fx.files->setFileChannel(legacy);
  EXPECT_EQ(fx.files->fileChannel(), fx.ch);
  // offer_sent changes nothing; unavailable marks the dedicated transport unavailable.
  fx.ch->hostSays({{"type", "file_peer_status"}, {"connection_id", "file"}, {"state", "offer_sent"}});
  EXPECT_FALSE(fx.files->dedicatedTransportUnavailable());
  fx.ch->hostSays({{"type", "file_peer_status"}, {"connection_id", "file"}, {"state", "unavailable"}});
  EXPECT_TRUE(fx.files->dedicatedTransportUnavailable());
}

TEST(FileTransferRoute, AFailedDirectRouteIsSkippedUntilAnotherChannelArrives) {
  Fixture fx;
  actAsUploadHost(*fx.ch);
  QString path = fx.dir.filePath("a.bin");
  writeFile(path, "abc");
  auto first = fx.files->uploadFile(path, "/tmp");
  ASSERT_TRUE(fx.settle(first));
  ASSERT_FALSE(testing::failed(first)) << testing::why(first);
  EXPECT_TRUE(fx.files->directTcpUnavailable());
  auto second = fx.files->uploadFile(path, "/tmp");
  ASSERT_TRUE(fx.settle(second));
  EXPECT_EQ(fx.ch->ofType("tcp_transfer_info").size(), 1u);
  auto other = std::make_shared<HostChannel>("file-bulk");
  actAsUploadHost(*other);
  fx.files->setFileChannel(other);
  EXPECT_FALSE(fx.files->directTcpUnavailable());
  auto third = fx.files->uploadFile(path, "/tmp");
  ASSERT_TRUE(fx.settle(third));
  EXPECT_EQ(other->ofType("tcp_transfer_info").size(), 1u);
}

TEST(FileTransferRoute, CancellingTwiceSendsOneCancelAndKeepsTheCancelledStatus) {
  Fixture fx;
  DownloadHost host(fx);
  auto down = fx.files->downloadFile("/srv/x.bin", fx.dir.path());
  ASSERT_TRUE(pump([&] { return !host.id.isEmpty(); }));
  host.start(100);
  host.chunk(0, QByteArray(10, 'a'));
  fx.files->cancelTransfer(host.id);
  fx.files->cancelTransfer(host.id);
  ASSERT_TRUE(fx.settle(down));
  EXPECT_EQ(testing::why(down), "Transfer cancelled");
  EXPECT_EQ(fx.ch->ofType("cancel_transfer").size(), 1u);
  EXPECT_EQ(fx.files->transfers()->rows().back().status, TransferStatus::cancelled);
  EXPECT_TRUE(pump([&] { return QDir(fx.dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty(); }));
}

}  // namespace
}  // namespace app
