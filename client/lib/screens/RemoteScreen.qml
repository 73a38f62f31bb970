import QtQuick
import QtQuick.Controls
import Velmora.App

// Placeholder until this route's screen arrives.
Item {
    objectName: "RemoteScreen"
    property string sessionId

    Label {
        anchors.centerIn: parent
        text: "Remote session"
        font.pixelSize: 22
        color: AppTheme.surfaceText
    }
}
