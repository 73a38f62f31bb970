import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.App

// "/": this machine's ID and PIN to read out, the connect-by-ID card, the last machines connected
// to, and the always-on status (or the way into host mode). Settings and host mode come in as
// properties; connecting a resolved device is the caller's (connectTo).
Page {
    id: screen
    objectName: "homeScreen"

    property string devicePin: ""
    property bool alwaysOnEnabled: true
    property string alwaysOnStatus: "disabled"   // disabled, connecting, online, inSession, error
    property string alwaysOnMessage: ""
    property string alwaysOnDeviceId: ""
    property string hostDeviceId: ""
    signal openSettings()
    signal openHost()
    signal retryAlwaysOn()
    signal storePin(string pin)
    signal connectTo(var device, string pin, bool save)

    HomeModel { id: home }
    Component.onCompleted: home.start()
    Component.onDestruction: home.stop()

    readonly property string thisDeviceId: alwaysOnDeviceId !== "" ? alwaysOnDeviceId : hostDeviceId

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Item { Layout.fillWidth: true }
            ToolButton {
                text: "\u21BB"; palette.buttonText: screen.palette.windowText
                ToolTip.visible: hovered; ToolTip.text: "Refresh"
                onClicked: home.refreshDevices()
            }
            ToolButton { text: "\u2699"; palette.buttonText: screen.palette.windowText; onClicked: screen.openSettings() }
        }
    }

    component Card: Frame {
        Layout.fillWidth: true
        padding: 18
        background: Rectangle { radius: 12; color: Qt.rgba(0.5, 0.5, 0.5, 0.08); border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(600, parent.width - 32)
            x: (parent.width - width) / 2
            spacing: 14

            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 12
                Label { text: "\u{1F5A5}"; font.pixelSize: 44; Layout.alignment: Qt.AlignHCenter }
                Label { text: "Velmora Remote"; font.pixelSize: 26; font.bold: true; Layout.alignment: Qt.AlignHCenter }
                Label { text: "Low-latency Remote Desktop"; opacity: 0.7; Layout.alignment: Qt.AlignHCenter }
            }

            Card {
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 8
                    Label { text: "My ID"; opacity: 0.7 }
                    Label {
                        objectName: "myId"
                        text: home.myIdText === "Registering..." ? home.myIdText
                              : home.myIdText.replace(/(\d{3})(?=\d)/g, "$1 ")
                        font.pixelSize: 30; font.letterSpacing: 3; font.bold: true
                        MouseArea {
                            objectName: "myIdTap"
                            anchors.fill: parent
                            onClicked: if (home.copyMyAccessId()) notice.show("Copied your ID.")
                        }
                    }
                    RowLayout {
                        Label { text: "PIN"; opacity: 0.7 }
                        Label {
                            objectName: "pinText"
                            text: screen.devicePin === "" ? "----"
                                  : (eye.pressed ? screen.devicePin : "•".repeat(screen.devicePin.length))
                            font.pixelSize: 18; font.letterSpacing: 2
                        }
                        ToolButton { id: eye; text: pressed ? "\u25C9" : "\u25CE" }
                        ToolButton {
                            objectName: "changePin"
                            text: "\u270E"
                            ToolTip.visible: hovered; ToolTip.text: "Change PIN"
                            onClicked: changePinDialog.ask()
                        }
                    }
                    Label { text: "Share this ID and PIN with the other person."; opacity: 0.7 }
                }
            }

            Card {
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 10
                    Label { text: "Connect to a peer ID"; font.bold: true }
                    TextField {
                        id: peerField
                        objectName: "peerField"
                        Layout.fillWidth: true
                        placeholderText: "000000000"
                        maximumLength: 9
                        validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                        leftPadding: 36
                        Label { text: "\u260F"; anchors.verticalCenter: parent.verticalCenter; x: 10 }
                        onAccepted: screen.connectTyped()
                    }
                    Button {
                        objectName: "connectButton"
                        Layout.fillWidth: true
                        text: home.connecting ? "Connecting…" : "\u{1F517}  Connect"
                        enabled: !home.connecting
                        onClicked: screen.connectTyped()
                    }
                }
            }

            Label { text: "Recent connections"; font.bold: true; visible: home.recentConnections.length > 0 }
            Repeater {
                model: home.recentConnections
                ItemDelegate {
                    required property var modelData
                    Layout.fillWidth: true
                    // Only an online entry connects; any can be removed.
                    opacity: modelData.online ? 1 : 0.5
                    onClicked: if (modelData.online) { peerField.text = modelData.accessId; screen.connectTyped() }
                    contentItem: RowLayout {
                        Label { text: modelData.online ? "\u{1F5A5}" : "\u{1F5B5}"; color: modelData.online ? "#2E7D32" : palette.text }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Label { text: modelData.hostName; font.bold: true }
                            RowLayout {
                                Rectangle {
                                    width: 8; height: 8; radius: 4
                                    color: modelData.status === "Online" ? "#2E7D32" : (modelData.status === "Offline" ? "#9E9E9E" : "#EF6C00")
                                }
                                Label { text: modelData.status + " · " + modelData.accessId; font.pixelSize: 12 }
                            }
                        }
                        ToolButton {
                            text: "\u2715"
                            ToolTip.visible: hovered; ToolTip.text: "Remove"
                            onClicked: home.removeRecentConnection(modelData.accessId)
                        }
                        Label { text: "\u203A"; font.pixelSize: 20 }
                    }
                }
            }

            Card {
                objectName: "statusCard"
                visible: screen.alwaysOnEnabled
                RowLayout {
                    anchors.fill: parent
                    BusyIndicator { running: screen.alwaysOnStatus === "connecting"; visible: running; implicitWidth: 24; implicitHeight: 24 }
                    Label {
                        visible: screen.alwaysOnStatus !== "connecting"
                        text: ({ disabled: "\u2601", online: "\u2601", inSession: "\u{1F5A5}", error: "\u2601" })[screen.alwaysOnStatus] || ""
                        color: statusText.color
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Label {
                            id: statusText
                            objectName: "statusText"
                            text: ({
                                disabled: "Offline mode",
                                connecting: screen.alwaysOnMessage || "Connecting...",
                                online: "Available for connections",
                                inSession: "In session",
                                error: screen.alwaysOnMessage || "Connection error"
                            })[screen.alwaysOnStatus]
                            color: ({ disabled: "#9E9E9E", connecting: "#EF6C00", online: "#2E7D32",
                                      inSession: "#1565C0", error: "#C62828" })[screen.alwaysOnStatus]
                        }
                        Button { text: "Retry"; visible: screen.alwaysOnStatus === "error"; onClicked: screen.retryAlwaysOn() }
                    }
                }
            }
            ItemDelegate {
                objectName: "startAsHost"
                visible: !screen.alwaysOnEnabled
                Layout.fillWidth: true
                onClicked: screen.openHost()
                contentItem: ColumnLayout {
                    Label { text: "Start as Host"; font.bold: true }
                    Label { text: "Set this device as remote control target"; opacity: 0.7 }
                }
            }
        }
    }

    function connectTyped() {
        peerField.focus = false
        peerField.text = peerField.text.replace(/\s/g, "")
        peerField.cursorPosition = peerField.text.length
        home.connectByAccessId(peerField.text, screen.alwaysOnDeviceId)
    }

    Dialog {
        id: changePinDialog
        objectName: "changePinDialog"
        title: "Change PIN"
        modal: true
        anchors.centerIn: parent
        function ask() { newPin.text = screen.devicePin; open() }
        TextField {
            id: newPin
            objectName: "newPin"
            placeholderText: "4–6 digits"
            maximumLength: 6
            validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole; onClicked: changePinDialog.close() }
            Button {
                objectName: "savePin"
                text: "Save"
                onClicked: {
                    changePinDialog.close()
                    const id = screen.thisDeviceId
                    if (id === "") { snack.show("This device is not registered yet."); return }
                    home.changePinFromScreen(id, newPin.text)
                }
            }
        }
    }

    PinDialog {
        id: pinDialog
        property var device
        onPinEntered: (pin, save) => screen.connectTo(device, pin, save)
    }

    Connections {
        target: home
        function onDeviceResolved(device) {
            if (device.hasPin) { pinDialog.device = device; pinDialog.ask(device.name) }
            else screen.connectTo(device, "", false)
        }
        function onConnectFailed(message) { snack.show(message) }
        function onPinChanged(pin) { screen.storePin(pin) }
        function onPinChangeFailed(message) { snack.show(message) }
    }

    // A plain notice ("Copied your ID.") for 4 s.
    Rectangle {
        id: notice
        objectName: "notice"
        property alias text: noticeText.text
        function show(t) { text = t; visible = true; noticeTimer.start(4000) }
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: noticeText.implicitWidth + 32; height: 40; radius: 6
        color: "#323232"
        Label { id: noticeText; anchors.centerIn: parent; color: "white" }
        ClockTimer { id: noticeTimer; onTimeout: notice.visible = false }
    }

    ErrorSnackBar { id: snack }
}
