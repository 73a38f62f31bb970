import QtQuick
import QtQuick.Controls
import Velmora.Core
import Velmora.Viewer

// A plain message along the bottom for a moment; a new message replaces the one shown.
Item {
    id: bar
    anchors.left: parent ? parent.left : undefined
    anchors.right: parent ? parent.right : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    height: visible ? box.height + 16 : 0
    visible: false
    z: 100

    property string message: ""
    property color background: AppTheme.snackbar

    function show(text, ms, colour) {
        message = text
        background = colour !== undefined ? colour : AppTheme.snackbar
        visible = true
        hideTimer.start(ms !== undefined ? ms : 2000)
    }

    ClockTimer {
        id: hideTimer
        onTimeout: bar.visible = false
    }

    Rectangle {
        id: box
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 8
        height: text.implicitHeight + 28
        radius: 4
        color: bar.background
        Label {
            id: text
            objectName: "messageBarText"
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            verticalAlignment: Text.AlignVCenter
            text: bar.message
            color: AppTheme.textOnColour
            wrapMode: Text.Wrap
        }
    }
}
