import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmora.App

// The app's root: the one top-level window. It shows the screen of the route table's location
// and follows the desktop's light or dark setting.
ApplicationWindow {
    id: root
    title: "Velmora Remote"
    width: 1280
    height: 720
    visible: false

    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.primary: AppTheme.seed
    Material.accent: AppTheme.seed
    Material.background: AppTheme.background

    background: Rectangle {
        color: AppTheme.background
        Behavior on color { ColorAnimation { duration: AppTheme.themeAnimationMs } }
    }

    readonly property var screens: ({
        "splash": "SplashScreen.qml",
        "login": "LoginScreen.qml",
        "home": "HomeScreen.qml",
        "host": "HostScreen.qml",
        "devices": "DevicesScreen.qml",
        "remote": "RemoteScreen.qml",
        "files": "FileBrowserScreen.qml",
        "settings": "SettingsScreen.qml"
    })

    // "--host" on the command line opens host mode once the user is signed in (a desktop
    // shortcut's "Start hosting").
    property bool hostRequested: typeof appArguments !== "undefined" && appArguments.indexOf("--host") >= 0
    Connections {
        target: Router
        function onLocationChanged() {
            if (root.hostRequested && Router.routeName === "home") {
                root.hostRequested = false
                Router.go("/host")
            }
        }
    }

    Loader {
        id: page
        anchors.fill: parent
        // A rebuilt table or another location is a new screen.
        property string key: Router.generation + " " + Router.location
        onKeyChanged: {
            const file = root.screens[Router.routeName]
            // Only the session screens take the route's session id.
            const withSession = Router.routeName === "remote" || Router.routeName === "files"
            setSource(file ? file : "", withSession ? { "sessionId": Router.sessionId } : {})
        }
        Component.onCompleted: keyChanged()
    }
}
