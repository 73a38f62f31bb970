import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Core
import Velmora.SignIn

// The sign-in screen: the device signs in with its identity; the button tries again.
Item {
    property string sessionId

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(380, parent.width - 48)
        spacing: 16

        ConnectedScreenIcon {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 80
            Layout.preferredHeight: 80
            color: AppTheme.primary
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Velmora Remote"
            font.pixelSize: 28
            font.bold: true
            color: AppTheme.surfaceText
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "Connect by device ID — no account login required."
            color: AppTheme.surfaceTextMuted
        }
        Label {
            objectName: "loginError"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            visible: LoginScreenState.error !== ""
            text: LoginScreenState.error
            color: AppTheme.error
        }
        Button {
            id: reconnect
            objectName: "reconnectButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            highlighted: true
            enabled: !LoginScreenState.retrying
            onClicked: LoginScreenState.retry()
            background: Rectangle {
                radius: AppTheme.buttonRadius
                color: reconnect.enabled ? AppTheme.primary
                                         : Qt.rgba(AppTheme.surfaceText.r, AppTheme.surfaceText.g, AppTheme.surfaceText.b, 0.12)
            }
            contentItem: Item {
                Row {
                    spacing: 8
                    anchors.centerIn: parent
                    BusyIndicator {
                        visible: LoginScreenState.retrying
                        running: visible
                        width: 20; height: 20
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        visible: !LoginScreenState.retrying
                        text: Icons.refresh
                        font.family: Icons.family
                        font.pixelSize: 18
                        color: AppTheme.primaryText
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: LoginScreenState.retrying ? "Connecting..." : "Reconnect to server"
                        color: LoginScreenState.retrying ? AppTheme.surfaceText : AppTheme.primaryText
                        font.pixelSize: 15
                        font.weight: Font.Medium
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
        }
    }
}
