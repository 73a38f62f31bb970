import QtQuick
import QtQuick.Controls
import Velmora.App

// Placeholder until this route's screen arrives.
Item {
    objectName: "HomeScreen"
    property string sessionId

    Label {
        anchors.centerIn: parent
        text: "Home"
        font.pixelSize: 22
        color: AppTheme.surfaceText
    }
}
