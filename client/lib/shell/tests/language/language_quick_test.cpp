// The app in one language, as the runner loads it for the system's locale (LC_ALL/LANG): the
// error bar and the sign-in error in Korean, as the texts stand, or all in English.
#include "built_paths.h"
#define QUICK_TEST_SOURCE_DIR VELMORA_QML_LANGUAGE_TESTS

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include "app_test_parts.h"
#include "app_root.h"
#include "app_translations.h"

namespace {

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath("qrc:/");
    if (!translation_) translation_ = app::installAppTranslation();
    if (!root_)
      root_ = std::make_unique<app::AppRoot>(runner_.context(), nullptr, nullptr, app::testing::standInPortsOf);
    root_->attachTo(*engine);
    engine->rootContext()->setContextProperty("korean", QLocale::system().language() == QLocale::Korean);
    engine->rootContext()->setContextProperty("translated", translation_ != nullptr);
  }
  void cleanupTestCase() { root_.reset(); }

 private:
  std::unique_ptr<QTranslator> translation_;
  app::Clock clock_;
  app::testing::TestRunnerContext runner_{clock_};
  std::unique_ptr<app::AppRoot> root_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(one_language, Setup)

#include "language_quick_test.moc"
