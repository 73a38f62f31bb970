import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora.Core
import Velmora.Devices

// "/": this machine's ID and PIN to read out, the connect-by-ID card, the last machines connected
// to, and the always-on status (or the way into host mode). Settings and host mode come in as
// properties; a resolved device is connected here (DeviceConnector) and opens "/remote/…".
Page {
    id: screen
    objectName: "homeScreen"

    property string devicePin: ""
    property bool alwaysOnEnabled: true
    property int alwaysOnStatus: AlwaysOn.Disabled
    property string alwaysOnMessage: ""
    property string alwaysOnDeviceId: ""
    property string hostDeviceId: ""
    signal openSettings()
    signal openDevices()
    signal openHost()
    signal retryAlwaysOn()
    signal storePin(string pin)

    HomeModel { id: home }
    DeviceConnector { id: connector; keepReconnectInfo: true }
    Component.onCompleted: home.start()
    Component.onDestruction: home.stop()

    // The host device id: always-on's, else host mode's.
    readonly property string thisDeviceId: alwaysOnDeviceId !== "" ? alwaysOnDeviceId : hostDeviceId
    // A new host device id: the list, My ID and the PIN follow it.
    onThisDeviceIdChanged: home.followHostDevice(thisDeviceId, devicePin)
    // No ID known and nothing registering this device (no list on its way, always-on neither
    // starting nor hosting, no host mode): what is missing is said instead of "Registering...".
    readonly property bool unregistered: !home.hasMyId && !home.devicesLoading
        && thisDeviceId === "" && !(alwaysOnEnabled && (alwaysOnStatus === AlwaysOn.Connecting
            || alwaysOnStatus === AlwaysOn.Online || alwaysOnStatus === AlwaysOn.InSession))

    header: ToolBar {
        Material.foreground: AppTheme.surfaceText
        background: Rectangle { color: AppTheme.background }
        RowLayout {
            anchors.fill: parent
            Item { Layout.fillWidth: true }
            // An icon button's text is its glyph: its name is said apart.
            ToolButton {
                objectName: "refreshButton"
                text: Icons.refresh; font.family: Icons.family; font.pixelSize: 22
                Accessible.name: "Refresh"
                ToolTip.visible: hovered; ToolTip.text: "Refresh"
                enabled: !home.devicesLoading
                onClicked: home.refresh()
            }
            ToolButton {
                objectName: "devicesButton"
                text: Icons.devices; font.family: Icons.family; font.pixelSize: 22
                Accessible.name: "My Devices"
                ToolTip.visible: hovered; ToolTip.text: "My Devices"
                onClicked: screen.openDevices()
            }
            ToolButton {
                objectName: "settingsButton"
                text: Icons.settings; font.family: Icons.family; font.pixelSize: 22
                Accessible.name: "Settings"
                onClicked: screen.openSettings()
            }
        }
    }

    component Card: Frame {
        Layout.fillWidth: true
        padding: 18
        background: Rectangle { radius: 12; color: AppTheme.cardFill; border.color: AppTheme.cardBorder }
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
                Icon { text: Icons.desktop; font.pixelSize: 56; color: AppTheme.seed; Layout.alignment: Qt.AlignHCenter }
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
                        text: screen.unregistered ? "Not registered yet"
                              : !home.hasMyId ? home.myIdText
                              : home.myIdText.replace(/(\d{3})(?=\d)/g, "$1 ")
                        font.pixelSize: screen.unregistered ? 22 : 30
                        font.letterSpacing: screen.unregistered ? 0 : 3
                        font.bold: true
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
                        ToolButton {
                            id: eye
                            objectName: "pinEye"
                            text: pressed ? Icons.visibility : Icons.visibilityOff
                            font.family: Icons.family; font.pixelSize: 20
                            Accessible.name: "Show PIN"
                        }
                        ToolButton {
                            objectName: "changePin"
                            text: Icons.edit; font.family: Icons.family; font.pixelSize: 20
                            Accessible.name: "Change PIN"
                            ToolTip.visible: hovered; ToolTip.text: "Change PIN"
                            onClicked: home.findPinDevice(screen.thisDeviceId)
                        }
                    }
                    Label {
                        objectName: "myIdHint"
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: screen.unregistered
                              ? "No ID yet: switch on Always Available in Settings, or Start as Host, to register this device."
                              : "Share this ID and PIN with the other person."
                        opacity: 0.7
                    }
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
                        Icon { text: Icons.dialpad; font.pixelSize: 18; opacity: 0.7; anchors.verticalCenter: parent.verticalCenter; x: 10 }
                        onAccepted: screen.connectTyped()
                    }
                    Button {
                        id: connectButton
                        objectName: "connectButton"
                        highlighted: true
                        Layout.fillWidth: true
                        text: home.connecting ? "Connecting…" : "Connect"
                        enabled: !home.connecting
                        onClicked: screen.connectTyped()
                        contentItem: Item { // qmllint disable deferred-property-id
                            implicitWidth: connectRow.implicitWidth
                            implicitHeight: connectRow.implicitHeight
                            Row {
                                id: connectRow
                                anchors.centerIn: parent
                                spacing: 8
                                Icon {
                                    text: Icons.link; font.pixelSize: 20; visible: !home.connecting
                                    color: connectLabel.color
                                }
                                Label {
                                    id: connectLabel
                                    text: connectButton.text; font: connectButton.font
                                    anchors.verticalCenter: parent.verticalCenter
                                    color: AppTheme.textOnColour
                                    opacity: connectButton.enabled ? 1 : 0.6
                                }
                            }
                        }
                    }
                }
            }

            Label { text: "Recent connections"; font.bold: true; visible: recentRows.count > 0 }
            Repeater {
                id: recentRows
                model: home.recentConnections
                ItemDelegate {
                    id: recent
                    objectName: "recentRow"
                    required property string accessId
                    required property string hostName
                    required property int availability
                    required property bool online
                    required property string status
                    Layout.fillWidth: true
                    // Only an online entry connects; any can be removed.
                    opacity: online ? 1 : 0.5
                    onClicked: if (online) { peerField.text = accessId; screen.connectTyped() } // qmllint disable unqualified
                    contentItem: RowLayout {
                        Icon { text: recent.online ? Icons.desktop : Icons.desktopOff; color: recent.online ? AppTheme.statusOnline : palette.text }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Label { text: recent.hostName; font.bold: true }
                            RowLayout {
                                Rectangle {
                                    objectName: "recentDot"
                                    width: 8; height: 8; radius: 4
                                    color: recent.availability === RecentConnectionModel.Online ? AppTheme.statusOnline
                                         : recent.availability === RecentConnectionModel.Offline ? AppTheme.statusOffline
                                         : AppTheme.statusPending
                                }
                                Label { text: recent.status + " · " + recent.accessId; font.pixelSize: 12 }
                            }
                        }
                        ToolButton {
                            objectName: "removeRecent"
                            text: Icons.close; font.family: Icons.family; font.pixelSize: 18
                            Accessible.name: "Remove"
                            ToolTip.visible: hovered; ToolTip.text: "Remove"
                            onClicked: home.removeRecentConnection(recent.accessId) // qmllint disable unqualified
                        }
                        Icon { text: Icons.chevron }
                    }
                }
            }

            Card {
                objectName: "statusCard"
                visible: screen.alwaysOnEnabled
                RowLayout {
                    anchors.fill: parent
                    BusyIndicator { running: screen.alwaysOnStatus === AlwaysOn.Connecting; visible: running; implicitWidth: 24; implicitHeight: 24 }
                    Icon {
                        objectName: "statusIcon"
                        visible: screen.alwaysOnStatus !== AlwaysOn.Connecting
                        text: {
                            switch (screen.alwaysOnStatus) {
                            case AlwaysOn.Online: return Icons.cloudDone
                            case AlwaysOn.InSession: return Icons.screenShare
                            case AlwaysOn.Connecting: return ""
                            }
                            return Icons.cloudOff
                        }
                        color: statusText.color
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Label {
                            id: statusText
                            objectName: "statusText"
                            text: home.alwaysOnLine(screen.alwaysOnStatus, screen.alwaysOnMessage)
                            color: {
                                switch (screen.alwaysOnStatus) {
                                case AlwaysOn.Connecting: return AppTheme.statusPending
                                case AlwaysOn.Online: return AppTheme.statusOnline
                                case AlwaysOn.InSession: return AppTheme.statusInSession
                                case AlwaysOn.Error: return AppTheme.statusError
                                }
                                return AppTheme.statusOffline
                            }
                        }
                        Button { objectName: "retryButton"; text: "Retry"; visible: screen.alwaysOnStatus === AlwaysOn.Error; onClicked: screen.retryAlwaysOn() }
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

    // An error of the app's own (Always Available switched back off) in the screen's notice.
    function showError(message) { snack.show(message) }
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
        property string deviceId: ""
        function ask(id) { deviceId = id; newPin.text = screen.devicePin; open(); newPin.forceActiveFocus() }
        TextField {
            id: newPin
            objectName: "newPin"
            placeholderText: "4–6 digits"
            maximumLength: 6
            validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole; onClicked: changePinDialog.close() } // qmllint disable type
            Button {
                objectName: "savePin"
                text: "Save"
                onClicked: {
                    changePinDialog.close()
                    home.changePinFromScreen(changePinDialog.deviceId, newPin.text.trim())
                }
            }
        }
    }

    PinDialog {
        id: pinDialog
        property var device
        onPinEntered: (pin, save) => connector.connectWithPin(device, pin, save)
    }
    ConnectProgress { running: connector.busy }

    Connections {
        target: connector
        function onPinNeeded(device) { pinDialog.device = device; pinDialog.ask(device.name) }
        function onConnected(device, sessionId) { home.rememberConnectedDevice(device) }
        function onFailed(message) { snack.show(message) }
    }

    Connections {
        target: home
        function onDeviceResolved(device) { connector.connectDevice(device) }
        function onConnectFailed(message) { snack.show(message) }
        function onPinDeviceFound(deviceId) {
            if (deviceId === "") snack.show("This device is not registered yet.")
            else changePinDialog.ask(deviceId)
        }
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
        color: AppTheme.snackbar
        Label { id: noticeText; anchors.centerIn: parent; color: AppTheme.textOnColour }
        ClockTimer { id: noticeTimer; onTimeout: notice.visible = false }
    }

    ErrorSnackBar { id: snack }
}
