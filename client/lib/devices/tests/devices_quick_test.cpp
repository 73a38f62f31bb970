// The home, devices and settings screens as a user meets them, over the app's own services
// signed in at the development relay, where two other machines are online (one with a PIN).
#include "built_paths.h"
// The QML tests' folder, for QUICK_TEST_MAIN below.
#define QUICK_TEST_SOURCE_DIR VELMORA_QML_TESTS

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest/quicktest.h>

#include <memory>

#include "app_root.h"
#include "app_test_relay.h"
#include "clock.h"
#include "device_service.h"
#include "home_model.h"
#include "viewer_context.h"

namespace {

using app::testing::RelayHost;
using app::testing::TestRelay;

// The relay, its machines and the hands a test case needs on them.
class World : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString error READ error CONSTANT)
  Q_PROPERTY(QString selfId READ selfId CONSTANT)
  Q_PROPERTY(QString officeId READ officeId CONSTANT)
  Q_PROPERTY(QString officeAccessId READ officeAccessId CONSTANT)
  Q_PROPERTY(QString labId READ labId CONSTANT)
  Q_PROPERTY(QString unknownAccessId READ unknownAccessId CONSTANT)
  Q_PROPERTY(QStringList connects READ connects NOTIFY connectsChanged)

 public:
  // Once for every test file: the machines stay, the app's services are made anew.
  void prepare() {
    root_.reset();
    if (!relay_) start();
    root_ = std::make_unique<app::AppRoot>(
        runner_.context(), nullptr, nullptr,
        error_.isEmpty() ? app::testing::signedInAt(*relay_) : app::MakePorts(app::testing::standInPortsOf));
    if (!error_.isEmpty()) return;
    app::ClientPorts& ports = root_->ports();
    ports.preferences().setValue(
        "recent_remote_connections",
        app::recentConnectionsJson({{office_->accessId, "office-pc"}, {unknownAccessId(), "gone"}}));
    connects_.clear();
    root_->viewer().context().directConnect = [this](const QString& deviceId, const QString&, const QString&,
                                                     app::DirectConnectOptions) {
      connects_ << deviceId;
      emit connectsChanged();
      return never_.future();
    };
  }

  app::AppRoot& root() { return *root_; }
  QString error() const { return error_; }
  QString selfId() const { return self_ ? self_->deviceId : QString(); }
  QString officeId() const { return office_ ? office_->deviceId : QString(); }
  QString officeAccessId() const { return office_ ? office_->accessId : QString(); }
  QString labId() const { return lab_ ? lab_->deviceId : QString(); }
  QString unknownAccessId() const {
    return office_ && office_->accessId == "100000000" ? QStringLiteral("100000001") : QStringLiteral("100000000");
  }
  QStringList connects() const { return connects_; }

  Q_INVOKABLE void officeLeaves() { office_->leave(); }
  Q_INVOKABLE void pauseClock() { clock_.pause(); }
  Q_INVOKABLE void advanceClock(int ms) { clock_.advance(ms); }
  Q_INVOKABLE void resumeClock() { clock_.resume(); }

  void end() {
    root_.reset();
    lab_.reset();
    office_.reset();
    self_.reset();
    relay_.reset();
  }

 signals:
  void connectsChanged();

 private:
  void start() {
    relay_ = std::make_unique<TestRelay>();
    if (!relay_->ok()) {
      error_ = "relay: " + QString::fromStdString(relay_->error());
      return;
    }
    self_ = std::make_unique<RelayHost>(*relay_, "this-box", clock_);
    office_ = std::make_unique<RelayHost>(*relay_, "office-pc", clock_);
    lab_ = std::make_unique<RelayHost>(*relay_, "lab-pc", clock_);
    app::DevicesNotifier notifier;
    app::DeviceService pinSetter(office_->ports.ports, notifier, clock_);
    app::Future<base::Status> pinSet = pinSetter.setDevicePin(office_->deviceId, "4321");
    if (!app::testing::settle(pinSet) || !pinSet.get().ok()) error_ = "the office's PIN was not set";
  }

  // The machines' and the app's: the app's services are made anew over it.
  app::Clock clock_;
  app::testing::TestRunnerContext runner_{clock_};
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<app::AppRoot> root_;
  std::unique_ptr<RelayHost> self_, office_, lab_;
  QString error_;
  QStringList connects_;
  app::Promise<base::Result<QString>> never_;
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() { QQuickStyle::setStyle("Material"); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath("qrc:/");
    world_.prepare();
    world_.root().attachTo(*engine);
    engine->rootContext()->setContextProperty("world", &world_);
  }
  void cleanupTestCase() { world_.end(); }

 private:
  World world_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(screens, Setup)

#include "screens_quick_test.moc"
