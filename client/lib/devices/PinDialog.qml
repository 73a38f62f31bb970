import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Core
import Velmora.Devices

// "Enter PIN": the PIN of a device, as typed (not trimmed), 4 to 6 characters; "Save" also keeps
// it for the next connection. Enter in the field is "Connect".
Dialog {
    id: dialog
    objectName: "pinDialog"
    title: "Enter PIN"
    modal: true
    anchors.centerIn: parent

    property string deviceName: ""
    signal pinEntered(string pin, bool save)

    function ask(name) {
        deviceName = name
        pinField.text = ""
        pinField.echoMode = TextInput.Password
        open()
        pinField.forceActiveFocus()
    }
    function finish(save) {
        if (pinField.text.length < 4) return
        close()
        pinEntered(pinField.text, save)
    }

    ColumnLayout {
        spacing: 12
        Label { text: "Enter the PIN for \"" + dialog.deviceName + "\"" }
        RowLayout {
            TextField {
                id: pinField
                objectName: "pinField"
                placeholderText: "PIN"
                echoMode: TextInput.Password
                passwordCharacter: "•"
                maximumLength: 6
                inputMethodHints: Qt.ImhDigitsOnly
                focus: true
                Layout.preferredWidth: 200
                onAccepted: dialog.finish(false)
            }
            ToolButton {
                objectName: "pinEye"
                text: pinField.echoMode === TextInput.Password ? Icons.visibility : Icons.visibilityOff
                font.family: Icons.family
                font.pixelSize: 20
                onClicked: pinField.echoMode = pinField.echoMode === TextInput.Password ? TextInput.Normal
                                                                                       : TextInput.Password
            }
        }
    }

    footer: DialogButtonBox {
        Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole; onClicked: dialog.close() } // qmllint disable type
        Button { objectName: "pinSave"; text: "Save"; onClicked: dialog.finish(true) }
        Button { objectName: "pinConnect"; text: "Connect"; onClicked: dialog.finish(false) }
    }
}
