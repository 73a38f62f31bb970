// The screens as a user meets them: each is loaded into a window, drawn, saved as a picture
// beside the build (for a look), and checked for what it shows.
#include <QDir>
#include <QClipboard>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QSet>
#include <QSysInfo>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app_root.h"
#include "clock.h"
#include "desktop_window.h"
#include "client_ports.h"
#include "device_service.h"
#include "home_model.h"
#include "signaling_service.h"
#include "viewer_context.h"

#include "app_test_relay.h"

namespace app {
namespace {

// Every text in the window's object and item trees (popups included), each object once.
void collectTexts(QObject* o, QStringList& out, QSet<QObject*>& seen) {
  if (seen.contains(o)) return;
  seen.insert(o);
  QVariant t = o->property("text");
  if (t.isValid() && t.canConvert<QString>() && !t.toString().isEmpty()) out << t.toString();
  for (QObject* child : o->children()) collectTexts(child, out, seen);
  if (auto* item = qobject_cast<QQuickItem*>(o))
    for (QQuickItem* child : item->childItems()) collectTexts(child, out, seen);
}

// The item so named among those shown: a repeater's rows are there, a closed popup's are not.
QQuickItem* findShown(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = findShown(child, name)) return found;
  return nullptr;
}

class ScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QQuickStyle::setStyle("Material"); }
  ScreenTest() { root->attachTo(engine); }
  QQuickWindow* load(const QByteArray& qml) {
    engine.addImportPath("qrc:/");
    engine.loadData(qml, QUrl("qrc:/Velmora/App/screens/test_harness.qml"));
    if (engine.rootObjects().isEmpty()) return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    testing::spinUntil([&] { return window->isExposed(); }, 2000);
    testing::drainEvents();
    return window;
  }
  // A device of this machine registers at the relay; the home bar's Refresh, pressed, shows its
  // ID as My ID.
  std::unique_ptr<testing::RelayHost> registerThisMachineAndRefresh(testing::TestRelay& relay, QQuickWindow* window) {
    auto self = std::make_unique<testing::RelayHost>(relay, QSysInfo::machineHostName(), clock);
    auto* refresh = qobject_cast<QQuickItem*>(window->findChild<QObject*>("refreshButton"));
    QObject* myId = window->findChild<QObject*>("myId");
    QTest::mouseClick(window, Qt::LeftButton, {},
                      refresh->mapToScene(QPointF(refresh->width() / 2, refresh->height() / 2)).toPoint());
    const QString spaced = self->accessId.left(3) + " " + self->accessId.mid(3, 3) + " " + self->accessId.mid(6);
    EXPECT_TRUE(testing::spinUntil([&] { return myId->property("text").toString() == spaced; }))
        << myId->property("text").toString().toStdString();
    return self;
  }
  void shoot(QQuickWindow* window, const QString& name) {
    const QString dir = QString::fromLocal8Bit(qgetenv("VELMORA_BINARY_DIR")) + "/screenshots";
    QDir().mkpath(dir);
    window->grabWindow().save(dir + "/" + name + ".png");
  }
  QStringList texts(QQuickWindow* window) {
    QStringList out;
    QSet<QObject*> seen;
    collectTexts(window, out, seen);
    collectTexts(window->contentItem(), out, seen);
    return out;
  }
  // The app's services made anew, signed in at the relay; their client ports.
  ClientPorts& signIn(const testing::TestRelay& relay) {
    root.reset();
    root = std::make_unique<AppRoot>(runner.context(), nullptr, nullptr, testing::signedInAt(relay));
    root->attachTo(engine);
    return root->ports();
  }
  Clock clock;  // the app's and the other machines'
  testing::TestRunnerContext runner{clock};
  std::unique_ptr<AppRoot> root =
      std::make_unique<AppRoot>(runner.context(), nullptr, nullptr, testing::standInPortsOf);
  QQmlApplicationEngine engine;
};

// The window is created under the runner's name and takes the app's title when the desktop
// window applies its settings.
TEST_F(ScreenTest, TheRootWindowHasTheRunnersNameUntilTheDesktopWindowTitlesIt) {
  testing::TestRelay relay;  // the app's sign-in goes there, nowhere else
  ASSERT_TRUE(relay.ok());
  signIn(relay);
  engine.addImportPath("qrc:/");
  engine.loadData("import Velmora.App\nRoot {}", QUrl("qrc:/Velmora/App/screens/test_harness.qml"));
  ASSERT_FALSE(engine.rootObjects().isEmpty());
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title(), "velmora_remote");
  DesktopWindow& desktop = root->desktopWindow();
  desktop.setProcessExit([](int) {});
  desktop.initDesktopWindow(window, true);
  EXPECT_EQ(window->title(), "Velmora Remote");
  delete window;  // the app's screens and services go before the relay
  testing::drainEvents();
  root.reset();
}

TEST_F(ScreenTest, SettingsShowAutoForAnUnknownCodecAndNoHostBuild) {
  QQuickWindow* window = load(R"(
import QtQuick
import QtQuick.Controls
import Velmora.App
ApplicationWindow {
    width: 480; height: 800; visible: true
    SettingsScreen {
        anchors.fill: parent
        settings: ({ alwaysOnEnabled: true, startInTrayOnLogin: false, clipboardSync: true,
                     keepScreenAwakeWhileConnected: false, preferredCodec: "vp9" })
    }
})");
  ASSERT_NE(window, nullptr);
  shoot(window, "settings");
  const QStringList shown = texts(window);
  EXPECT_TRUE(shown.contains("Auto (H.264) · applies on next connect")) << shown.join(" | ").toStdString();
  EXPECT_TRUE(shown.contains("Off · use the system screen timeout"));
  bool version = false;
  for (const QString& s : shown) version |= s.endsWith("  ·  Host build unknown");
  EXPECT_TRUE(version);
  // The picker selects nothing for a value none of its rows has.
  QObject* tile = window->findChild<QObject*>("codecTile");
  ASSERT_NE(tile, nullptr);
  QMetaObject::invokeMethod(tile, "clicked");
  QObject* sheet = window->findChild<QObject*>("codecSheet");
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(testing::spinUntil([&] { return sheet->property("position").toReal() >= 1.0; }));
  shoot(window, "settings-codec");
  int radios = 0;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (QString(item->metaObject()->className()).contains("RadioDelegate")) {
      ++radios;
      EXPECT_FALSE(item->property("checked").toBool()) << item->property("text").toString().toStdString();
    }
    for (QQuickItem* c : item->childItems()) walk(c);
  };
  walk(window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem());
  EXPECT_EQ(radios, 4);
}

TEST_F(ScreenTest, DevicesListOtherOnlineMachinesAndAskForAPin) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ok());
  testing::RelayHost self(relay, "this-box", clock), other(relay, "office-pc", clock), gone(relay, "old-laptop", clock);
  gone.leave();
  // The other machine has a PIN.
  DevicesNotifier pinNotifier;
  DeviceService pinSetter(other.ports.ports, pinNotifier, clock);
  Future<base::Status> pinSet = pinSetter.setDevicePin(other.deviceId, "4321");
  ASSERT_TRUE(testing::settle(pinSet));
  ASSERT_TRUE(pinSet.get().ok()) << pinSet.get().error();
  ClientPorts& ports = signIn(relay);

  QQuickWindow* window = load(QByteArray(R"(
import QtQuick
import QtQuick.Controls
import Velmora.App
ApplicationWindow {
    width: 520; height: 640; visible: true
    property alias screen: devices
    DevicesScreen { id: devices; objectName: "devices"; anchors.fill: parent; alwaysOnDeviceId: ")") +
                              self.deviceId.toUtf8() + R"(" }
})");
  ASSERT_NE(window, nullptr);
  ASSERT_NE(window->findChild<QObject*>("devices"), nullptr);
  ASSERT_TRUE(testing::spinUntil([&] {
    QStringList t = texts(window);
    return t.contains("office-pc");
  })) << texts(window).join(" | ").toStdString();
  const QStringList shown = texts(window);
  EXPECT_FALSE(shown.contains("this-box"));
  EXPECT_FALSE(shown.contains("old-laptop"));
  EXPECT_TRUE(shown.contains("  \U0001F512 PIN protected") || shown.join(" ").contains("PIN protected"));
  shoot(window, "devices");

  // The connect request the screen makes (held unanswered: the route is the road test's).
  struct Request {
    QString deviceId, pin;
  };
  std::vector<Request> connects;
  Promise<base::Result<QString>> never;
  root->viewer().context().directConnect = [&](const QString& deviceId, const QString& pin, const QString&,
                                               DirectConnectOptions) {
    connects.push_back({deviceId, pin});
    return never.future();
  };
  // A tap on the device asks for its PIN.
  QObject* item = nullptr;
  std::function<void(QQuickItem*)> find = [&](QQuickItem* i) {
    if (i->objectName() == "deviceCard") item = i;
    for (QQuickItem* c : i->childItems()) find(c);
  };
  find(window->contentItem());
  ASSERT_NE(item, nullptr);
  QMetaObject::invokeMethod(item, "clicked");
  QObject* dialog = window->findChild<QObject*>("pinDialog");
  ASSERT_TRUE(testing::spinUntil([&] { return dialog->property("opened").toBool(); }));
  QObject* field = window->findChild<QObject*>("pinField");
  ASSERT_TRUE(testing::spinUntil([&] { return field->property("activeFocus").toBool(); }));
  for (char c : std::string("1234567")) QTest::keyClick(window, c);
  EXPECT_EQ(field->property("text").toString(), "123456");  // a seventh cannot be typed
  shoot(window, "devices-pin");
  field->setProperty("text", "123");
  QMetaObject::invokeMethod(window->findChild<QObject*>("pinConnect"), "clicked");
  QMetaObject::invokeMethod(window->findChild<QObject*>("pinSave"), "clicked");
  testing::drainEvents();
  EXPECT_EQ(connects.size(), 0u);  // three characters do nothing
  EXPECT_TRUE(dialog->property("visible").toBool());
  field->setProperty("text", "4321");
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_TRUE(testing::spinUntil([&] { return connects.size() == 1; }));
  EXPECT_EQ(connects[0].deviceId, other.deviceId);
  EXPECT_EQ(connects[0].pin, "4321");
  // Enter is "Connect": nothing is saved.
  Future<std::optional<QString>> saved = ports.preferences().readSecret("saved_pin_" + other.deviceId);
  ASSERT_TRUE(testing::settle(saved));
  EXPECT_FALSE(saved.get().has_value());
  root.reset();
}

TEST_F(ScreenTest, HomeShowsMyIdCopiesItChangesThePinAndListsFiveRecents) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ok());
  testing::RelayHost self(relay, QSysInfo::machineHostName(), clock);
  ClientPorts& ports = signIn(relay);
  ports.preferences().setValue("recent_remote_connections",
                               R"([{"accessId":"111 111 111","hostName":"a"},{"accessId":"111111111","hostName":"a"},)"
                               R"({"accessId":" ","hostName":"blank"},{"accessId":"222222222","hostName":"b"},)"
                               R"({"accessId":"333333333","hostName":"c"},{"accessId":"444444444","hostName":"d"},)"
                               R"({"accessId":"555555555","hostName":"e"}])");

  QQuickWindow* window = load(QByteArray(R"(
import QtQuick
import QtQuick.Controls
import Velmora.App
ApplicationWindow {
    width: 640; height: 1100; visible: true
    HomeScreen { objectName: "home"; anchors.fill: parent; devicePin: "2468"; alwaysOnStatus: AlwaysOn.Online; alwaysOnDeviceId: ")") +
                              self.deviceId.toUtf8() + R"(" }
})");
  ASSERT_NE(window, nullptr);
  QObject* myId = window->findChild<QObject*>("myId");
  ASSERT_NE(myId, nullptr);
  const QString spaced = self.accessId.left(3) + " " + self.accessId.mid(3, 3) + " " + self.accessId.mid(6);
  ASSERT_TRUE(testing::spinUntil([&] { return myId->property("text").toString() == spaced; }))
      << myId->property("text").toString().toStdString();
  EXPECT_EQ(window->findChild<QObject*>("pinText")->property("text").toString(), "••••");
  EXPECT_EQ(window->findChild<QObject*>("statusText")->property("text").toString(), "Available for connections");
  // The recents: the repeat kept, the blank dropped, five shown, each answered Offline (unknown ids).
  // They are asked one after another, and the page may show the answers so far on any change.
  QStringList shown;
  ASSERT_TRUE(testing::spinUntil([&] {
    shown = texts(window);
    return shown.count("Offline · 111111111") == 2 && shown.contains("Offline · 222222222") &&
           shown.contains("Offline · 333333333") && shown.contains("Offline · 444444444");
  })) << shown.join(" | ").toStdString();
  EXPECT_FALSE(shown.join(" ").contains("555555555"));
  shoot(window, "home");

  auto* tap = qobject_cast<QQuickItem*>(window->findChild<QObject*>("myIdTap"));
  ASSERT_NE(tap, nullptr);
  QTest::mouseClick(window, Qt::LeftButton, {},
                    tap->mapToScene(QPointF(tap->width() / 2, tap->height() / 2)).toPoint());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), self.accessId);
  EXPECT_TRUE(window->findChild<QObject*>("notice")->property("visible").toBool());
  EXPECT_EQ(window->findChild<QObject*>("notice")->property("text").toString(), "Copied your ID.");

  QObject* screen = window->findChild<QObject*>("home");
  QSignalSpy stored(screen, SIGNAL(storePin(QString)));
  QObject* newPin = window->findChild<QObject*>("newPin");
  QObject* save = window->findChild<QObject*>("savePin");
  // Change PIN finds this machine's device (always-on's here) before its dialog opens.
  QMetaObject::invokeMethod(window->findChild<QObject*>("changePin"), "clicked");
  QObject* pinDialog = window->findChild<QObject*>("changePinDialog");
  ASSERT_TRUE(testing::spinUntil([&] { return pinDialog->property("opened").toBool(); }));
  EXPECT_EQ(pinDialog->property("deviceId").toString(), self.deviceId);
  newPin->setProperty("text", "123");
  QMetaObject::invokeMethod(save, "clicked");
  drainMicrotasks();
  testing::drainEvents();
  EXPECT_EQ(stored.count(), 0);  // three digits change nothing
  newPin->setProperty("text", "13579");
  QMetaObject::invokeMethod(save, "clicked");
  ASSERT_TRUE(testing::spinUntil([&] { return stored.count() == 1; }));
  EXPECT_EQ(stored[0][0].toString(), "13579");
  DevicesNotifier n;
  DeviceService check(ports, n, clock);
  Future<base::Result<std::vector<Device>>> list = check.fetchDevices();
  ASSERT_TRUE(testing::settle(list));
  ASSERT_TRUE(list.get().ok()) << list.get().error();
  bool hasPin = false;
  for (const Device& d : *list.get())
    if (d.id == self.deviceId) hasPin = d.hasPin;
  EXPECT_TRUE(hasPin);
  root.reset();
}

// Nothing registers this device (Always Available off, no host mode): the card says so and how
// to get an ID, in place of "Registering..."; once a device of this machine is registered, a
// Refresh shows its ID and the hint to share it.
TEST_F(ScreenTest, HomeWithNothingHostingSaysWhatTheIdNeeds) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ok());
  signIn(relay);
  QQuickWindow* window = load(R"(
import QtQuick
import QtQuick.Controls
import Velmora.App
ApplicationWindow {
    width: 640; height: 900; visible: true
    HomeScreen { anchors.fill: parent; alwaysOnEnabled: false }
})");
  ASSERT_NE(window, nullptr);
  QObject* myId = window->findChild<QObject*>("myId");
  QObject* hint = window->findChild<QObject*>("myIdHint");
  auto* refresh = qobject_cast<QQuickItem*>(window->findChild<QObject*>("refreshButton"));
  ASSERT_TRUE(myId && hint && refresh);
  ASSERT_TRUE(testing::spinUntil([&] { return myId->property("text").toString() == "Not registered yet"; }))
      << myId->property("text").toString().toStdString();
  EXPECT_EQ(hint->property("text").toString(),
            "No ID yet: switch on Always Available in Settings, or Start as Host, to register this device.");
  shoot(window, "home-unregistered");

  auto self = registerThisMachineAndRefresh(relay, window);
  EXPECT_EQ(hint->property("text").toString(), "Share this ID and PIN with the other person.");
  root.reset();
}

// The bar's Refresh, pressed: this machine's device, registered after the screen came up, gives
// My ID. The icon buttons, whose texts are glyphs, have names of their own.
TEST_F(ScreenTest, HomeRefreshFindsThisMachineAndIconButtonsAreNamed) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ok());
  signIn(relay).preferences().setValue("recent_remote_connections", R"([{"accessId":"111111111","hostName":"a"}])");
  QQuickWindow* window = load(R"(
import QtQuick
import QtQuick.Controls
import Velmora.App
ApplicationWindow {
    width: 640; height: 900; visible: true
    HomeScreen { anchors.fill: parent; alwaysOnStatus: AlwaysOn.Online }
})");
  ASSERT_NE(window, nullptr);
  QObject* myId = window->findChild<QObject*>("myId");
  auto* refresh = qobject_cast<QQuickItem*>(window->findChild<QObject*>("refreshButton"));
  ASSERT_TRUE(myId && refresh);
  ASSERT_TRUE(testing::spinUntil([&] { return refresh->isEnabled(); }));
  EXPECT_EQ(myId->property("text").toString(), "Registering...");

  auto self = registerThisMachineAndRefresh(relay, window);

  ASSERT_TRUE(testing::spinUntil([&] { return findShown(window->contentItem(), "removeRecent") != nullptr; }));
  const std::vector<std::pair<const char*, const char*>> named = {
      {"refreshButton", "Refresh"}, {"devicesButton", "My Devices"}, {"settingsButton", "Settings"},
      {"pinEye", "Show PIN"},       {"changePin", "Change PIN"},     {"removeRecent", "Remove"}};
  for (const auto& [object, name] : named) {
    QObject* o = findShown(window->contentItem(), object);
    ASSERT_NE(o, nullptr) << object;
    // The item's Accessible attached object is a child of it.
    QString said;
    for (QObject* child : o->children())
      if (child->inherits("QQuickAccessibleAttached")) said = child->property("name").toString();
    EXPECT_EQ(said, name) << object;
  }
  shoot(window, "home-refreshed");
  root.reset();
}

}  // namespace
}  // namespace app
