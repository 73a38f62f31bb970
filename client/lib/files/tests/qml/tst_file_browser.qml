import QtQuick
import QtQuick.Controls
import QtTest
import Velmora.App

Item {
    id: root
    width: 820
    height: 620

    FileBrowserScreen {
        id: screen
        anchors.fill: parent
        sessionId: "qt"
    }
    FileBrowserController { id: rules }

    TestCase {
        name: "FileBrowser"
        when: windowShown

        function child(name) { return findChild(screen, name) }
        // The rows as they are drawn.
        function transfers() {
            const rows = child("transferRepeater")
            const out = []
            for (let i = 0; i < rows.count; ++i) out.push(rows.itemAt(i))
            return out
        }
        function listedNames() {
            const list = child("fileList")
            const out = []
            for (let i = 0; i < list.count; ++i) out.push(list.itemAtIndex(i).name)
            return out
        }
        function snackText() { return findChild(screen, "snackText").text }

        // The dialog through its control, or through the path itself.
        function goTo(path, through) {
            mouseClick(child(through || "goToPathButton"))
            tryCompare(child("goDialog"), "opened", true)
            child("goField").text = path
            mouseClick(child("goButton"))
        }

        function test_1_parents() {
            const cases = [
                ["C:\\Users\\Bob", "C:\\Users"], ["C:\\Users", "C:\\"], ["C:\\", ""], ["C:", ""],
                ["/a/b", "/a"], ["/a", "/"], ["/", null], ["", null],
            ]
            for (const [path, parent] of cases) compare(rules.parentPath(path), parent, path)
        }

        function test_2_listingInTheHostsOrder() {
            tryCompare(screen, "currentPath", "")
            tryCompare(child("fileList"), "count", 1)
            compare(child("parentButton").enabled, false)
            // Nothing can be uploaded into "This PC".
            compare(child("uploadButton").enabled, false)
            goTo("/", "pathButton")
            tryCompare(screen, "currentPath", "/")
            compare(child("uploadButton").enabled, true)
            tryCompare(child("fileList"), "count", 4)
            compare(listedNames(), ["docs", "zeta.txt", "alpha.txt", "bad.txt"])
            compare(child("parentButton").enabled, false)
            grabImage(root).save("/tmp/file_browser_listing.png")
        }

        function test_3_dialogAcceptsAndRefuses() {
            for (const bad of ["data\\x", "C:"]) {
                goTo(bad)
                compare(child("goDialog").opened, true, bad)
                compare(child("goError").text, "Enter an absolute path such as /var/lib")
                grabImage(root).save("/tmp/file_browser_dialog.png")
                child("goDialog").close()
                tryCompare(child("goDialog"), "opened", false)
            }
            goTo("D:/data")
            tryCompare(child("goDialog"), "opened", false)
            tryCompare(child("errorBanner"), "visible", true)
            tryCompare(findChild(screen, "snackText"), "text", "Failed to load directory: No such folder")
            goTo("\\\\server\\share")
            tryCompare(child("goDialog"), "opened", false)
            goTo("/")
            tryCompare(child("errorBanner"), "visible", false)
            compare(screen.currentPath, "/")
        }

        function test_4_downloadReportsEveryFileAsked() {
            for (const p of ["/zeta.txt", "/alpha.txt", "/bad.txt"]) screen.controller.toggleSelected(p)
            compare(child("downloadButton").enabled, true)
            mouseClick(child("downloadButton"))
            tryCompare(findChild(screen, "notice"), "text", "Downloaded 3 files")
            compare(snackText(), "Download failed: /bad.txt")
            compare(screen.controller.selectedPaths.length, 0)
            const rows = transfers()
            compare(rows.map(t => t.status), [TransferModel.Completed, TransferModel.Completed, TransferModel.Failed])
            compare(rows.map(t => findChild(t, "transferStatus").text), ["Completed", "Completed", "Access denied"])
            grabImage(root).save("/tmp/file_browser_transfers.png")
        }
    
        function test_5_uploadReportsEachFailure() {
            const before = transfers().length
            mouseClick(child("uploadButton"))
            tryCompare(findChild(screen, "snackText"), "text", "Upload failed: missing.bin: File not found: "
                       + screen.controller.presetPick(false)[1])
            tryVerify(() => transfers().length === before + 1 && transfers()[before].status === TransferModel.Completed)
            compare(transfers()[before].fileName, "up.txt")
        }

        function test_8_sizesInBinaryUnitsAsTheBrowserNamesThem() {
            const cases = [
                [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [61441, "60.0 KB"], [1048575, "1024.0 KB"],
                [1048576, "1.0 MB"], [20971520, "20.0 MB"], [1073741823, "1024.0 MB"], [1073741824, "1.0 GB"],
            ]
            for (const [bytes, text] of cases) compare(rules.fileSize(bytes), text, String(bytes))
        }

        function test_7_aRefusedListingIsNoEmptyFolder() {
            goTo("/docs")
            tryCompare(screen, "currentPath", "/docs")
            tryCompare(child("emptyFolder"), "visible", true)
            // The host refuses the next listing: its reason, not "Folder is empty".
            goTo("/refused")
            tryCompare(child("errorBanner"), "visible", true)
            compare(screen.files.error, "No such folder")
            compare(child("emptyFolder").visible, false)
            grabImage(root).save("/tmp/file_browser_refused.png")
        }

        function row(name) {
            const list = child("fileList")
            for (let i = 0; i < list.count; ++i) if (list.itemAtIndex(i).name === name) return list.itemAtIndex(i)
            return null
        }

        // As in a desktop file manager: a click selects (a folder is only marked), a double
        // click or Enter opens; one file downloaded is said in the singular.
        function test_9_clickSelectsDoubleClickOrEnterOpens() {
            goTo("/")
            tryCompare(child("fileList"), "count", 4)
            mouseClick(row("docs"))
            compare(screen.currentPath, "/")
            verify(row("docs").highlighted)
            compare(screen.controller.selectedPaths, [])
            mouseDoubleClickSequence(row("docs"))
            tryCompare(screen, "currentPath", "/docs")
            goTo("/")
            tryCompare(child("fileList"), "count", 4)
            mouseClick(row("docs"))
            keyClick(Qt.Key_Down)
            compare(child("fileList").currentItem.name, "zeta.txt")
            keyClick(Qt.Key_Up)
            keyClick(Qt.Key_Return)
            tryCompare(screen, "currentPath", "/docs")

            goTo("/")
            tryCompare(child("fileList"), "count", 4)
            mouseClick(row("zeta.txt"))
            compare(screen.controller.selectedPaths, ["/zeta.txt"])
            mouseClick(row("zeta.txt"))
            compare(screen.controller.selectedPaths, [])
            // A double click on a file selects it and stays.
            mouseDoubleClickSequence(row("alpha.txt"))
            compare(screen.controller.selectedPaths, ["/alpha.txt"])
            compare(screen.currentPath, "/")
            grabImage(root).save("/tmp/file_browser_selected.png")
            mouseClick(child("downloadButton"))
            tryCompare(findChild(screen, "notice"), "text", "Downloaded 1 file")
        }

        SignalSpy { id: listingResets; signalName: "modelReset" }
        SignalSpy { id: listingChanges; signalName: "dataChanged" }

        // A progress step between press and release changes its row in place, so the click
        // lands; the listing beside it is not delivered again.
        function test_6_cancelPressedDuringProgress() {
            const listed = child("fileList").itemAtIndex(0)
            listingResets.target = screen.files.entries
            listingChanges.target = screen.files.entries
            screen.controller.downloadInto(["/slow.txt"], screen.controller.presetPick(true))
            tryVerify(() => slowHost.transferId !== "")
            const row = transfers().find(t => t.transferId === slowHost.transferId)
            verify(row)
            compare(row.status, TransferModel.InProgress)
            const cancel = findChild(row, "cancelTransfer")
            mousePress(cancel)
            slowHost.sendChunk(0, "0123456789")
            tryCompare(row, "progress", 0.1)
            slowHost.sendChunk(1, "0123456789")
            tryCompare(row, "progress", 0.2)
            mouseRelease(cancel)
            tryCompare(row, "status", TransferModel.Cancelled)
            compare(findChild(row, "transferStatus").text, "Cancelled")
            compare(transfers().filter(t => t.transferId === slowHost.transferId), [row])
            compare(child("fileList").itemAtIndex(0), listed)
            compare(listingResets.count, 0)
            compare(listingChanges.count, 0)
            grabImage(root).save("/tmp/file_browser_cancel.png")
        }
    }
}
