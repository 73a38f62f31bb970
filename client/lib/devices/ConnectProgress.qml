import QtQuick
import QtQuick.Controls

// The progress shown while a connect runs: a centred spinner that a tap outside cannot close.
Popup {
    property bool running: false
    objectName: "connectProgress"
    visible: running
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    background: Item {}
    BusyIndicator { running: true }
}
