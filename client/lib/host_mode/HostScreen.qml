import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora.Core
import Velmora.HostMode

// Host mode as the user watches it: opening the screen starts hosting through the host service
// (which falls back to in-app hosting by itself); it shows the status, the connection code, the
// viewer served inside the app and the viewers the host service lists (refreshed every 2 s), and
// lets the user end a session, kick a viewer or stop hosting. Leaving does not stop hosting.
Page {
    id: screen
    objectName: "HostScreen"
    // The host mode shown; tests hand in a stand-in with the same members.
    property var host: HostService
    property bool startOnOpen: true
    property var viewers: []
    property bool refreshing: false
    // Sized by its window, never by its content.
    implicitWidth: 480
    implicitHeight: 800

    background: Rectangle { color: AppTheme.background }

    function formatDuration(s) {
        const h = Math.floor(s / 3600)
        const m = Math.floor((s % 3600) / 60)
        const r = s % 60
        if (h >= 1) return h + "h " + m + "m " + r + "s"
        if (m >= 1) return m + "m " + r + "s"
        return r + "s"
    }

    // The code with one blank between its characters.
    function spaced(code) { return code.split("").join(" ") }

    readonly property var statusLook: ({
        [HostStatus.Idle]: { text: "Idle", icon: "power", color: AppTheme.statusOffline },
        [HostStatus.Initializing]: { text: "Initializing...", icon: "hourglass", color: AppTheme.markWorking },
        [HostStatus.Waiting]: { text: "Waiting for connection", icon: "wifi", color: AppTheme.markActive },
        [HostStatus.Connecting]: { text: "Connecting...", icon: "sync", color: AppTheme.markWorking },
        [HostStatus.Connected]: { text: "Connected", icon: "check", color: AppTheme.markLive },
        [HostStatus.Error]: { text: "", icon: "error", color: AppTheme.markAlert }
    })
    readonly property var look: statusLook[host.status] || statusLook[HostStatus.Idle]
    readonly property string statusText: host.status === HostStatus.Error
                                         ? (host.errorMessage !== "" ? host.errorMessage : "Error occurred")
                                         : look.text

    function refreshViewers() {
        if (refreshing) return
        refreshing = true
        host.listViewers(function(list) {
            refreshing = false
            screen.viewers = list || []
        })
    }

    function kick(viewer) {
        host.kickViewer(viewer.id, function() { screen.refreshViewers() })
    }

    Component.onCompleted: if (startOnOpen) Qt.callLater(function() { screen.host.startHosting("service") }) // qmllint disable type

    ClockTimer {
        interval: 2000
        repeat: true
        running: true
        onTimeout: screen.refreshViewers()
    }

    header: ToolBar {
        background: Rectangle { implicitHeight: 56; color: AppTheme.surface }
        Label {
            anchors.centerIn: parent
            text: "Host Mode"
            font.pixelSize: 20
            font.bold: true
            color: AppTheme.surfaceText
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 48, 560)
            x: (scroll.availableWidth - width) / 2
            spacing: 20

            Item { implicitHeight: 12 }

            // The status indicator.
            Rectangle {
                objectName: "statusCircle"
                Layout.alignment: Qt.AlignHCenter
                width: 120; height: 120; radius: 60
                color: Qt.rgba(screen.look.color.r, screen.look.color.g, screen.look.color.b, 0.15)
                HostIcon {
                    anchors.centerIn: parent
                    width: 64; height: 64
                    name: screen.look.icon
                    color: screen.look.color
                }
            }
            Label {
                objectName: "statusText"
                Layout.alignment: Qt.AlignHCenter
                text: screen.statusText
                color: screen.look.color
                font.pixelSize: 22
                font.bold: true
            }

            // The connection code: a click copies the bare digits.
            ColumnLayout {
                visible: screen.host.connectionCode !== ""
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Connection Code"
                    color: AppTheme.surfaceTextMuted
                    font.pixelSize: 16
                }
                RowLayout {
                    objectName: "codeRow"
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 12
                    Label {
                        objectName: "codeText"
                        text: screen.spaced(screen.host.connectionCode)
                        font.family: "monospace"
                        font.pixelSize: 36
                        font.bold: true
                        font.letterSpacing: 4
                        color: AppTheme.surfaceText
                    }
                    HostIcon { name: "copy"; width: 28; height: 28; color: AppTheme.primary }
                    TapHandler {
                        onTapped: {
                            ClipboardText.setText(screen.host.connectionCode)
                            copied.open()
                        }
                    }
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Enter this code on another device"
                    color: AppTheme.surfaceTextMuted
                }
            }

            // The viewer served inside the app (local mode).
            Frame {
                visible: screen.host.connectedViewer !== ""
                Layout.fillWidth: true
                background: Rectangle { color: AppTheme.surface; radius: AppTheme.cardRadius }
                RowLayout {
                    anchors.fill: parent
                    HostIcon { name: "person"; width: 28; height: 28; color: AppTheme.markLive }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Label { text: "Connected"; font.bold: true; color: AppTheme.surfaceText }
                        Label { text: screen.host.connectedViewer; color: AppTheme.surfaceTextMuted }
                    }
                    ToolButton {
                        objectName: "endSession"
                        contentItem: HostIcon { name: "close"; color: AppTheme.surfaceText }
                        onClicked: screen.host.disconnectViewer()
                    }
                }
            }

            // The viewers the host service lists.
            ColumnLayout {
                visible: screen.viewers.length > 0
                Layout.fillWidth: true
                spacing: 8
                Label { text: "Connected devices"; font.bold: true; font.pixelSize: 16; color: AppTheme.surfaceText }
                ListView {
                    objectName: "viewerList"
                    Layout.fillWidth: true
                    implicitHeight: Math.min(contentHeight, 220)
                    clip: true
                    spacing: 6
                    model: screen.viewers
                    delegate: Frame {
                        id: viewerCard
                        required property var modelData
                        objectName: "viewer_" + modelData.id
                        width: ListView.view.width
                        background: Rectangle { color: AppTheme.surface; radius: AppTheme.cardRadius }
                        RowLayout {
                            anchors.fill: parent
                            HostIcon {
                                objectName: "viewerIcon"
                                name: "person"
                                width: 24; height: 24
                                filled: viewerCard.modelData.connected
                                color: viewerCard.modelData.connected ? AppTheme.markLive : AppTheme.surfaceTextMuted
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                Label {
                                    Layout.fillWidth: true
                                    objectName: "viewerName"
                                    text: viewerCard.modelData.name !== "" ? viewerCard.modelData.name : viewerCard.modelData.id
                                    font.bold: true
                                    color: AppTheme.surfaceText
                                }
                                Label {
                                    Layout.fillWidth: true
                                    objectName: "viewerDetail"
                                    text: viewerCard.modelData.connected ? "Connected for " + screen.formatDuration(viewerCard.modelData.connectedSecs) // qmllint disable unqualified
                                                              : "Connecting..."
                                    color: AppTheme.surfaceTextMuted
                                }
                            }
                            Button {
                                objectName: "kick"
                                text: "Kick"
                                flat: true
                                contentItem: Row {
                                    spacing: 6
                                    HostIcon { name: "block"; color: AppTheme.error; width: 18; height: 18; anchors.verticalCenter: parent.verticalCenter }
                                    Label { text: "Kick"; color: AppTheme.error; font.bold: true; anchors.verticalCenter: parent.verticalCenter }
                                }
                                onClicked: screen.kick(viewerCard.modelData) // qmllint disable unqualified
                            }
                        }
                    }
                }
            }

            Item { Layout.fillHeight: true; implicitHeight: 12 }

            Button {
                objectName: "stopHost"
                Layout.fillWidth: true
                text: "Stop Host"
                contentItem: Item {
                    implicitHeight: 24
                    Row {
                        anchors.centerIn: parent
                        spacing: 8
                        HostIcon { name: "stop"; color: AppTheme.error; width: 18; height: 18; anchors.verticalCenter: parent.verticalCenter }
                        Label { text: "Stop Host"; color: AppTheme.error; font.bold: true; anchors.verticalCenter: parent.verticalCenter }
                    }
                }
                background: Rectangle {
                    radius: AppTheme.buttonRadius
                    color: "transparent"
                    border.color: AppTheme.error
                    border.width: 1
                }
                onClicked: {
                    screen.host.stopHostingFromUi()
                    Router.go("/")
                }
            }
            Item { implicitHeight: 12 }
        }
    }

    // The transient "Code copied" message.
    Popup {
        id: copied
        objectName: "codeCopied"
        x: (screen.width - width) / 2
        y: screen.height - height - 32
        padding: 12
        closePolicy: Popup.NoAutoClose
        background: Rectangle { color: AppTheme.snackbar; radius: 6 }
        Label { text: "Code copied"; color: AppTheme.textOnColour }
        onOpened: hide.start()
        ClockTimer { id: hide; interval: 2000; onTimeout: copied.close() }
    }
}
