import QtQuick
import QtTest
import Velmora.App

Item {
    id: root
    width: 1280
    height: 720

    RemoteScreen {
        id: screen
        anchors.fill: parent
        sessionId: "no-such-session"
    }

    TestCase {
        name: "GameStreamSurface"
        when: windowShown

        function test_activeTextureIsShownContainedAndGoesAgain() {
            const view = findChild(screen, "gameStreamVideoView")
            verify(view)
            compare(view.framesShown, 0)
            GameStreamTexture.activate()
            tryVerify(() => view.framesShown > 0)
            compare(view.videoWidth, 160)
            compare(view.videoHeight, 90)
            const shot = grabImage(root)
            shot.save("/tmp/remote_gamestream_surface.png")
            // 16:9 in 16:9: the quarters fill the screen, under the error overlay's dimming: red top
            // left, blue bottom left, white (grey) bottom right.
            verify(shot.red(100, 150) > shot.green(100, 150) + 20 && shot.red(100, 150) > shot.blue(100, 150) + 20)
            verify(shot.blue(100, 650) > shot.red(100, 650) + 20)
            const w = shot.red(1180, 650)
            verify(w > 20 && Math.abs(shot.green(1180, 650) - w) < 4 && Math.abs(shot.blue(1180, 650) - w) < 4)
            GameStreamTexture.deactivate()
            tryVerify(() => grabImage(root).red(100, 150) < 10)
        }
    }
}
