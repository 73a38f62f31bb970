import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmora.Core
import Velmora.HostMode
import Velmora.App

// The app's root: the one top-level window. It shows the screen of the route table's location
// and follows the desktop's light or dark setting.
ApplicationWindow {
    id: root
    // The runner's name for its window; the desktop window gives the app's title as it shows it.
    title: "velmora_remote"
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
        "login": "qrc:/Velmora/SignIn/LoginScreen.qml",
        "home": "qrc:/Velmora/Devices/HomeScreen.qml",
        "host": "qrc:/Velmora/HostMode/HostScreen.qml",
        "devices": "qrc:/Velmora/Devices/DevicesScreen.qml",
        "remote": "qrc:/Velmora/Viewer/RemoteScreen.qml",
        "files": "qrc:/Velmora/Files/FileBrowserScreen.qml",
        "settings": "SettingsScreen.qml"
    })

    // This machine's always-on availability follows the sign-in state and the setting.
    AvailabilitySync {}
    // Always Available found that this computer cannot host and switched itself off: the screen
    // shown says why.
    Connections {
        target: AlwaysOnService
        function onHostingImpossible(why) {
            const screen = page.item
            if (screen && typeof screen.showError === "function") screen.showError(why) // qmllint disable type
        }
    }

    // "--host" on the command line opens host mode once the user is signed in (a desktop
    // shortcut's "Start hosting").
    property bool hostRequested: false
    Connections {
        target: Router
        function onLocationChanged() {
            if (root.hostRequested && Router.routeName === "home") {
                root.hostRequested = false
                Router.go("/host")
            }
        }
    }

    ScreenLoader {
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
        onLoaded: root.wire(Router.routeName, item)
    }

    // A session route pushed over the page (the file browser over its remote screen); the page
    // below takes no pointer input meanwhile.
    Item {
        anchors.fill: parent
        z: 1
        visible: pushed.source != ""
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => { wheel.accepted = true }
        }
        ScreenLoader {
            id: pushed
            anchors.fill: parent
            property string key: Router.pushedLocation
            onKeyChanged: setSource(key !== "" ? root.screens[Router.pushedRouteName] || "" : "",
                                    key !== "" ? { "sessionId": Router.pushedSessionId } : {})
        }
    }

    // The signed-in screens read the settings and move through the router.
    function wire(name, screen) {
        if (name === "home") {
            screen.devicePin = Qt.binding(() => SettingsNotifier.devicePin)
            screen.alwaysOnEnabled = Qt.binding(() => SettingsNotifier.alwaysOnEnabled)
            screen.alwaysOnStatus = Qt.binding(() => AlwaysOnService.status)
            screen.alwaysOnMessage = Qt.binding(() => AlwaysOnService.errorMessage)
            screen.alwaysOnDeviceId = Qt.binding(() => AlwaysOnService.deviceId)
            screen.retryAlwaysOn.connect(() => AlwaysOnService.retryFromUi())
            screen.openSettings.connect(() => Router.go("/settings"))
            screen.openDevices.connect(() => Router.go("/devices"))
            screen.openHost.connect(() => Router.go("/host"))
            screen.storePin.connect(pin => SettingsNotifier.setDevicePin(pin))
        } else if (name === "devices") {
            screen.alwaysOnDeviceId = Qt.binding(() => AlwaysOnService.deviceId)
            screen.back.connect(() => Router.go("/"))
        } else if (name === "settings") {
            screen.settings = Qt.binding(() => ({
                alwaysOnEnabled: SettingsNotifier.alwaysOnEnabled,
                startInTrayOnLogin: SettingsNotifier.startInTrayOnLogin,
                clipboardSync: SettingsNotifier.clipboardSync,
                keepScreenAwakeWhileConnected: SettingsNotifier.keepScreenAwakeWhileConnected,
                preferredCodec: SettingsNotifier.preferredCodec
            }))
            screen.changeSetting.connect((key, value) => root.changeSetting(key, value))
            screen.back.connect(() => Router.go("/"))
        }
    }
    function changeSetting(key, value) {
        const setters = {
            alwaysOnEnabled: v => SettingsNotifier.setAlwaysOnEnabled(v),
            startInTrayOnLogin: v => SettingsNotifier.setStartInTrayOnLogin(v),
            clipboardSync: v => SettingsNotifier.setClipboardSync(v),
            keepScreenAwakeWhileConnected: v => SettingsNotifier.setKeepScreenAwakeWhileConnected(v),
            preferredCodec: v => SettingsNotifier.setPreferredCodec(v)
        }
        if (setters[key]) setters[key](value)
    }
}
