import QtQuick
import QtQuick.Controls
import QtTest
import Velmora.App

Item {
    id: root
    width: 1280
    height: 720

    // No session stands behind this id: the overlay shows the error.
    RemoteScreen {
        id: screen
        anchors.fill: parent
        sessionId: "no-such-session"
    }

    TestCase {
        name: "RemoteToolbar"
        when: windowShown

        function child(name) { return findChild(screen, name) }
        // Popups are the toolbar's objects; their items sit in the window's overlay.
        function overlayChild(name) { return findChild(screen, name) || findChild(root.Window.window.contentItem, name) }
        function save(name) {
            grabImage(root).save("/tmp/remote_toolbar_" + name + ".png")
        }

        function test_1_errorOverlayCopiesItsMessage() {
            tryCompare(child("connectionOverlayText"), "text", "Connection Error\nSession not found")
            const copy = child("copyErrorButton")
            verify(copy.visible)
            mouseClick(copy)
            compare(ClipboardText.text(), "Session not found")
            compare(child("messageBarText").text, "오류 내용을 클립보드에 복사했어요")
            verify(child("messageBar").visible)
            save("error")
        }

        function test_2_qualitySettingsApplied() {
            mouseClick(child("toolbarToggle"))
            tryCompare(child("remoteToolbar"), "y", 0)
            mouseClick(child("settingsButton"))
            const sheet = overlayChild("settingsSheet")
            tryCompare(sheet, "position", 1)
            save("sheet")
            mouseClick(overlayChild("qualitySettingsEntry"))
            const dialog = overlayChild("qualityDialog")
            tryCompare(dialog, "opened", true)
            tryCompare(sheet, "visible", false)
            compare(overlayChild("qualityCurrent").text, "Current: Unknown")
            compare(overlayChild("mediaTransport").text, "Detecting...")
            compare(overlayChild("mediaEncoding").text, "Unknown codec · detecting host encoder...")
            compare(overlayChild("bitrateText").text, "10 Mbps")
            verify(overlayChild("preset_4K").enabled)  // no height known: every preset
            verify(overlayChild("modesLoading").visible)
            save("dialog")
            mouseClick(overlayChild("preset_720p"))
            // The frame rates are at the end: scrolled into view as a user would.
            const body = overlayChild("qualityBody")
            body.contentY = body.contentHeight - body.height
            save("dialog-end")
            mouseClick(overlayChild("fps_120"))
            mouseClick(overlayChild("qualityApply"))
            tryCompare(dialog, "visible", false)
            const bar = child("messageBarText")
            tryCompare(bar, "text", "Quality settings applied: 720p, 10 Mbps, 120 FPS")
            verify(child("messageBar").visible)
            compare(SettingsNotifier.streamResolution, "720p")
            compare(SettingsNotifier.streamFps, 120)
            save("applied")
            tryCompare(child("messageBar"), "visible", false, 4000)
        }

        function test_3_restartIsConfirmedFirst() {
            mouseClick(child("restartButton"))
            const dialog = overlayChild("restartDialog")
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Restart host PC?")
            // The warning reads across the dialog's width, not in its left half.
            const text = overlayChild("restartText")
            compare(text.width, dialog.availableWidth)
            verify(text.contentWidth > dialog.availableWidth * 0.8, "the lines fill the width: " + text.contentWidth)
            save("restart")
            dialog.close()
            tryCompare(dialog, "visible", false)
        }

        function test_4_fullscreenTogglesAndTheTooltipFollows() {
            compare(screen.isFullscreen, false)
            compare(child("fullscreenButton").tip, "Fullscreen")
            mouseClick(child("fullscreenButton"))
            compare(screen.isFullscreen, true)
            compare(child("fullscreenButton").tip, "Exit fullscreen")
            mouseClick(child("fullscreenButton"))
            compare(screen.isFullscreen, false)
        }
    }
}
