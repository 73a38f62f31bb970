// Any run of what a host sends on the viewer's file channel while a listing and downloads wait:
// listings, transfer starts, errors, completions and download chunks. Every download is saved
// in the chosen folder under a name that does not begin with a dot, holds no character that
// hides how it reads and replaces nothing; every message the viewer sends back is one of its
// own, with no control character in a path; once the channel closes every request ends and no
// partial file is left.
// Input: records of a kind byte, a 16-bit little-endian length, then that many bytes. Kind 0:
// JSON text, where "@L" stands for the listing's request id and "@0".."@2" for the downloads'
// transfer ids. Kind 1: a chunk frame whose first byte below 3 stands for a download's id.
// Kind 2: download the listed entry whose index is the first byte (at most three downloads).
#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "async_task.h"
#include "clock.h"
#include "file_transfer_service.h"
#include "session_peer.h"
#include "tcp_file_transfer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Channel final : app::SessionDataChannel {
  bool open = true;
  std::vector<QJsonObject> sent;
  QString label() const override { return QStringLiteral("file-bulk"); }
  rtc::DataChannelState state() const override {
    return open ? rtc::DataChannelState::Open : rtc::DataChannelState::Closed;
  }
  base::Status sendText(const QString& text) override {
    static const std::set<QString> kTypes = {"list_directory", "download_request", "download_disk_ack",
                                             "cancel_transfer", "tcp_transfer_info"};
    QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    check(doc.isObject() && kTypes.count(doc.object().value("type").toString()));
    // No path the viewer sends holds a line break or another control character.
    for (const char* key : {"path", "remote_path", "local_path"})
      check(!app::hasControlCharacter(doc.object().value(key).toString()));
    sent.push_back(doc.object());
    return base::ok();
  }
  std::uint64_t bufferedAmount() const override { return 0; }
  app::Future<void> close() override { return app::completedFuture(); }
  void closeNow() {
    open = false;
    if (onStateChange) onStateChange(rtc::DataChannelState::Closed);
  }
};

void settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    app::drainMicrotasks();
  }
}

template <class Done>
void until(Done done) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    check(std::chrono::steady_clock::now() - start < std::chrono::seconds(20));  // a hang is a fault
    settle();
  }
}

QString idOf(const Channel& ch, const char* type, const char* key, std::size_t nth) {
  std::size_t seen = 0;
  for (const QJsonObject& m : ch.sent)
    if (m.value("type").toString() == QLatin1String(type) && seen++ == nth) return m.value(key).toString();
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  // The log lines go to standard output while no log file is open.
  check(std::freopen("/dev/null", "w", stdout) != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  app::Clock clock;
  clock.pause();
  QTemporaryDir dir;
  check(dir.isValid());
  // A file of the user's that a download must not replace.
  {
    QFile own(dir.filePath("a.txt"));
    check(own.open(QIODevice::WriteOnly) && own.write("own") == 3);
  }
  auto ch = std::make_shared<Channel>();
  auto files = std::make_shared<app::FileTransferNotifier>(QStringLiteral("fuzz"), clock);
  files->setFileChannel(ch);
  files->setDirectTcpUnavailable(true);
  std::vector<app::Future<base::Status>> downloads;
  app::Future<base::Result<std::vector<app::FileEntry>>> listing = files->listDirectory(QStringLiteral("/srv"));
  settle();
  auto download = [&](const QString& remote) {
    if (downloads.size() < 3) downloads.push_back(files->downloadFile(remote, dir.path()));
    settle();
  };
  download(QStringLiteral("/srv/a.txt"));
  for (std::size_t at = 0; at + 3 <= size;) {
    const std::uint8_t kind = data[at] % 3;
    const std::size_t n = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const std::uint8_t* bytes = data + at + 3;
    at += 3 + n;
    if (kind == 0) {
      QString text = QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(n));
      text.replace(QStringLiteral("@L"), idOf(*ch, "list_directory", "request_id", 0));
      for (std::size_t i = 0; i < 3; ++i)
        text.replace(QStringLiteral("@%1").arg(i), idOf(*ch, "download_request", "transfer_id", i));
      if (ch->onTextMessage) ch->onTextMessage(text);
    } else if (kind == 1) {
      std::vector<std::uint8_t> frame;
      if (n >= 1 && bytes[0] < 3) {
        QByteArray id = idOf(*ch, "download_request", "transfer_id", bytes[0]).toLatin1();
        frame.assign(id.begin(), id.end());
        frame.insert(frame.end(), bytes + 1, bytes + n);
      } else {
        frame.assign(bytes, bytes + n);
      }
      if (ch->onBinaryMessage) ch->onBinaryMessage(frame);
    } else if (n >= 1) {
      const auto& entries = files->entries()->rows();
      if (!entries.empty()) download(entries[bytes[0] % entries.size()].path);
    }
    settle();
  }
  // The channel closes: every request ends, nothing partial stays.
  ch->closeNow();
  until([&] {
    if (!listing.done()) return false;
    for (const auto& d : downloads)
      if (!d.done()) return false;
    return true;
  });
  until([&] { return QDir(dir.path()).entryList({"*.velmora-part-*"}, QDir::Files | QDir::Hidden).isEmpty(); });
  check(files->runningTransfers() == 0 && files->pendingRequests() == 0);
  QFile own(dir.filePath("a.txt"));
  check(own.open(QIODevice::ReadOnly) && own.readAll() == "own");
  for (const QString& name : QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
    check(!name.startsWith('.') && !app::hasDeceivingCharacter(name));
  files->dispose();
  return 0;
}
