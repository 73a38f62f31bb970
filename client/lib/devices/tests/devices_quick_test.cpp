// The home and devices screens as a user meets them, over the devices' and the core's services
// signed in at the development relay, where two other machines are online (one with a PIN); a
// chosen device's connect is the test's.
#include "built_paths.h"
// The QML tests' folder, for QUICK_TEST_MAIN below.
#define QUICK_TEST_SOURCE_DIR VELMORA_QML_TESTS

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest/quicktest.h>

#include <memory>

#include "app_scope.h"
#include "app_test_relay.h"
#include "clock.h"
#include "core_services.h"
#include "device_service.h"
#include "device_services.h"
#include "home_model.h"
#include "test_support/temp_dir.h"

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
  // Once for every test file: the machines stay, the services are made anew.
  void prepare() {
    end(Leave::machinesStay);
    if (!relay_) start();
    core_ = std::make_unique<app::CoreServices>(
        runner_.context(), std::make_unique<app::Preferences>(QString::fromStdString(dir_.path.string()), false));
    ports_ = std::make_unique<app::ClientPorts>(error_.isEmpty() ? app::testing::signedInAt(*relay_)(*core_)
                                                                 : app::testing::standInPorts());
    connects_.clear();
    app::DeviceConnector::Steps steps;
    steps.codec = [] { return QStringLiteral("auto"); };
    steps.connect = [this](const QString& deviceId, const QString&, const QString&) {
      connects_ << deviceId;
      emit connectsChanged();
      return never_.future();
    };
    steps.keepReconnectInfo = [](const QString&, const QString&, const QString&) {};
    steps.go = [](const QString&) {};
    devices_ = std::make_unique<app::DeviceServices>(*ports_, clock_, std::move(steps));
    scope_.core = core_.get();
    scope_.devices = devices_.get();
    if (!error_.isEmpty()) return;
    ports_->preferences().setValue(
        "recent_remote_connections",
        app::recentConnectionsJson({{office_->accessId, "office-pc"}, {unknownAccessId(), "gone"}}));
  }

  app::AppScope& scope() { return scope_; }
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

  enum class Leave { machinesStay, all };
  void end(Leave what = Leave::all) {
    scope_ = {};
    devices_.reset();
    ports_.reset();
    core_.reset();
    if (what == Leave::machinesStay) return;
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

  // The machines' and the services': the services are made anew over it.
  app::Clock clock_;
  app::testing::TestRunnerContext runner_{clock_};
  test_support::TempDir dir_{"velmora-devices-screens"};
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<app::CoreServices> core_;
  std::unique_ptr<app::ClientPorts> ports_;
  std::unique_ptr<app::DeviceServices> devices_;
  app::AppScope scope_;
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
    world_.scope().attachTo(*engine);
    engine->rootContext()->setContextProperty("world", &world_);
  }
  void cleanupTestCase() { world_.end(); }

 private:
  World world_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(devices_screens, Setup)

#include "devices_quick_test.moc"
