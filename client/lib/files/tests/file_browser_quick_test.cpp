// The file browser screen as a user meets it, over the real file service and a host played on a
// file channel: listings in the host's order, the go-to dialog, downloads with one failure, a
// cancel pressed while progress steps arrive.
#include "built_paths.h"
// The QML tests' folder, for QUICK_TEST_MAIN below.
#define QUICK_TEST_SOURCE_DIR VELMORA_QML_TESTS

#include <QJsonArray>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest/quicktest.h>

#include "file_fakes.h"
#include "app_test_parts.h"
#include "app_root.h"
#include "file_transfer_service.h"

namespace {

using app::testing::HostChannel;

QJsonObject entry(const QString& name, const QString& path, bool dir, qint64 size = 0) {
  return {{"name", name}, {"path", path}, {"is_directory", dir}, {"size", size}};
}

// The host's hand in a test case: the slow download it started, and a chunk of it on demand.
class SlowHost : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString transferId READ transferId NOTIFY started)

 public:
  explicit SlowHost(std::shared_ptr<HostChannel> channel) : channel_(std::move(channel)) {}
  QString transferId() const { return transferId_; }
  void start(const QString& id) {
    transferId_ = id;
    emit started();
  }
  Q_INVOKABLE void sendChunk(int index, const QString& text) {
    channel_->hostSends(app::testing::downloadFrame(transferId_, static_cast<std::uint32_t>(index), text.toUtf8()));
  }

 signals:
  void started();

 private:
  std::shared_ptr<HostChannel> channel_;
  QString transferId_;
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath("qrc:/");
    if (!root_)
      root_ = std::make_unique<app::AppRoot>(runner_.context(), nullptr, nullptr, app::testing::standInPortsOf);
    root_->attachTo(*engine);
    engine->rootContext()->setContextProperty("slowHost", &slow_);
    qputenv("VELMORA_PICK_FOLDER", dir_.path().toUtf8());
    app::testing::writeFile(dir_.filePath("up.txt"), "upload me");
    qputenv("VELMORA_PICK_FILES", (dir_.filePath("up.txt") + ":" + dir_.filePath("missing.bin")).toUtf8());
    channel_->onHostText = [this](const QJsonObject& m) {
      QString type = m.value("type").toString();
      QJsonValue id = m.value("request_id");
      if (type == "tcp_transfer_info") channel_->hostSays({{"type", "tcp_transfer_info"}, {"error", "none"}});
      if (type == "list_directory") {
        QString path = m.value("path").toString();
        QJsonArray entries;
        if (path == "")
          entries = {entry("/", "/", true)};
        else if (path == "/")
          entries = {entry("docs", "/docs", true), entry("zeta.txt", "/zeta.txt", false, 2048),
                     entry("alpha.txt", "/alpha.txt", false, 5), entry("bad.txt", "/bad.txt", false, 1)};
        else if (path == "/docs")
          entries = {};
        else {
          channel_->hostSays({{"type", "error"}, {"request_id", id}, {"error", "No such folder"}});
          return;
        }
        channel_->hostSays({{"type", "list_response"}, {"request_id", id}, {"entries", entries}});
      }
      if (type == "upload_start")
        channel_->hostSays({{"type", "transfer_start"}, {"transfer_id", m.value("transfer_id")}});
      if (type == "upload_complete")
        channel_->hostSays({{"type", "transfer_complete"}, {"transfer_id", m.value("transfer_id")}});
      if (type == "download_request") {
        QJsonValue tid = m.value("transfer_id");
        // A slow file: started, then nothing until the viewer cancels.
        if (m.value("remote_path").toString() == "/slow.txt") {
          channel_->hostSays({{"type", "transfer_start"}, {"transfer_id", tid}, {"total_size", 100}});
          slow_.start(tid.toString());
          return;
        }
        if (m.value("remote_path").toString() == "/bad.txt") {
          channel_->hostSays({{"type", "transfer_error"}, {"transfer_id", tid}, {"error", "Access denied"}});
          return;
        }
        channel_->hostSays({{"type", "transfer_start"}, {"transfer_id", tid}, {"total_size", 2}});
        channel_->hostSends(app::testing::downloadFrame(tid.toString(), 0, "ok"));
        channel_->hostSays({{"type", "transfer_complete"}, {"transfer_id", tid}});
      }
    };
    root_->files().transfers().forSession("qt")->setFileChannel(channel_);
  }
  void cleanupTestCase() { root_.reset(); }

 private:
  QTemporaryDir dir_;
  app::Clock clock_;
  app::testing::TestRunnerContext runner_{clock_};
  std::unique_ptr<app::AppRoot> root_;
  std::shared_ptr<HostChannel> channel_ = std::make_shared<HostChannel>("file-bulk");
  SlowHost slow_{channel_};
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(file_browser, Setup)

#include "file_browser_quick_test.moc"
