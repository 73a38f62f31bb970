// The app's root as QML and the client ports reach it: its services from its making on.
#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <memory>

#include "app_root.h"
#include "app_settings.h"
#include "app_test_parts.h"
#include "app_test_support.h"
#include "auth_service.h"
#include "client_ports.h"
#include "clock.h"
#include "preferences.h"
#include "test_support/temp_dir.h"

namespace app {
namespace {

using testing::pump;

// The preferences in a folder of the test's own, without a Secret Service.
class RootTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  QString folder() const { return QString::fromStdString(dir.path.string()) + QStringLiteral("/VelmoraRemote"); }
};

// The services as QML sees them: singletons of the module, the objects of the engine's root.
TEST_F(RootTest, QmlReadsTheRootsServices) {
  auto store = std::make_unique<Preferences>(folder(), false);
  store->setValue(QStringLiteral("serverUrl"), QStringLiteral("http://127.0.0.1:9"));  // nothing listens
  store->setValue(QStringLiteral("streamFps"), 144);
  Clock clock;
  testing::TestRunnerContext runner(clock);
  AppRoot root(runner.context(), std::move(store), nullptr, testing::standInPortsOf);
  QQmlEngine engine;
  root.attachTo(engine);
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick
    import Velmora.App
    Item {
      property string server: SettingsNotifier.serverUrl
      property int fps: SettingsNotifier.streamFps
      property bool signingIn: AuthNotifier.isLoading
      Component.onCompleted: SettingsNotifier.setClipboardSync(false)
    })",
                    QUrl());
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  EXPECT_EQ(object->property("server").toString(), QStringLiteral("http://127.0.0.1:9"));
  EXPECT_EQ(object->property("fps").toInt(), 144);
  EXPECT_TRUE(object->property("signingIn").toBool());
  EXPECT_FALSE(root.core().settings().state().clipboardSync);
  // The sign-in fails against the closed port and the state says so.
  ASSERT_TRUE(pump([&] { return !object->property("signingIn").toBool(); }));
  EXPECT_TRUE(root.signIn().authNotifier().error().startsWith(QStringLiteral("서버에 연결할 수 없습니다: ")));
  object.reset();
}

// The root's client ports are the app's sign-in, settings and preferences from its making on,
// before any start-up step: never a fixed server or a store of their own.
TEST_F(RootTest, TheRootsPortsReachTheAppsServicesFromTheStart) {
  auto store = std::make_unique<Preferences>(folder(), false);
  store->setValue(QStringLiteral("serverUrl"), QStringLiteral("http://127.0.0.1:9"));  // nothing listens
  Clock clock;
  testing::TestRunnerContext runner(clock);
  AppRoot root(runner.context(), std::move(store));
  ClientPorts& ports = root.ports();
  EXPECT_EQ(ports.settings().serverUrl(), QStringLiteral("http://127.0.0.1:9"));
  ports.preferences().setValue(QStringLiteral("recent_remote_connections"), QStringLiteral("[]"));
  EXPECT_EQ(root.core().preferences().value(QStringLiteral("recent_remote_connections")).toString(),
            QStringLiteral("[]"));
  EXPECT_TRUE(ports.auth().accessToken().isEmpty());
  // The installation's sign-in runs against the closed port and fails; no token comes of it.
  ASSERT_TRUE(pump([&] { return !root.signIn().authNotifier().isLoading(); }));
  EXPECT_TRUE(ports.auth().accessToken().isEmpty());
}

}  // namespace
}  // namespace app
