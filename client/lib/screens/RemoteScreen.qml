import QtQuick
import Velmora.App

// The route's session on a black page: the host's desktop, contained and centred. The toolbar,
// overlays and input come with the rest of the remote screen.
Rectangle {
    objectName: "RemoteScreen"
    property string sessionId
    color: "black"

    RemoteVideoView {
        objectName: "remoteVideoView"
        anchors.fill: parent
        sessionId: parent.sessionId
        onFirstFrame: console.info("[RemoteScreen] First remote video frame rendered")
        onVideoSizeChanged: console.info("[RemoteScreen] Video size: " + videoWidth + "x" + videoHeight)
    }
}
