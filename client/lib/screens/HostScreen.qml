import QtQuick
import QtQuick.Controls
import Velmora.App

// Placeholder until this route's screen arrives.
Item {
    objectName: "HostScreen"
    property string sessionId

    Label {
        anchors.centerIn: parent
        text: "Host"
        font.pixelSize: 22
        color: AppTheme.surfaceText
    }
}
