import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Core
import Velmora.Files

// One folder of the host at a time: walk its folders, select files, download the selection into
// a local folder, upload local files into the shown folder, watch and cancel transfers.
Item {
    id: screen
    objectName: "FileBrowserScreen"
    property string sessionId
    // The pickers: the system's, or the stand-in when the environment presets the answers.
    property var pickers: (ctl.presetPick(false) !== undefined || ctl.presetPick(true) !== undefined)
                          ? presetPickers : nativePickers

    readonly property alias controller: ctl
    readonly property var files: ctl.files
    readonly property string currentPath: files ? files.currentPath : ""

    FileBrowserController {
        id: ctl
        sessionId: screen.sessionId
        onErrorNotice: text => snack.show(text)
        onNotice: text => notice.show(text)
    }
    NativeFilePickers { id: nativePickers; controller: ctl }
    PresetFilePickers { id: presetPickers; controller: ctl }

    Component.onCompleted: Qt.callLater(ctl.start)

    // The session counts a picker as an external activity while it is open.
    function runWithExternalActivity(open, done) {
        ctl.beginExternalActivity()
        try {
            open(result => {
                ctl.endExternalActivity()
                done(result)
            })
        } catch (e) {
            ctl.endExternalActivity()
            throw e
        }
    }

    function uploadFiles() {
        const folder = screen.currentPath
        runWithExternalActivity(pickers.pickFiles, paths => {
            if (paths && paths.length > 0) ctl.uploadPicked(paths, folder)
        })
    }

    function downloadSelected() {
        const paths = ctl.takeSelection()
        if (paths.length === 0) return
        runWithExternalActivity(pickers.pickFolder, folder => {
            if (folder) ctl.downloadInto(paths, folder)
        })
    }

    // A short tag in a badge stands for the icon.
    function iconFor(entry) {
        if (entry.isDirectory) return "DIR"
        switch (ctl.iconKind(entry.name)) {
        case "pdf": return "PDF"
        case "image": return "IMG"
        case "video": return "VID"
        case "audio": return "AUD"
        case "archive": return "ZIP"
        case "document": return "DOC"
        case "table": return "XLS"
        }
        return "FILE"
    }

    function statusColor(status) {
        switch (status) {
        case 0: return AppTheme.primary
        case 1: return "#2E7D32"
        case 2: return AppTheme.error
        }
        return AppTheme.surfaceTextMuted
    }

    Rectangle {
        anchors.fill: parent
        color: AppTheme.background
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Title bar
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            Button {
                text: "\u2190"
                flat: true
                objectName: "backButton"
                // Pushed over its remote screen: back to it as it is.
                onClicked: Router.pushedLocation !== "" ? Router.pop() : Router.go("/remote/" + screen.sessionId)
            }
            Label {
                text: "File Manager"
                font.pixelSize: 20
                color: AppTheme.surfaceText
                Layout.fillWidth: true
            }
            Button {
                objectName: "uploadButton"
                text: "Upload"
                // "This PC" lists drives or the root: nothing can be uploaded into it.
                enabled: screen.currentPath !== ""
                onClicked: screen.uploadFiles()
            }
            Button {
                objectName: "downloadButton"
                text: "Download"
                enabled: ctl.selectedPaths.length > 0
                onClicked: screen.downloadSelected()
            }
            Button {
                objectName: "refreshButton"
                text: "Refresh"
                onClicked: ctl.refresh()
            }
        }

        // Path bar
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Button {
                objectName: "parentButton"
                text: "Parent folder"
                enabled: ctl.canNavigateUp(screen.currentPath)
                onClicked: ctl.navigateUp()
            }
            Button {
                id: pathButton
                objectName: "pathButton"
                flat: true
                Layout.fillWidth: true
                contentItem: Label {
                    text: screen.currentPath === "" ? "This PC" : screen.currentPath
                    elide: Text.ElideMiddle
                    color: AppTheme.primary
                    horizontalAlignment: Text.AlignLeft
                }
                onClicked: goDialog.openAt(screen.currentPath)
            }
            // The path itself opens the dialog too, but does not look like a control.
            ToolButton {
                objectName: "goToPathButton"
                text: Icons.editLocation
                font.family: Icons.family
                font.pixelSize: 20
                Accessible.name: "Go to remote path"
                ToolTip.visible: hovered
                ToolTip.text: "Go to remote path"
                onClicked: goDialog.openAt(screen.currentPath)
            }
        }

        // Error banner
        Rectangle {
            objectName: "errorBanner"
            Layout.fillWidth: true
            Layout.margins: 8
            visible: screen.files && screen.files.error !== ""
            color: "#FDECEA"
            radius: 6
            implicitHeight: bannerRow.implicitHeight + 16
            RowLayout {
                id: bannerRow
                anchors.fill: parent
                anchors.margins: 8
                Label { text: "\u26A0"; color: AppTheme.error }
                Label {
                    Layout.fillWidth: true
                    text: screen.files ? screen.files.error : ""
                    color: AppTheme.error
                    wrapMode: Text.Wrap
                }
            }
        }

        // Transfers, finished ones included; the panel scrolls past a few rows.
        ScrollView {
            objectName: "transferPanel"
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Layout.preferredHeight: Math.min(transferRows.implicitHeight, 180)
            visible: screen.files && screen.files.transfers.length > 0
            clip: true
            contentWidth: availableWidth
          ColumnLayout {
            id: transferRows
            width: parent.width
            // Rows are updated in place: a row made anew at every progress step would drop a
            // press on its cancel button that the next step comes between.
            ListModel { id: transferModel }
            Connections {
                target: screen.files
                function onStateChanged() { transferRows.sync() }
            }
            Connections {
                target: screen
                function onFilesChanged() { transferRows.sync() }
            }
            Component.onCompleted: sync()
            function sync() {
                const list = screen.files ? screen.files.transfers : []
                for (let i = 0; i < list.length; ++i) {
                    const t = list[i]
                    const row = {
                        transferId: String(t.id), fileName: t.fileName, isUpload: t.isUpload, status: t.status,
                        progress: t.progress, bytesPerSecond: t.bytesPerSecond,
                        errorMessage: t.errorMessage ? t.errorMessage : "",
                        savedAs: t.savedAs ? t.savedAs : ""
                    }
                    if (i < transferModel.count && transferModel.get(i).transferId === row.transferId) {
                        transferModel.set(i, row)
                    } else {
                        if (i < transferModel.count) transferModel.remove(i, transferModel.count - i)
                        transferModel.append(row)
                    }
                }
                if (transferModel.count > list.length) transferModel.remove(list.length, transferModel.count - list.length)
            }
            Repeater {
                model: transferModel
                delegate: RowLayout {
                    id: transferRow
                    required property string transferId
                    required property string fileName
                    required property bool isUpload
                    required property int status
                    required property real progress
                    required property real bytesPerSecond
                    required property string errorMessage
                    required property string savedAs
                    Layout.fillWidth: true
                    Label {
                        text: transferRow.status === 0 ? (transferRow.isUpload ? "\u2191" : "\u2193")
                            : transferRow.status === 1 ? "\u2714" : transferRow.status === 2 ? "\u2716" : "\u2298"
                        color: screen.statusColor(transferRow.status)
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: transferRow.fileName; color: AppTheme.surfaceText; elide: Text.ElideRight; Layout.fillWidth: true }
                        ProgressBar {
                            visible: transferRow.status === 0
                            value: transferRow.progress
                            Layout.fillWidth: true
                        }
                        Label {
                            visible: transferRow.status !== 0
                            objectName: "transferStatus"
                            // A file of that name was there: it stays, and the row says where this one went.
                            text: transferRow.status === 1 ? (transferRow.savedAs ? "Completed, saved as " + transferRow.savedAs : "Completed")
                                : transferRow.status === 2 ? (transferRow.errorMessage ? transferRow.errorMessage : "Failed")
                                : "Cancelled"
                            color: screen.statusColor(transferRow.status)
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        Label {
                            visible: transferRow.status === 0 && transferRow.bytesPerSecond > 0
                            text: ctl.speed(transferRow.bytesPerSecond)
                            color: AppTheme.surfaceTextMuted
                            font.pixelSize: 11
                        }
                    }
                    Label {
                        visible: transferRow.status === 0
                        text: Math.floor(transferRow.progress * 100) + "%"
                        color: AppTheme.surfaceTextMuted
                    }
                    Button {
                        visible: transferRow.status === 0
                        text: "\u2715"
                        flat: true
                        onClicked: ctl.cancelTransfer(transferRow.transferId)
                    }
                }
            }
          }
        }

        // Body
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            BusyIndicator {
                anchors.centerIn: parent
                running: screen.files ? screen.files.loading : false
                visible: running
            }
            // A refused listing (the host's reason is in the banner) is no empty folder.
            Label {
                objectName: "emptyFolder"
                anchors.centerIn: parent
                visible: screen.files && !screen.files.loading && screen.files.entries.length === 0
                         && screen.files.error === ""
                text: "Folder is empty"
                color: AppTheme.surfaceTextMuted
            }
            ListView {
                id: list
                objectName: "fileList"
                anchors.fill: parent
                clip: true
                visible: screen.files && !screen.files.loading
                model: screen.files ? screen.files.entries : []
                delegate: ItemDelegate {
                    required property var modelData
                    readonly property bool selected: ctl.selectedPaths.indexOf(modelData.path) >= 0
                    width: list.width
                    highlighted: selected
                    contentItem: RowLayout {
                        Rectangle {
                            implicitWidth: 38
                            implicitHeight: 24
                            radius: 4
                            color: modelData.isDirectory ? AppTheme.primary : AppTheme.secondary
                            Label {
                                anchors.centerIn: parent
                                text: screen.iconFor(modelData)
                                color: "white"
                                font.pixelSize: 10
                                font.bold: true
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Label { text: modelData.name; color: AppTheme.surfaceText; elide: Text.ElideRight; Layout.fillWidth: true }
                            Label {
                                visible: !modelData.isDirectory
                                text: ctl.fileSize(modelData.size)
                                color: AppTheme.surfaceTextMuted
                                font.pixelSize: 11
                            }
                        }
                        Label { visible: selected; text: "\u2714"; color: AppTheme.primary }
                    }
                    onClicked: modelData.isDirectory ? ctl.loadDirectory(modelData.path) : ctl.toggleSelected(modelData.path)
                    onPressAndHold: ctl.toggleSelected(modelData.path)
                }
            }
        }
    }

    Dialog {
        id: goDialog
        objectName: "goDialog"
        title: "Go to remote path"
        modal: true
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 420)
        property string errorText: ""

        function openAt(path) {
            // This host speaks POSIX and lists one root.
            field.text = path === "" ? "/" : path
            errorText = ""
            open()
            field.forceActiveFocus()
        }
        function tryGo() {
            const path = field.text.trim()
            if (!ctl.isValidPath(path)) {
                errorText = "Enter an absolute path such as /var/lib"
                return
            }
            close()
            ctl.loadDirectory(path)
        }

        ColumnLayout {
            anchors.fill: parent
            Label { text: "Linux path"; color: AppTheme.surfaceTextMuted }
            TextField {
                id: field
                objectName: "goField"
                Layout.fillWidth: true
                placeholderText: "/var/lib"
                onAccepted: goDialog.tryGo()
            }
            Label {
                objectName: "goError"
                visible: goDialog.errorText !== ""
                text: goDialog.errorText
                color: AppTheme.error
            }
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "goButton"
                text: "Go"
                highlighted: true
                onClicked: goDialog.tryGo()
            }
        }
        onRejected: close()
    }

    ErrorSnackBar { id: snack }

    // A plain notice ("Downloaded 3 files").
    Rectangle {
        id: notice
        objectName: "notice"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        visible: false
        radius: 4
        color: "#323232"
        width: noticeText.implicitWidth + 32
        height: noticeText.implicitHeight + 20
        z: 99
        property alias text: noticeText.text
        function show(t) {
            text = t
            visible = true
            noticeTimer.start(4000)
        }
        Label { id: noticeText; anchors.centerIn: parent; color: "white" }
        ClockTimer { id: noticeTimer; onTimeout: notice.visible = false }
    }
}
