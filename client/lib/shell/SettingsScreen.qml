import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora.Core
import Velmora.App

// "/settings": the user-facing switches, the codec choice, the version line and the update button.
// `settings` holds the AppSettings fields; changes go out through changeSetting(name, value).
Page {
    id: screen
    objectName: "settingsScreen"
    title: "Settings"

    property var settings: ({
        alwaysOnEnabled: true, startInTrayOnLogin: true, clipboardSync: true,
        keepScreenAwakeWhileConnected: true, preferredCodec: "auto"
    })
    signal changeSetting(string name, var value)
    signal back()
    // An error of the app's own (Always Available switched back off) in the screen's notice.
    function showError(message) { snack.show(message) }

    SettingsScreenModel { id: screenModel }

    header: ToolBar {
        Material.foreground: AppTheme.surfaceText
        background: Rectangle { color: AppTheme.background }
        RowLayout {
            anchors.fill: parent
            ToolButton { objectName: "backButton"; text: Icons.back; font.family: Icons.family; font.pixelSize: 22; onClicked: screen.back() }
            Label { text: "Settings"; font.pixelSize: 20; color: AppTheme.surfaceText; Layout.fillWidth: true }
        }
    }

    component SectionTitle: Label {
        leftPadding: 16
        topPadding: 20
        bottomPadding: 4
        font.bold: true
        color: palette.highlight
    }
    component SwitchTile: ItemDelegate {
        id: tile
        property string subtitle
        property alias on: toggle.checked
        signal toggled(bool on)
        Layout.fillWidth: true
        contentItem: RowLayout { // qmllint disable deferred-property-id
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label { text: tile.text; font.pixelSize: 15 }
                Label { text: tile.subtitle; opacity: 0.7; font.pixelSize: 12; wrapMode: Text.Wrap; Layout.fillWidth: true }
            }
            Switch { id: toggle; onToggled: tile.toggled(checked) }
        }
        onClicked: { toggle.toggle(); tile.toggled(toggle.checked) }
    }
    component ActionTile: ItemDelegate {
        id: action
        property string subtitle
        property bool chevron: true
        Layout.fillWidth: true
        contentItem: RowLayout {
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label { text: action.text; font.pixelSize: 15 }
                Label { text: action.subtitle; opacity: 0.7; font.pixelSize: 12; wrapMode: Text.Wrap; Layout.fillWidth: true }
            }
            Icon { text: Icons.chevron; visible: action.chevron }
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: parent.width
            spacing: 0

            SectionTitle { text: "Security" }
            SwitchTile {
                text: "Always Available"
                subtitle: "Allow remote connections when app is running"
                on: screen.settings.alwaysOnEnabled
                onToggled: on => screen.changeSetting("alwaysOnEnabled", on)
            }
            SwitchTile {
                text: "Start in tray when you log in"
                subtitle: "Hide the automatic startup window in the tray"
                on: screen.settings.startInTrayOnLogin
                onToggled: on => screen.changeSetting("startInTrayOnLogin", on)
            }

            SectionTitle { text: "Streaming" }
            SwitchTile {
                text: "Share clipboard"
                subtitle: on ? "On · copy text and images between this device and the host"
                                  : "Off · clipboards stay separate"
                on: screen.settings.clipboardSync
                onToggled: on => screen.changeSetting("clipboardSync", on)
            }
            SwitchTile {
                text: "Keep screen awake while connected"
                subtitle: on ? "On · force the display to stay awake during a session"
                                  : "Off · use the system screen timeout"
                on: screen.settings.keepScreenAwakeWhileConnected
                onToggled: on => screen.changeSetting("keepScreenAwakeWhileConnected", on)
            }
            ActionTile {
                objectName: "codecTile"
                text: "Video Codec"
                subtitle: screenModel.codecSubtitleFor(screen.settings.preferredCodec)
                onClicked: codecSheet.open()
            }

            SectionTitle { text: "About" }
            ActionTile {
                objectName: "versionTile"
                text: "Version"
                subtitle: screenModel.versionText
                chevron: false
                enabled: false
            }
            ActionTile {
                text: "Download and install update"
                subtitle: "Get the latest Debian package"
                onClicked: { updateDialog.open(); screenModel.downloadAndInstallUpdate() }
            }
            ActionTile {
                text: "Open Source Licenses"
                subtitle: "Library information"
                onClicked: licenses.open()
            }
        }
    }

    Drawer {
        id: codecSheet
        objectName: "codecSheet"
        edge: Qt.BottomEdge
        width: screen.width
        height: sheet.implicitHeight + 24
        background: Rectangle { color: screen.palette.window; radius: 12 }
        ColumnLayout {
            id: sheet
            anchors.fill: parent
            anchors.margins: 16
            Label { text: "Video Codec"; font.pixelSize: 18; font.bold: true }
            Label {
                text: "The host encodes with your choice if its GPU supports it, otherwise it falls back to H.264. Applies on the next connect."
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                opacity: 0.8
            }
            Repeater {
                model: screenModel.codecs
                RadioDelegate {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    Layout.maximumWidth: sheet.width // qmllint disable unqualified
                    text: modelData.label + "\n" + modelData.description
                    checked: index === screenModel.codecIndexFor(screen.settings.preferredCodec) // qmllint disable unqualified
                    onClicked: { screen.changeSetting("preferredCodec", modelData.value); codecSheet.close() } // qmllint disable unqualified
                }
            }
        }
    }

    Dialog {
        id: updateDialog
        title: "Updating Velmora Remote"
        modal: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: parent
        ColumnLayout {
            ProgressBar { indeterminate: true; Layout.fillWidth: true }
            Label { text: screenModel.updateStatus || "Requesting secure background update..." }
        }
    }

    Dialog {
        id: licenses
        title: "Open Source Licenses"
        anchors.centerIn: parent
        standardButtons: Dialog.Close
        Label { text: "Qt " + Qt.application.version + " and the libraries listed in the package's copyright file." }
    }

    ErrorSnackBar { id: snack }

    Connections {
        target: screenModel
        function onUpdateFailed(message) {
            updateDialog.close()
            snack.show(message)
        }
    }
}
