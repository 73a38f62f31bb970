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

    Loader {
        id: page
        anchors.fill: parent
        // A rebuilt table or another location is a new screen.
        property string key: Router.generation + " " + Router.location
        onKeyChanged: {
            const file = root.screens[Router.routeName]
            setSource(file ? file : "", { "sessionId": Router.sessionId })
        }
        Component.onCompleted: keyChanged()
    }
}
