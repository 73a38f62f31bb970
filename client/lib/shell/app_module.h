// The entry the runner calls into the app library: loads the root QML document into the engine.
#pragma once

#include <QQmlApplicationEngine>
#include <QStringList>

namespace app {

// The address of the root document inside the module's resources.
inline constexpr const char* kRootDocument = "qrc:/Velmora/App/Root.qml";

// Loads the root into an engine that has the app's scope; false when it did not load (the runner
// then exits 1).
bool loadRoot(QQmlApplicationEngine& engine, const QStringList& arguments);

}  // namespace app
