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

    Component.onCompleted: Qt.callLater(ctl.start) // qmllint disable type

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
        case TransferModel.InProgress: return AppTheme.primary
        case TransferModel.Completed: return AppTheme.statusOnline
        case TransferModel.Failed: return AppTheme.error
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
            color: AppTheme.errorContainer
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
            visible: screen.files && screen.files.transfers.count > 0
            clip: true
            contentWidth: availableWidth
          ColumnLayout {
            id: transferRows
            width: parent.width
            // The model changes a row in place: a press on its cancel button outlasts the
            // progress steps that come between press and release.
            Repeater {
                objectName: "transferRepeater"
                model: screen.files ? screen.files.transfers : null
                delegate: RowLayout {
                    id: transferRow
                    objectName: "transferRow"
                    required property string transferId
                    required property string fileName
                    required property bool isUpload
                    required property int status
                    required property real progress
                    required property real bytesPerSecond
                    required property string statusText
                    readonly property bool running: status === TransferModel.InProgress
                    Layout.fillWidth: true
                    Label {
                        text: transferRow.running ? (transferRow.isUpload ? "\u2191" : "\u2193")
                            : transferRow.status === TransferModel.Completed ? "\u2714"
                            : transferRow.status === TransferModel.Failed ? "\u2716" : "\u2298"
                        color: screen.statusColor(transferRow.status) // qmllint disable unqualified
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: transferRow.fileName; color: AppTheme.surfaceText; elide: Text.ElideRight; Layout.fillWidth: true }
                        ProgressBar {
                            visible: transferRow.running
                            value: transferRow.progress
                            Layout.fillWidth: true
                        }
                        Label {
                            visible: !transferRow.running
                            objectName: "transferStatus"
                            text: transferRow.statusText
                            color: screen.statusColor(transferRow.status) // qmllint disable unqualified
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        Label {
                            visible: transferRow.running && transferRow.bytesPerSecond > 0
                            text: ctl.speed(transferRow.bytesPerSecond) // qmllint disable unqualified
                            color: AppTheme.surfaceTextMuted
                            font.pixelSize: 11
                        }
                    }
                    Label {
                        visible: transferRow.running
                        text: Math.floor(transferRow.progress * 100) + "%"
                        color: AppTheme.surfaceTextMuted
                    }
                    Button {
                        objectName: "cancelTransfer"
                        visible: transferRow.running
                        text: "\u2715"
                        flat: true
                        onClicked: ctl.cancelTransfer(transferRow.transferId) // qmllint disable unqualified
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
                visible: screen.files && !screen.files.loading && screen.files.entries.count === 0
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
                model: screen.files ? screen.files.entries : null
                keyNavigationEnabled: true
                // As in a desktop file manager: a click selects, a double click or Enter opens
                // a folder (and selects a file).
                function open(row) {
                    if (row.isDirectory) ctl.loadDirectory(row.path)
                    else if (!row.selected) ctl.toggleSelected(row.path)
                }
                function toggle(row) { ctl.toggleSelected(row.path) }
                Keys.onReturnPressed: if (currentItem) open(currentItem)
                Keys.onEnterPressed: if (currentItem) open(currentItem)
                Keys.onSpacePressed: if (currentItem) toggle(currentItem)
                delegate: ItemDelegate {
                    id: entryRow
                    required property int index
                    required property string name
                    required property string path
                    required property bool isDirectory
                    required property real size
                    readonly property bool selected: ctl.selectedPaths.indexOf(path) >= 0 // qmllint disable unqualified
                    width: ListView.view.width
                    highlighted: selected || (ListView.isCurrentItem && ListView.view.activeFocus)
                    contentItem: RowLayout {
                        Rectangle {
                            implicitWidth: 38
                            implicitHeight: 24
                            radius: 4
                            color: entryRow.isDirectory ? AppTheme.primary : AppTheme.secondary
                            Label {
                                anchors.centerIn: parent
                                text: screen.iconFor(entryRow) // qmllint disable unqualified
                                color: AppTheme.textOnColour
                                font.pixelSize: 10
                                font.bold: true
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Label { text: entryRow.name; color: AppTheme.surfaceText; elide: Text.ElideRight; Layout.fillWidth: true }
                            Label {
                                visible: !entryRow.isDirectory
                                text: ctl.fileSize(entryRow.size) // qmllint disable unqualified
                                color: AppTheme.surfaceTextMuted
                                font.pixelSize: 11
                            }
                        }
                        Label { visible: entryRow.selected; text: "\u2714"; color: AppTheme.primary }
                    }
                    onClicked: {
                        ListView.view.currentIndex = index
                        ListView.view.forceActiveFocus()
                        if (!isDirectory) ctl.toggleSelected(path) // qmllint disable unqualified
                    }
                    onDoubleClicked: list.open(entryRow) // qmllint disable unqualified
                    onPressAndHold: ctl.toggleSelected(path) // qmllint disable unqualified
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
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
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
        color: AppTheme.snackbar
        width: noticeText.implicitWidth + 32
        height: noticeText.implicitHeight + 20
        z: 99
        property alias text: noticeText.text
        function show(t) {
            text = t
            visible = true
            noticeTimer.start(4000)
        }
        Label { id: noticeText; anchors.centerIn: parent; color: AppTheme.textOnColour }
        ClockTimer { id: noticeTimer; onTimeout: notice.visible = false }
    }
}
