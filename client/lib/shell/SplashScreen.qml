import QtQuick
import QtQuick.Controls
import Velmora.Core
import Velmora.App

// The first screen: shown while the sign-in state loads; the redirect moves on from it.
Item {
    property string sessionId

    // A faint diagonal wash from the primary to the secondary colour.
    Item {
        anchors.fill: parent
        clip: true
        Rectangle {
            anchors.centerIn: parent
            width: Math.hypot(parent.width, parent.height)
            height: width
            rotation: -45
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.12) }
                GradientStop { position: 1.0; color: Qt.rgba(AppTheme.secondary.r, AppTheme.secondary.g, AppTheme.secondary.b, 0.08) }
            }
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 24

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 112; height: 112; radius: 56
            color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.15)
            ConnectedScreenIcon {
                anchors.centerIn: parent
                width: 60; height: 60
                color: AppTheme.primary
            }
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Velmora Remote"
            font.pixelSize: 28
            font.bold: true
            color: AppTheme.surfaceText
        }
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            running: true
        }
    }
}
