import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmora.Core
import Velmora.Viewer
import Velmora.GameStream

// "/remote/:sessionId": the host's desktop, contained and centred on black, with the pointer
// going to the host; the connection overlay while not connected; the toolbar behind the corner
// button. Keys reach the host through the runner's keyboard hook, not through this page.
Rectangle {
    id: screen
    objectName: "RemoteScreen"
    property string sessionId
    property bool toolbarVisible: false
    property bool isFullscreen: false
    color: AppTheme.picture

    function toggleFullscreen() {
        isFullscreen = !isFullscreen
        setWindowFullscreen(isFullscreen)
    }
    function setWindowFullscreen(on) {
        const w = Window.window
        if (w) w.visibility = on ? Window.FullScreen : Window.Windowed
    }
    // Leaving the screen leaves fullscreen.
    Component.onDestruction: {
        if (isFullscreen) setWindowFullscreen(false)
    }

    RemoteScreenController {
        id: controller
        objectName: "remoteScreenController"
        sessionId: screen.sessionId
    }

    RemoteVideoView {
        id: video
        objectName: "remoteVideoView"
        anchors.fill: parent
        sessionId: screen.sessionId
        onFirstFrame: console.info("[RemoteScreen] First remote video frame rendered")
        onVideoSizeChanged: {
            console.info("[RemoteScreen] Video size: " + videoWidth + "x" + videoHeight)
            controller.setVideoSize(videoWidth, videoHeight)
        }
        onWidthChanged: controller.setViewSize(width, height)
        onHeightChanged: controller.setViewSize(width, height)
        Component.onCompleted: controller.setViewSize(width, height)
    }

    // A GameStream connection's decoded video, over the WebRTC view; it draws nothing while no
    // GameStream texture is active.
    GameStreamVideoView {
        id: gameStreamVideo
        objectName: "gameStreamVideoView"
        anchors.fill: parent
        onVideoSizeChanged: {
            console.info("[RemoteScreen] GameStream video size: " + videoWidth + "x" + videoHeight)
            controller.setVideoSize(videoWidth, videoHeight)
        }
    }

    MouseArea {
        id: pointer
        objectName: "remotePointerArea"
        anchors.fill: video
        acceptedButtons: Qt.LeftButton | Qt.RightButton | Qt.MiddleButton
        hoverEnabled: true
        // The host's cursor takes the local one's place over the video.
        cursorShape: hostCursor.hasImage && hostCursor.cursorVisible ? Qt.BlankCursor : Qt.ArrowCursor
        onPositionChanged: (mouse) => controller.pointerMoved(mouse.x, mouse.y)
        onPressed: (mouse) => controller.pointerPressed(mouse.x, mouse.y, mouse.buttons)
        onReleased: (mouse) => controller.pointerReleased(mouse.x, mouse.y, mouse.buttons)
        onCanceled: controller.pointerReleased(0, 0, 0)
        onWheel: (wheel) => controller.wheel(wheel.angleDelta.x, wheel.angleDelta.y)
    }

    // Text from the platform's input method, composition included, out of sight. The hook holds
    // the keyboard, so no key reaches the host both ways.
    TextInput {
        id: textField
        objectName: "remoteTextField"
        x: -1000; y: -1000
        width: 100; height: 50
        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        EnterKey.type: Qt.EnterKeyDone
    }
    RemoteTextField { field: textField; screen: controller }

    RemoteCursorView {
        id: hostCursor
        objectName: "hostCursor"
        sessionId: screen.sessionId
        // The picture's scale; read again whenever the fitted rectangle changes.
        readonly property real scale: { video.videoRect; return cursorScale() }
        visible: hasImage && cursorVisible && pointer.containsMouse
        width: imageWidth * scale
        height: imageHeight * scale
        x: pointer.mouseX - hotspotX * scale
        y: pointer.mouseY - hotspotY * scale
    }

    // Connecting, reconnecting, disconnected or the error; a tap retries after a failed reconnect.
    Rectangle {
        objectName: "connectionOverlay"
        anchors.fill: parent
        color: AppTheme.pictureVeil
        visible: controller.status !== RemoteScreenController.Connected
        MouseArea {
            anchors.fill: parent
            enabled: controller.canRetry
            onClicked: controller.retry()
            Accessible.role: controller.canRetry ? Accessible.Button : Accessible.NoRole
            Accessible.name: controller.canRetry ? "Retry connection" : ""
        }
        Column {
            anchors.centerIn: parent
            spacing: 16
            BusyIndicator {
                anchors.horizontalCenter: parent.horizontalCenter
                running: controller.status === RemoteScreenController.Connecting
                         || controller.status === RemoteScreenController.Reconnecting
                visible: running
                Material.accent: controller.status === RemoteScreenController.Reconnecting ? AppTheme.reconnecting : AppTheme.textOnColour
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                visible: controller.status === RemoteScreenController.Disconnected
                         || controller.status === RemoteScreenController.Error
                text: controller.status === RemoteScreenController.Error ? "\u26A0" : "\u2601"
                color: AppTheme.markAlert
                font.pixelSize: 40
            }
            Label {
                objectName: "connectionOverlayText"
                anchors.horizontalCenter: parent.horizontalCenter
                horizontalAlignment: Text.AlignHCenter
                color: AppTheme.textOnColour
                text: ({
                    [RemoteScreenController.Connecting]: "Connecting...",
                    [RemoteScreenController.Reconnecting]: "Reconnecting...",
                    [RemoteScreenController.Disconnected]: "Disconnected",
                    [RemoteScreenController.Error]: controller.errorMessage !== "" ? "Connection Error\n" + controller.errorMessage : "Connection Error"
                })[controller.status] || ""
            }
            Button {
                objectName: "copyErrorButton"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: controller.status === RemoteScreenController.Error && controller.errorMessage.trim() !== ""
                flat: true
                Material.foreground: AppTheme.textOnColour  // on the dark layer in either theme
                text: qsTr("오류 내용 복사")
                contentItem: Row {
                    spacing: 8
                    Icon { text: Icons.copy; color: AppTheme.textOnColour; font.pixelSize: 18; anchors.verticalCenter: parent.verticalCenter }
                    Label { text: qsTr("오류 내용 복사"); color: AppTheme.textOnColour; anchors.verticalCenter: parent.verticalCenter }
                }
                onClicked: {
                    ClipboardText.setText(controller.errorMessage)
                    if (parent.visible) messageBar.show(qsTr("오류 내용을 클립보드에 복사했어요"), 2000)
                }
            }
        }
    }

    RemoteToolbar {
        id: toolbar
        objectName: "remoteToolbar"
        anchors.left: parent.left
        anchors.right: parent.right
        y: screen.toolbarVisible ? 0 : -100
        Behavior on y { NumberAnimation { duration: 200 } }
        sessionId: screen.sessionId
        fullscreen: screen.isFullscreen
        routeLabel: controller.routeLabel
        encoderName: controller.encoderName
        resolution: controller.resolution
        codecLabel: controller.codecLabel
        onCodecLabelChanged: if (codecLabel !== "") console.info("[RemoteScreen] Media: " + routeLabel + " · " + codecLabel)
        onToggleFullscreen: screen.toggleFullscreen()
        onNotice: text => messageBar.show(text, 2000)
        onCtrlAltDel: controller.sendCtrlAltDel()
        onRestartHost: controller.sendRestart()
        onExitSession: controller.disconnect()
        fileManagerEnabled: true
        onOpenFileManager: controller.openFileManager()
    }

    // The corner button that shows and hides the toolbar.
    Rectangle {
        objectName: "toolbarToggle"
        x: 4; y: 4
        width: 40; height: 40
        radius: 20
        color: screen.toolbarVisible ? AppTheme.markActive : AppTheme.pictureShade
        Label {
            anchors.centerIn: parent
            color: AppTheme.textOnColour
            font.pixelSize: 20
            text: screen.toolbarVisible ? "\u2715" : "\u2699"
        }
        MouseArea { anchors.fill: parent; onClicked: screen.toolbarVisible = !screen.toolbarVisible }
    }

    // Files dragged onto the window go to the host's Desktop.
    property bool dragging: false
    DropArea {
        objectName: "fileDropArea"
        anchors.fill: parent
        onEntered: (drag) => { screen.dragging = drag.hasUrls }
        onExited: screen.dragging = false
        onDropped: (drop) => {
            screen.dragging = false
            if (!drop.hasUrls) return
            drop.accept(Qt.CopyAction)
            controller.handleFileDrop(drop.urls)
        }
    }
    Rectangle {
        objectName: "dropOverlay"
        anchors.fill: parent
        visible: screen.dragging
        color: AppTheme.dropHighlight
        Rectangle {
            anchors.centerIn: parent
            width: dropColumn.implicitWidth + 48
            height: dropColumn.implicitHeight + 40
            radius: 12
            color: AppTheme.dropCard
            Column {
                id: dropColumn
                anchors.centerIn: parent
                spacing: 12
                Label { anchors.horizontalCenter: parent.horizontalCenter; text: "\u2601\u2191"; color: AppTheme.textOnColour; font.pixelSize: 48 }
                Label {
                    horizontalAlignment: Text.AlignHCenter
                    text: "Drop files here\nto upload to the desktop"
                    color: AppTheme.textOnColour
                    font.pixelSize: 18
                }
            }
        }
    }
    Rectangle {
        objectName: "uploadOverlay"
        anchors.fill: parent
        visible: controller.isUploading
        color: AppTheme.uploadVeil
        MouseArea { anchors.fill: parent }  // the picture takes no input meanwhile
        Rectangle {
            anchors.centerIn: parent
            width: uploadColumn.implicitWidth + 48
            height: uploadColumn.implicitHeight + 40
            radius: 12
            color: AppTheme.uploadCard
            Column {
                id: uploadColumn
                anchors.centerIn: parent
                spacing: 12
                Label { anchors.horizontalCenter: parent.horizontalCenter; text: "\u{1F4C4}\u2191"; color: AppTheme.textOnColour; font.pixelSize: 36 }
                Label {
                    objectName: "uploadFileName"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: controller.uploadFileName
                    color: AppTheme.textOnColour
                }
                ProgressBar {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 200
                    from: 0; to: 1
                    value: controller.uploadProgress
                }
                Label {
                    objectName: "uploadProgressText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    color: AppTheme.textOnColour
                    text: Math.round(controller.uploadProgress * 100) + "%" +
                          (controller.uploadSpeed > 0 ? "   " + controller.formatSpeed(controller.uploadSpeed) : "")
                }
            }
        }
    }

    ErrorSnackBar { id: errorBar }
    Connections {
        target: controller
        function onErrorNotice(text) { errorBar.show(text) }
        function onNotice(text) { messageBar.show(text, 2000, AppTheme.statusOnline) }
    }

    MessageBar { id: messageBar; objectName: "messageBar" }
}
