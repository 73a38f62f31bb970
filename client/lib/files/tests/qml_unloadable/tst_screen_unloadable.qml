import QtQuick
import QtQuick.Controls
import QtTest
import Velmora.App

// Run with a QML folder that lacks QtQuick.Dialogs: the file browser screen cannot load, and its
// loader shows why in its place.
Item {
    id: root
    width: 820
    height: 620

    ScreenLoader {
        id: loader
        anchors.fill: parent
        source: "qrc:/Velmora/Files/FileBrowserScreen.qml"
    }

    TestCase {
        name: "ScreenUnloadable"
        when: windowShown

        function test_theReasonTakesTheScreensPlace() {
            tryCompare(loader, "status", Loader.Error)
            const shown = findChild(loader, "screenLoadError")
            verify(shown.visible)
            verify(shown.text.startsWith("This screen failed to load.\n"), shown.text)
            verify(shown.text.indexOf("QtQuick.Dialogs") >= 0, shown.text)
            grabImage(root).save("/tmp/screen_unloadable.png")
        }
    }
}
