// The remote screen's toolbar as a user meets it, over the app's own services with no host behind
// the session: the settings sheet, the quality dialog and its message, the restart confirmation.
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest/quicktest.h>

#include "services/app_context.h"
#include "services/preferences.h"

namespace {

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath("qrc:/");
    app::AppContext::instance().put(std::make_unique<app::Preferences>(dir_.path(), false));
  }
  void cleanupTestCase() { app::AppContext::instance().reset(); }

 private:
  QTemporaryDir dir_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(remote_toolbar, Setup)

#include "toolbar_quick_test.moc"
