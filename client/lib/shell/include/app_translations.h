// The app in one language: the texts of its screens and messages are its own, in English with a
// few in Korean; the system's locale chooses the translation the app is shown in (Korean: the
// texts as they stand, any other language: English).
#pragma once

#include <QLocale>
#include <QTranslator>

#include <memory>

namespace app {

// The translation for `locale`, from the app's own resources, installed in the application
// until the returned translator goes; none (with a WARN) when it cannot be loaded.
std::unique_ptr<QTranslator> installAppTranslation(const QLocale& locale = QLocale::system());

}  // namespace app
