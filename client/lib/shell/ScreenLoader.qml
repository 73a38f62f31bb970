import QtQml
import QtQuick
import QtQuick.Controls
import Velmora.Core
import Velmora.App

// A screen's Loader. A screen that cannot load (a module it imports is missing, say) leaves in
// its place the reason, on screen and in the log, and the app goes on.
Loader {
    id: loader
    property string failure: ""

    LoggingCategory {
        id: routerLog
        name: "Router"
    }

    onStatusChanged: {
        if (status !== Loader.Error) {
            failure = ""
            return
        }
        // The component is cached: asking again only reads its errors.
        const component = Qt.createComponent(source)
        failure = component.errorString().trim() || String(source)
        console.error(routerLog, "Screen failed to load: " + failure)
    }

    Label {
        objectName: "screenLoadError"
        visible: loader.failure !== ""
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 720)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: AppTheme.error
        text: "This screen failed to load.\n" + loader.failure
    }
}
