#include "services/app_module.h"

#include <QQmlContext>
#include <QQuickStyle>
#include <QUrl>

#include "services/connect_argument.h"

namespace app {

bool loadRoot(QQmlApplicationEngine& engine, const QStringList& arguments) {
  QQuickStyle::setStyle(QStringLiteral("Material"));
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.rootContext()->setContextProperty(QStringLiteral("appArguments"), arguments);
  engine.load(QUrl(QString::fromLatin1(kRootDocument)));
  if (engine.rootObjects().isEmpty()) return false;
  connectFromArguments(arguments);
  return true;
}

}  // namespace app
