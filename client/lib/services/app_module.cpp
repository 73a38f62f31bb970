#include "services/app_module.h"

#include <QQmlContext>
#include <QQuickStyle>
#include <QUrl>

#include "services/app_context.h"
#include "services/viewer_context.h"

namespace app {

bool loadRoot(QQmlApplicationEngine& engine, const QStringList& arguments) {
  QQuickStyle::setStyle(QStringLiteral("Material"));
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.rootContext()->setContextProperty(QStringLiteral("appArguments"), arguments);
  useAppSettings(AppContext::instance().get<ViewerContext>());
  engine.load(QUrl(QString::fromLatin1(kRootDocument)));
  return !engine.rootObjects().isEmpty();
}

}  // namespace app
