import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Core

// The error notice: a red bar with the message for 5 s; tapping it or "복사" copies the message
// and says so for 2 s. A new message replaces the one shown.
Item {
    id: bar
    anchors.left: parent ? parent.left : undefined
    anchors.right: parent ? parent.right : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    height: visible ? box.height + 16 : 0
    visible: false
    z: 100

    property string message: ""
    property bool copied: false

    function show(text) {
        message = text
        copied = false
        visible = true
        hideTimer.start(5000)
    }
    function copy() {
        ClipboardText.setText(message)
        copied = true
        hideTimer.start(2000)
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
        height: row.implicitHeight + 20
        radius: 4
        color: bar.copied ? AppTheme.snackbar : AppTheme.statusError

        MouseArea {
            anchors.fill: parent
            onClicked: if (!bar.copied) bar.copy()
        }

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 8
            spacing: 10
            Icon {
                text: Icons.copy
                color: AppTheme.textOnColour
                visible: !bar.copied
                font.pixelSize: 18
            }
            Label {
                objectName: "snackText"
                Layout.fillWidth: true
                text: bar.copied ? qsTr("오류 내용을 클립보드에 복사했어요") : bar.message
                color: AppTheme.textOnColour
                wrapMode: Text.Wrap
            }
            Button {
                visible: !bar.copied
                flat: true
                objectName: "snackCopy"
                text: qsTr("복사")
                palette.buttonText: AppTheme.textOnColour
                onClicked: bar.copy()
            }
        }
    }
}
