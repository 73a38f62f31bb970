import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora.Core
import Velmora.Devices

// "/devices" ("My Devices"): the user's other machines that are online; a tap connects, with the
// saved PIN or through the PIN dialog when the device has a PIN, and opens "/remote/…".
Page {
    id: screen
    objectName: "devicesScreen"
    title: "My Devices"

    property alias alwaysOnDeviceId: devicesModel.alwaysOnDeviceId
    signal manualConnect()
    signal back()

    DevicesScreenModel { id: devicesModel }
    DeviceConnector { id: connector }
    Component.onCompleted: devicesModel.refresh()

    header: ToolBar {
        Material.foreground: AppTheme.surfaceText
        background: Rectangle { color: AppTheme.background }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "backButton"
                text: Icons.back; font.family: Icons.family; font.pixelSize: 22
                onClicked: screen.back()
            }
            Label { text: "My Devices"; font.pixelSize: 20; leftPadding: 16; color: AppTheme.surfaceText; Layout.fillWidth: true }
            ToolButton {
                objectName: "refreshButton"
                text: Icons.refresh; font.family: Icons.family; font.pixelSize: 22
                enabled: !devicesModel.loading
                ToolTip.visible: hovered
                ToolTip.text: "Refresh"
                onClicked: devicesModel.refresh()
            }
        }
    }

    BusyIndicator { anchors.centerIn: parent; running: devicesModel.loading; visible: running }

    ListView {
        id: list
        objectName: "deviceList"
        anchors.fill: parent
        anchors.margins: 12
        visible: !devicesModel.loading && count > 0
        spacing: 8
        model: devicesModel.devices
        delegate: ItemDelegate {
            id: card
            objectName: "deviceCard"
            required property string name
            required property string platform
            required property bool hasPin
            required property var device
            width: ListView.view.width
            onClicked: connector.connectDevice(device) // qmllint disable unqualified
            contentItem: RowLayout {
                spacing: 12
                Rectangle {
                    width: 44; height: 44; radius: 10
                    color: AppTheme.iconTile
                    Icon { anchors.centerIn: parent; text: Icons.platform(card.platform); font.pixelSize: 24 }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: card.name; font.bold: true; font.pixelSize: 15 }
                    RowLayout {
                        Rectangle { width: 8; height: 8; radius: 4; color: AppTheme.statusOnline }
                        Label { text: "Online"; color: AppTheme.statusOnline; font.pixelSize: 12 }
                        Icon { visible: card.hasPin; text: Icons.lock; font.pixelSize: 13; opacity: 0.8; leftPadding: 8 }
                        Label { objectName: "pinBadge"; visible: card.hasPin; text: "PIN protected"; font.pixelSize: 12; opacity: 0.8 }
                    }
                }
                Icon { text: Icons.chevron }
            }
        }
    }

    ColumnLayout {
        objectName: "emptyState"
        anchors.centerIn: parent
        visible: !devicesModel.loading && list.count === 0
        spacing: 10
        Icon { text: Icons.devices; font.pixelSize: 64; opacity: 0.6; Layout.alignment: Qt.AlignHCenter }
        Label { text: "No devices online"; font.pixelSize: 18; Layout.alignment: Qt.AlignHCenter }
        Label { text: "Start Host Mode on another device to see it here"; opacity: 0.7; Layout.alignment: Qt.AlignHCenter }
        Button {
            text: "Refresh"
            Layout.alignment: Qt.AlignHCenter
            leftPadding: 40
            onClicked: devicesModel.refresh()
            Icon { text: Icons.refresh; font.pixelSize: 18; x: 14; anchors.verticalCenter: parent.verticalCenter }
        }
    }

    RoundButton {
        text: "Manual Connect"
        leftPadding: 44
        Icon { text: Icons.add; x: 16; anchors.verticalCenter: parent.verticalCenter; color: AppTheme.surfaceText }
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        radius: 24
        padding: 16
        onClicked: screen.manualConnect()
    }

    PinDialog {
        id: pinDialog
        property var device
        onPinEntered: (pin, save) => connector.connectWithPin(device, pin, save)
    }
    ConnectProgress { running: connector.busy }

    ErrorSnackBar { id: snack }
    Connections {
        target: devicesModel
        function onLoadFailed(message) { snack.show(message) }
    }
    Connections {
        target: connector
        function onPinNeeded(device) { pinDialog.device = device; pinDialog.ask(device.name) }
        function onFailed(message) { snack.show(message) }
    }
}
