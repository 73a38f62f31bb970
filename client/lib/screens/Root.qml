import QtQuick
import QtQuick.Controls

// The app's root: the one top-level window the runner shows once this has loaded.
ApplicationWindow {
    id: root
    title: "velmora_remote"
    width: 1280
    height: 720
    visible: false

    Label {
        anchors.centerIn: parent
        text: "Velmora Remote"
    }
}
