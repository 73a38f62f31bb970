import QtQuick
import QtQuick.Controls
import QtTest
import Velmora.App

Item {
    id: root
    width: 900
    height: 700

    FileBrowserController { id: ctl }
    NativeFilePickers { id: pickers; controller: ctl }
    // Those of a later screen in the same window.
    NativeFilePickers { id: later; controller: ctl }

    TestCase {
        name: "FilePickers"
        when: windowShown

        // The open dialog's items, found as a user finds them: by their text.
        function find(item, test) {
            if (!item) return null
            if (test(item)) return item
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) {
                const hit = find(kids[i], test)
                if (hit) return hit
            }
            return null
        }
        function button(label) {
            return find(root.Overlay.overlay, i => i.checkable !== undefined && i.text === label && i.visible)
        }
        function enterPath(path) {
            // The breadcrumb bar's path field: Ctrl+L shows it, Enter goes there.
            keyClick(Qt.Key_L, Qt.ControlModifier)
            const field = find(root.Overlay.overlay, i => i.selectAll !== undefined && i.visible && i.activeFocus)
            verify(field, "the path field is shown")
            field.selectAll()
            keySequence("Backspace")
            for (const c of path) keyClick(c)
            keyClick(Qt.Key_Return)
        }

        // The shown folder's name in the dialog's breadcrumb bar.
        function shows(name) { return find(root.Overlay.overlay, i => i.text === name && i.visible) !== null }

        // Never the program's working folder: home for uploads, Downloads for downloads, then
        // the folder each last took.
        function test_0_pickersOpenInHomeAndDownloadsThenTheLastFolder() {
            const starts = [[false, "file://" + pickerHome], [true, "file://" + pickerHome + "/Downloads"]]
            for (const [download, url] of starts) compare(ctl.pickerStartFolder(download).toString(), url, download)
            for (const [open, name] of [[pickers.pickFiles, "pickhome"], [pickers.pickFolder, "Downloads"]]) {
                open(f => {})
                tryVerify(() => button("Cancel") !== null)
                tryVerify(() => shows(name), 5000, name)
                grabImage(root).save("/tmp/file_pickers_start_" + name + ".png")
                mouseClick(button("Cancel"))
                tryVerify(() => button("Open") === null)
            }
        }

        function test_folderPickerOpensAnEmptyFolder() {
            let got = null
            pickers.pickFolder(f => got = f)
            tryVerify(() => button("Open") !== null)
            enterPath(pickerFolder + "/empty")
            grabImage(root).save("/tmp/file_pickers_empty_folder.png")
            tryCompare(button("Open"), "enabled", true)
            mouseClick(button("Open"))
            tryVerify(() => got !== null)
            compare(got, pickerFolder + "/empty")
        }

        function test_folderPickerOfALaterScreenOpensAnEmptyFolder() {
            pickers.pickFolder(f => {})
            tryVerify(() => button("Cancel") !== null)
            mouseClick(button("Cancel"))
            tryVerify(() => button("Open") === null)
            let got = null
            later.pickFolder(f => got = f)
            tryVerify(() => button("Open") !== null)
            enterPath(pickerFolder + "/empty")
            tryCompare(button("Open"), "enabled", true)
            mouseClick(button("Open"))
            tryVerify(() => got !== null)
            compare(got, pickerFolder + "/empty")
            compare(ctl.pickerStartFolder(true).toString(), "file://" + pickerFolder + "/empty")
        }

        function test_filePickerPicksAFile() {
            let got = null
            pickers.pickFiles(f => got = f)
            tryVerify(() => button("Open") !== null)
            enterPath(pickerFolder + "/full")
            let row = null
            tryVerify(() => (row = find(root.Overlay.overlay, i => i.text === "picked.txt" && i.visible)) !== null)
            mouseClick(row)
            grabImage(root).save("/tmp/file_pickers_file.png")
            tryCompare(button("Open"), "enabled", true)
            mouseClick(button("Open"))
            tryVerify(() => got !== null)
            compare(got, [pickerFolder + "/full/picked.txt"])
            compare(ctl.pickerStartFolder(false).toString(), "file://" + pickerFolder + "/full")
            pickers.pickFiles(f => {})
            tryVerify(() => button("Cancel") !== null)
            tryVerify(() => find(root.Overlay.overlay, i => i.text === "picked.txt" && i.visible) !== null)
            mouseClick(button("Cancel"))
            tryVerify(() => button("Open") === null)
        }
    }
}
