#include "services/app_module.h"

#include <QQmlContext>
#include <QQuickStyle>
#include <QUrl>

namespace app {

bool loadRoot(QQmlApplicationEngine& engine, const QStringList& arguments) {
  QQuickStyle::setStyle(QStringLiteral("Material"));
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.rootContext()->setContextProperty(QStringLiteral("appArguments"), arguments);
  engine.load(QUrl(QString::fromLatin1(kRootDocument)));
  return !engine.rootObjects().isEmpty();
}

}  // namespace app
