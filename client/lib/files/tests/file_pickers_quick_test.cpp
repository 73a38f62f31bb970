// The system's file and folder pickers as the file browser opens them, in a real window: each
// answers with what the user picked; a dialog that cannot load is an error, not a crash.
#include "built_paths.h"
#define QUICK_TEST_SOURCE_DIR VELMORA_QML_PICKER_TESTS

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest/quicktest.h>

#include "file_fakes.h"
#include "app_test_parts.h"
#include "app_root.h"

namespace {

// dest mirrors source with links, but for the relative path `removed` and what it holds.
void mirrorWithout(const QString& dest, const QString& source, const QString& removed) {
  const QString head = removed.section('/', 0, 0), rest = removed.section('/', 1);
  for (const QString& name : QDir(source).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
    if (name == head && !rest.isEmpty()) {
      QDir(dest).mkdir(name);
      mirrorWithout(dest + "/" + name, source + "/" + name, rest);
    } else if (name != head) {
      QFile::link(source + "/" + name, dest + "/" + name);
    }
  }
}

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath("qrc:/");
    if (!root_)
      root_ = std::make_unique<app::AppRoot>(runner_.context(), nullptr, nullptr, app::testing::standInPortsOf);
    root_->attachTo(*engine);
    // VELMORA_HIDDEN_QML_MODULE (a folder under Qt's QML folder, "Qt/labs/folderlistmodel"):
    // Qt's modules come from a mirror without it, as on a machine where it is not installed.
    const QString hidden = qEnvironmentVariable("VELMORA_HIDDEN_QML_MODULE");
    if (!hidden.isEmpty()) {
      const QString qt = QLibraryInfo::path(QLibraryInfo::QmlImportsPath);
      QDir(dir_.path()).mkdir("qml");
      mirrorWithout(dir_.filePath("qml"), qt, hidden);
      QStringList paths = engine->importPathList();
      paths.replaceInStrings(QRegularExpression("^" + QRegularExpression::escape(qt) + "$"), dir_.filePath("qml"));
      engine->setImportPathList(paths);
    }
    QDir(dir_.path()).mkdir("empty");
    QDir(dir_.path()).mkdir("full");
    app::testing::writeFile(dir_.filePath("full/picked.txt"), "picked");
    engine->rootContext()->setContextProperty("pickerFolder", dir_.path());
    // A home of the test's own, with a Downloads folder: where the pickers first open.
    QDir(dir_.path()).mkpath("pickhome/Downloads");
    const QString home = dir_.filePath("pickhome");
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toUtf8());
    engine->rootContext()->setContextProperty("pickerHome", home);
  }
  void cleanupTestCase() { root_.reset(); }

 private:
  QTemporaryDir dir_;
  app::Clock clock_;
  app::testing::TestRunnerContext runner_{clock_};
  std::unique_ptr<app::AppRoot> root_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(file_pickers, Setup)

#include "file_pickers_quick_test.moc"
