#include "app_translations.h"

#include <QCoreApplication>

#include "app_log.h"

namespace app {

std::unique_ptr<QTranslator> installAppTranslation(const QLocale& locale) {
  const QString name =
      locale.language() == QLocale::Korean ? QStringLiteral("velmora_ko") : QStringLiteral("velmora_en");
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(name, QStringLiteral(":/i18n"))) {
    logs::warning(QStringLiteral("Main"), QStringLiteral("Translation not found: ") + name);
    return nullptr;
  }
  QCoreApplication::installTranslator(translator.get());
  return translator;
}

}  // namespace app
