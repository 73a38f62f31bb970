import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.App

// "/devices" ("My Devices"): the user's other machines that are online; a tap connects, through
// the PIN dialog when the device has a PIN. The connect itself is the caller's: connectTo().
Page {
    id: screen
    objectName: "devicesScreen"
    title: "My Devices"

    property alias alwaysOnDeviceId: devicesModel.alwaysOnDeviceId
    // Asked to connect to a device with a PIN ("" without one) and whether to keep the PIN.
    signal connectTo(string deviceId, string pin, bool save)
    signal manualConnect()

    DevicesScreenModel { id: devicesModel }
    Component.onCompleted: devicesModel.refresh()

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Label { text: "My Devices"; font.pixelSize: 20; leftPadding: 16; color: screen.palette.windowText; Layout.fillWidth: true }
            ToolButton {
                text: "\u21BB"
                palette.buttonText: screen.palette.windowText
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
        anchors.fill: parent
        anchors.margins: 12
        visible: !devicesModel.loading && count > 0
        spacing: 8
        model: devicesModel.devices
        delegate: ItemDelegate {
            objectName: "deviceCard"
            required property var modelData
            width: list.width
            onClicked: {
                if (modelData.hasPin) {
                    pinDialog.deviceId = modelData.id
                    pinDialog.ask(modelData.name)
                } else {
                    screen.connectTo(modelData.id, "", false)
                }
            }
            contentItem: RowLayout {
                spacing: 12
                Rectangle {
                    width: 44; height: 44; radius: 10
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.15)
                    Label { anchors.centerIn: parent; text: modelData.icon; font.pixelSize: 22 }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: modelData.name; font.bold: true; font.pixelSize: 15 }
                    RowLayout {
                        Rectangle { width: 8; height: 8; radius: 4; color: "#2E7D32" }
                        Label { text: "Online"; color: "#2E7D32"; font.pixelSize: 12 }
                        Label { visible: modelData.hasPin; text: "  \u{1F512} PIN protected"; font.pixelSize: 12; opacity: 0.8 }
                    }
                }
                Label { text: "\u203A"; font.pixelSize: 22 }
            }
        }
    }

    ColumnLayout {
        objectName: "emptyState"
        anchors.centerIn: parent
        visible: !devicesModel.loading && list.count === 0
        spacing: 10
        Label { text: "\u{1F5A5}"; font.pixelSize: 56; Layout.alignment: Qt.AlignHCenter }
        Label { text: "No devices online"; font.pixelSize: 18; Layout.alignment: Qt.AlignHCenter }
        Label { text: "Start Host Mode on another device to see it here"; opacity: 0.7; Layout.alignment: Qt.AlignHCenter }
        Button { text: "\u21BB  Refresh"; Layout.alignment: Qt.AlignHCenter; onClicked: devicesModel.refresh() }
    }

    RoundButton {
        text: "+  Manual Connect"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        radius: 24
        padding: 16
        onClicked: screen.manualConnect()
    }

    PinDialog {
        id: pinDialog
        property string deviceId: ""
        onPinEntered: (pin, save) => screen.connectTo(deviceId, pin, save)
    }

    ErrorSnackBar { id: snack }
    Connections {
        target: devicesModel
        function onLoadFailed(message) { snack.show(message) }
    }
}
