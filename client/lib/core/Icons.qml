pragma Singleton
import QtQuick

// The app's icon glyphs: code points of Debian's Material Icons font
// (fonts-material-design-icons-iconfont), drawn with the Icon widget or any text item whose
// font.family is `family`. Without the font they would show as boxes, so the widget never falls
// back to a text font.
QtObject {
    readonly property string family: "Material Icons"

    readonly property string add: "\ue145"
    readonly property string android: "\ue859"
    readonly property string apple: "\uea80"
    readonly property string back: "\ue5c4"
    readonly property string chevron: "\ue5cc"
    readonly property string close: "\ue5cd"
    readonly property string cloudDone: "\ue2bf"
    readonly property string cloudOff: "\ue2c1"
    readonly property string computer: "\ue30a"
    readonly property string copy: "\ue14d"
    readonly property string desktop: "\ue30c"
    readonly property string desktopOff: "\ue99d"
    readonly property string devices: "\ue1b1"
    readonly property string dialpad: "\ue0bc"
    readonly property string edit: "\ue3c9"
    readonly property string editLocation: "\ue568"
    readonly property string laptop: "\ue31e"
    readonly property string link: "\ue157"
    readonly property string lock: "\ue897"
    readonly property string refresh: "\ue5d5"
    readonly property string restart: "\uf053"
    readonly property string screenShare: "\ue0e2"
    readonly property string settings: "\ue8b8"
    readonly property string systemUpdate: "\ue62a"
    readonly property string info: "\ue88e"
    readonly property string visibility: "\ue8f4"
    readonly property string visibilityOff: "\ue8f5"

    // The sign of a device's platform (the server's "platform" text).
    function platform(name) {
        const p = (name || "").toLowerCase()
        if (p === "windows") return desktop
        if (p === "linux") return computer
        if (p === "macos") return apple
        if (p === "android" || p === "ios") return android
        return laptop
    }
}
