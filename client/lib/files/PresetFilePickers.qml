import QtQuick

// Stands in for the system's pickers with the paths the environment names
// (VELMORA_PICK_FILES, VELMORA_PICK_FOLDER), answering on the next turn of the loop as a
// dialog would.
Item {
    property var controller

    function pickFiles(done) {
        const picked = controller.presetPick(false) || []
        Qt.callLater(() => done(picked))
    }
    function pickFolder(done) {
        const picked = controller.presetPick(true) || ""
        Qt.callLater(() => done(picked))
    }
}
