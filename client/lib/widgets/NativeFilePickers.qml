import QtQuick
import QtQuick.Dialogs

// The system's pickers: several files to upload, one folder to download into. Each calls
// back once with the chosen local paths, or with none when the user cancels.
Item {
    id: pickers
    property var controller

    function pickFiles(done) {
        fileDialog.done = done
        fileDialog.open()
    }
    function pickFolder(done) {
        folderDialog.done = done
        folderDialog.open()
    }

    FileDialog {
        id: fileDialog
        property var done
        fileMode: FileDialog.OpenFiles
        onAccepted: done(selectedFiles.map(u => pickers.controller.localFileUrlToPath(u)))
        onRejected: done([])
    }
    FolderDialog {
        id: folderDialog
        property var done
        onAccepted: done(pickers.controller.localFileUrlToPath(selectedFolder))
        onRejected: done("")
    }
}
