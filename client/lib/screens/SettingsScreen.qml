import QtQuick
import QtQuick.Controls
import Velmora.App

// Placeholder until this route's screen arrives.
Item {
    objectName: "SettingsScreen"
    property string sessionId

    Label {
        anchors.centerIn: parent
        text: "Settings"
        font.pixelSize: 22
        color: AppTheme.surfaceText
    }
}
