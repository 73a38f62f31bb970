import QtQuick
import QtQuick.Controls
import QtTest
import Velmora.App

// Run with a QML folder first in the import path whose Qt.labs.folderlistmodel does not load:
// the system's pickers cannot open, and pressing Download says so instead of ending the app.
Item {
    id: root
    width: 820
    height: 620

    FileBrowserScreen {
        id: screen
        anchors.fill: parent
        sessionId: "unloadable"
    }

    TestCase {
        name: "PickersUnloadable"
        when: windowShown

        function test_downloadSaysThePickerCannotOpen() {
            screen.controller.toggleSelected("/a.txt")
            const download = findChild(screen, "downloadButton")
            tryCompare(download, "enabled", true)
            mouseClick(download)
            const snack = findChild(screen, "snackText")
            tryVerify(() => snack.text.startsWith("File picker failed to load: "), 5000, snack.text)
            verify(snack.text.indexOf("Qt.labs.folderlistmodel") >= 0, snack.text)
            grabImage(root).save("/tmp/file_pickers_unloadable.png")
            // Answered as a cancel: the selection stays, nothing is downloaded.
            compare(screen.controller.selectedPaths, ["/a.txt"])
            compare(screen.files.transfers.count, 0)
        }
    }
}
