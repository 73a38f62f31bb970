import QtQuick
import QtQuick.Dialogs
import QtQuick.Window

// The system's pickers: several files to upload, one folder to download into. Each calls
// back once with the chosen local paths, or with none when the user cancels.
Item {
    id: pickers
    property var controller

    // A picker that cannot load answers as a cancelled one (the controller shows why).
    function pickFiles(done) {
        if (!controller.pickersOpen()) return Qt.callLater(() => done([])) // qmllint disable type
        fileDialog.answer = done
        fileDialog.currentFolder = controller.pickerStartFolder(false)
        fileDialog.open()
    }
    function pickFolder(done) {
        if (!controller.pickersOpen()) return Qt.callLater(() => done("")) // qmllint disable type
        folderDialog.answer = done
        folderDialog.currentFolder = controller.pickerStartFolder(true)
        folderDialog.open()
        takeShownFolder(pickers.controller.quickFolderPicker(folderDialog))
    }
    // Qt Quick's picker offers only a folder listed in the shown one, so that Open is greyed
    // inside an empty folder: there it takes the shown folder itself.
    property var quickPicker: null
    function takeShownFolder(picker) {
        if (!picker || picker === quickPicker) return
        quickPicker = picker
        const orShown = () => {
            if (picker.selectedFolder.toString() === "") picker.selectedFolder = picker.currentFolder
        }
        // After the picker's own choice for the folder it enters.
        picker.currentFolderChanged.connect(() => Qt.callLater(orShown))
        orShown()
    }

    FileDialog {
        id: fileDialog
        // Not `done`: that is the dialog's own slot.
        property var answer
        parentWindow: pickers.Window.window
        fileMode: FileDialog.OpenFiles
        onAccepted: {
            const paths = selectedFiles.map(u => pickers.controller.localFileUrlToPath(u))
            if (paths.length > 0) pickers.controller.rememberPickerFolder(false, paths[0])
            answer(paths)
        }
        onRejected: answer([]) // qmllint disable type
    }
    FolderDialog {
        id: folderDialog
        parentWindow: pickers.Window.window
        property var answer
        onAccepted: {
            const path = pickers.controller.localFileUrlToPath(selectedFolder)
            pickers.controller.rememberPickerFolder(true, path)
            answer(path)
        }
        onRejected: answer("") // qmllint disable type
    }
}
