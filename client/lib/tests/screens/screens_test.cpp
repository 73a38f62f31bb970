// The screens as a user meets them: each is loaded into a window, drawn, saved as a picture
// beside the build (for a look), and checked for what it shows.
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "../signaling/app_test_relay.h"

namespace app {
namespace {

// Every text shown in the window's item tree (popups included).
void collectTexts(QObject* o, QStringList& out) {
  QVariant t = o->property("text");
  if (t.isValid() && t.canConvert<QString>() && !t.toString().isEmpty()) out << t.toString();
  for (QObject* child : o->children()) collectTexts(child, out);
  if (auto* item = qobject_cast<QQuickItem*>(o))
    for (QQuickItem* child : item->childItems()) collectTexts(child, out);
}

class ScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QQuickStyle::setStyle("Material"); }
  QQuickWindow* load(const QByteArray& qml) {
    engine.addImportPath("qrc:/");
    engine.loadData(qml, QUrl("qrc:/Velmora/App/screens/test_harness.qml"));
    if (engine.rootObjects().isEmpty()) return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    testing::spinUntil([&] { return window->isExposed(); }, 2000);
    testing::drainEvents();
    return window;
  }
  void shoot(QQuickWindow* window, const QString& name) {
    const QString dir = QString::fromLocal8Bit(qgetenv("VELMORA_BINARY_DIR")) + "/screenshots";
    QDir().mkpath(dir);
    window->grabWindow().save(dir + "/" + name + ".png");
  }
  QStringList texts(QQuickWindow* window) {
    QStringList out;
    collectTexts(window, out);
    collectTexts(window->contentItem(), out);
    return out;
  }
  QQmlApplicationEngine engine;
};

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

}  // namespace
}  // namespace app
