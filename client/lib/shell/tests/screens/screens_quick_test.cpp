// The settings screen as a user meets it, over the app's root with stand-in client ports.
#include "built_paths.h"
// The QML tests' folder, for QUICK_TEST_MAIN below.
#define QUICK_TEST_SOURCE_DIR VELMORA_QML_TESTS

#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest/quicktest.h>

#include <memory>

#include "app_root.h"
#include "app_test_parts.h"
#include "clock.h"

namespace {

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() { QQuickStyle::setStyle("Material"); }
  // Once for every test file: the app's services are made anew.
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath("qrc:/");
    root_.reset();
    root_ = std::make_unique<app::AppRoot>(runner_.context(), nullptr, nullptr,
                                           app::MakePorts(app::testing::standInPortsOf));
    root_->attachTo(*engine);
  }
  void cleanupTestCase() { root_.reset(); }

 private:
  app::Clock clock_;
  app::testing::TestRunnerContext runner_{clock_};
  std::unique_ptr<app::AppRoot> root_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(screens, Setup)

#include "screens_quick_test.moc"
