import QtQuick
import QtQuick.Controls
import Velmora.App

// Placeholder until this route's screen arrives.
Item {
    objectName: "DevicesScreen"
    property string sessionId

    Label {
        anchors.centerIn: parent
        text: "Devices"
        font.pixelSize: 22
        color: AppTheme.surfaceText
    }
}
