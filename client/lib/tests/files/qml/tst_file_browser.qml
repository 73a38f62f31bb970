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
            const names = screen.files.entries.map(e => e.name)
            compare(names, ["docs", "zeta.txt", "alpha.txt", "bad.txt"])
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
            const statuses = screen.files.transfers.map(t => t.status)
            compare(statuses, [1, 1, 2])
            compare(screen.files.transfers[2].errorMessage, "Access denied")
            grabImage(root).save("/tmp/file_browser_transfers.png")
        }
    
        function test_5_uploadReportsEachFailure() {
            const before = screen.files.transfers.length
            mouseClick(child("uploadButton"))
            tryCompare(findChild(screen, "snackText"), "text", "Upload failed: missing.bin: File not found: "
                       + screen.controller.presetPick(false)[1])
            tryVerify(() => screen.files.transfers.length === before + 1 && screen.files.transfers[before].status === 1)
            compare(screen.files.transfers[before].fileName, "up.txt")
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

        function test_6_cancelShowsCancelled() {
            screen.controller.downloadInto(["/slow.txt"], screen.controller.presetPick(true))
            tryVerify(() => screen.files.transfers.some(t => t.fileName === "slow.txt" && t.status === 0))
            const row = screen.files.transfers.length - 1
            screen.controller.cancelTransfer(screen.files.transfers[row].id)
            tryCompare(screen.files.transfers[row], "status", 3)
            grabImage(root).save("/tmp/file_browser_cancel.png")
        }
    }
}
