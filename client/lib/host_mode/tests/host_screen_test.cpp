// The host screen over a stand-in host mode: what each state shows, the spaced code, the viewer
// cards and the duration texts. Pictures go beside the build for a look.
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "app_test_parts.h"
#include "app_root.h"
#include "app_test_support.h"
#include "host_service.h"

namespace app {
namespace {

using testing::pump;

const QByteArray kHarness = R"(
import QtQuick
import QtQuick.Controls
import Velmora.App
import Velmora.HostMode
ApplicationWindow {
    width: 640; height: 900; visible: true
    property alias fake: fake
    property alias screen: screen
    QtObject {
        id: fake
        objectName: "fake"
        property int status: HostStatus.Idle
        property string errorMessage: ""
        property string connectionCode: ""
        property string connectedViewer: ""
        property var calls: []
        property var listed: []
        function startHosting(mode) { calls = calls.concat(["start " + mode]) }
        function stopHostingFromUi() { calls = calls.concat(["stop"]) }
        function disconnectViewer() { calls = calls.concat(["end session"]) }
        function listViewers(done) { done(listed) }
        function kickViewer(id, done) { calls = calls.concat(["kick " + id]); done() }
    }
    HostScreen { id: screen; anchors.fill: parent; host: fake }
}
)";

QObject* child(QObject* root, const char* name) { return root->findChild<QObject*>(QString::fromUtf8(name)); }

// The texts of the visible items under o.
void visibleTexts(QQuickItem* item, QStringList& out) {
  if (!item->isVisible()) return;
  QVariant t = item->property("text");
  if (t.isValid() && !t.toString().isEmpty()) out << t.toString();
  for (QQuickItem* c : item->childItems()) visibleTexts(c, out);
}

class HostScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QQuickStyle::setStyle("Material"); }
  void SetUp() override {
    root.attachTo(engine);
    engine.addImportPath("qrc:/");
    engine.loadData(kHarness, QUrl("qrc:/Velmora/App/screens/host_harness.qml"));
    ASSERT_FALSE(engine.rootObjects().isEmpty());
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_TRUE(pump([&] { return window->isExposed(); }));
    fake = window->property("fake").value<QObject*>();
    screen = window->property("screen").value<QObject*>();
  }
  QStringList shown() {
    QCoreApplication::processEvents();
    QStringList out;
    visibleTexts(window->contentItem(), out);
    return out;
  }
  void shoot(const QString& name) {
    const QString dir = QString::fromLocal8Bit(qgetenv("VELMORA_BINARY_DIR")) + "/screenshots";
    QDir().mkpath(dir);
    window->grabWindow().save(dir + "/" + name + ".png");
  }
  Clock clock;
  testing::TestRunnerContext runner{clock};
  AppRoot root{runner.context(), nullptr, nullptr, testing::standInPortsOf};
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;
  QObject* fake = nullptr;
  QObject* screen = nullptr;
};

TEST_F(HostScreenTest, StartsServiceModeAndShowsEachStatus) {
  ASSERT_TRUE(pump([&] { return fake->property("calls").toStringList().contains("start service"); }));
  struct Case {
    HostStatusForQml::Status status;
    const char* message;
    const char* text;
  } cases[] = {
      {HostStatusForQml::Idle, "", "Idle"},
      {HostStatusForQml::Initializing, "", "Initializing..."},
      {HostStatusForQml::Waiting, "", "Waiting for connection"},
      {HostStatusForQml::Connecting, "", "Connecting..."},
      {HostStatusForQml::Connected, "", "Connected"},
      {HostStatusForQml::Error, "", "Error occurred"},
      {HostStatusForQml::Error, "Service connection lost", "Service connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake->setProperty("status", static_cast<int>(c.status));
    fake->setProperty("errorMessage", c.message);
    EXPECT_EQ(child(window, "statusText")->property("text").toString(), c.text);
  }
  EXPECT_TRUE(shown().contains("Host Mode"));
}

TEST_F(HostScreenTest, TheCodeIsSpacedAndTheViewersAreCards) {
  fake->setProperty("status", static_cast<int>(HostStatusForQml::Connected));
  fake->setProperty("connectionCode", "123456789");
  QVariantList listed;
  listed << QVariantMap{{"id", "viewer-7"}, {"name", ""}, {"connected", false}, {"connectedSecs", 0}}
         << QVariantMap{{"id", "v2"}, {"name", "Laptop"}, {"connected", true}, {"connectedSecs", 3725}};
  fake->setProperty("listed", listed);
  QMetaObject::invokeMethod(screen, "refreshViewers");
  ASSERT_TRUE(pump([&] { return shown().contains("Laptop"); }));
  const QStringList texts = shown();
  EXPECT_TRUE(texts.contains("1 2 3 4 5 6 7 8 9")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains("Connection Code"));
  EXPECT_TRUE(texts.contains("Enter this code on another device"));
  EXPECT_TRUE(texts.contains("Connected devices"));
  EXPECT_TRUE(texts.contains("viewer-7"));  // no name: listed by its id
  EXPECT_TRUE(texts.contains("Connecting..."));
  EXPECT_TRUE(texts.contains("Connected for 1h 2m 5s"));
  shoot("host-screen");

  // A viewer served inside the app has its own card until its session ends.
  fake->setProperty("connectedViewer", "Phone");
  EXPECT_TRUE(shown().contains("Phone"));
  fake->setProperty("connectedViewer", "");
  EXPECT_FALSE(shown().contains("Phone"));
}

TEST_F(HostScreenTest, Durations) {
  struct Case {
    int secs;
    const char* text;
  } cases[] = {{0, "0s"},          {59, "59s"},        {60, "1m 0s"}, {3599, "59m 59s"},
               {3600, "1h 0m 0s"}, {3725, "1h 2m 5s"}, {65, "1m 5s"}};
  for (const auto& c : cases) {
    QVariant out;
    QMetaObject::invokeMethod(screen, "formatDuration", Q_RETURN_ARG(QVariant, out), Q_ARG(QVariant, c.secs));
    EXPECT_EQ(out.toString(), c.text) << c.secs;
  }
}

}  // namespace
}  // namespace app
