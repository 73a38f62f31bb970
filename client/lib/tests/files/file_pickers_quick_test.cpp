// The system's file and folder pickers as the file browser opens them, in a real window: each
// answers with what the user picked; a dialog that cannot load is an error, not a crash.
#include "built_paths.h"
#define QUICK_TEST_SOURCE_DIR VELMORA_QML_PICKER_TESTS

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest/quicktest.h>

#include "file_fakes.h"
#include "services/app_context.h"

namespace {

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath("qrc:/");
    QDir(dir_.path()).mkdir("empty");
    QDir(dir_.path()).mkdir("full");
    app::testing::writeFile(dir_.filePath("full/picked.txt"), "picked");
    engine->rootContext()->setContextProperty("pickerFolder", dir_.path());
  }
  void cleanupTestCase() { app::AppContext::instance().reset(); }

 private:
  QTemporaryDir dir_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(file_pickers, Setup)

#include "file_pickers_quick_test.moc"
