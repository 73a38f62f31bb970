import QtQuick
import QtQuick.Controls
import Velmora.App

// Placeholder until this route's screen arrives.
Item {
    objectName: "FileBrowserScreen"
    property string sessionId

    Label {
        anchors.centerIn: parent
        text: "Files"
        font.pixelSize: 22
        color: AppTheme.surfaceText
    }
}
