import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora.Core
import Velmora.Viewer

// The in-session toolbar along the top: settings, fullscreen, Ctrl+Alt+Del, restart (confirmed),
// file manager and the end of the session, then the route and encoder. The settings sheet leads
// to the quality settings dialog.
Rectangle {
    id: bar
    height: 48
    color: AppTheme.remoteToolbar
    Material.theme: Material.Dark
    Material.foreground: AppTheme.textOnColour

    property bool fullscreen: false
    property string routeLabel: ""
    property string encoderName: ""
    property string resolution: ""
    property string codecLabel: ""
    property bool fileManagerEnabled: false
    property string sessionId: ""
    signal openSettings()
    // A message for the screen's bar (the quality dialog's).
    signal notice(string text)
    signal toggleFullscreen()
    signal ctrlAltDel()
    signal restartHost()
    signal openFileManager()
    signal exitSession()

    component ToolButtonWithTip: ToolButton {
        property string tip
        implicitWidth: 44
        implicitHeight: 44
        font.pixelSize: 20
        ToolTip.visible: hovered && tip !== ""
        ToolTip.text: tip
        Accessible.name: tip
    }

    RowLayout {
        anchors.left: parent.left
        anchors.leftMargin: 52   // clear of the corner button
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        ToolButtonWithTip { objectName: "settingsButton"; tip: "Settings"; text: "\u2699"; onClicked: { settingsSheet.open(); bar.openSettings() } }
        ToolButtonWithTip {
            objectName: "fullscreenButton"
            tip: bar.fullscreen ? "Exit fullscreen" : "Fullscreen"
            text: bar.fullscreen ? "\u2199" : "\u2922"
            onClicked: bar.toggleFullscreen()
        }
        ToolButtonWithTip {
            objectName: "ctrlAltDelButton"
            tip: "Ctrl+Alt+Del (host)"
            contentItem: Column {
                Repeater {
                    model: ["Ctrl", "Alt", "Del"]
                    Label {
                        required property string modelData
                        text: modelData; color: AppTheme.textOnColour; font.pixelSize: 8; anchors.horizontalCenter: parent.horizontalCenter
                    }
                }
            }
            onClicked: bar.ctrlAltDel()
        }
        ToolButtonWithTip {
            objectName: "restartButton"
            tip: "Restart host PC"
            // The restart sign, not a reload arrow.
            text: Icons.restart
            font.family: Icons.family
            onClicked: restartDialog.open()
        }
        ToolButtonWithTip {
            objectName: "fileManagerButton"
            tip: "File Manager"
            text: "\u2637"
            enabled: bar.fileManagerEnabled
            onClicked: bar.openFileManager()
        }
        ToolButtonWithTip { objectName: "exitButton"; tip: "Exit session"; text: "\u2715"; onClicked: bar.exitSession() }
        Label {
            Layout.leftMargin: 12
            color: AppTheme.textOnColour
            opacity: 0.8
            objectName: "toolbarStats"
            text: [bar.routeLabel, bar.resolution, bar.codecLabel, bar.encoderName].filter(t => t !== "").join("  ·  ") // qmllint disable type
        }
    }

    // The settings sheet from the bottom: one entry.
    Drawer {
        id: settingsSheet
        objectName: "settingsSheet"
        parent: Overlay.overlay
        edge: Qt.BottomEdge
        dragMargin: 0  // opened by the button only: no edge swipe over the picture
        width: parent ? parent.width : 0
        height: sheetColumn.implicitHeight + 16
        Column {
            id: sheetColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.topMargin: 8
            ItemDelegate {
                objectName: "qualitySettingsEntry"
                width: parent.width
                text: "\u2699   Quality Settings"
                onClicked: {
                    settingsSheet.close()
                    qualityDialog.open()
                }
            }
        }
    }

    QualitySettingsDialog {
        id: qualityDialog
        sessionId: bar.sessionId
        resolutionLabel: bar.resolution
        codecLabel: bar.codecLabel
        transportLabel: bar.routeLabel
        encoderLabel: bar.encoderName
        onNotice: text => bar.notice(text)
    }

    Dialog {
        id: restartDialog
        objectName: "restartDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(480, parent ? parent.width - 32 : 480)
        modal: true
        title: "Restart host PC?"
        // The text wraps across the dialog, not in a column of its own.
        Label {
            objectName: "restartText"
            width: restartDialog.availableWidth
            text: "This will force the remote PC to restart immediately (shutdown -r now). Unsaved work will be lost."
            wrapMode: Text.WordWrap
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole; onClicked: restartDialog.close() } // qmllint disable type
            Button {
                objectName: "restartConfirm"
                text: "Restart"
                Material.foreground: AppTheme.markAlert
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
                onClicked: { restartDialog.close(); bar.restartHost() }
            }
        }
    }
}
