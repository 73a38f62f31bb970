pragma Singleton
import QtQuick
import Velmora.Core

// The app's light and dark themes from the seed colour #6366F1, chosen by the desktop's
// colour-scheme setting.
QtObject {
    readonly property bool dark: ColorScheme.dark
    readonly property color seed: "#6366F1"
    readonly property color primary: dark ? "#C0C1FF" : "#4C4FC4"
    readonly property color primaryText: dark ? "#1D1B7A" : "#FFFFFF"
    readonly property color secondary: dark ? "#C5C4DD" : "#5C5D72"
    readonly property color background: dark ? "#0F0F0F" : "#FBF8FF"
    readonly property color surface: dark ? "#1A1A1A" : "#FFFFFF"
    readonly property color surfaceText: dark ? "#E4E1E9" : "#1B1B21"
    readonly property color surfaceTextMuted: dark ? "#C7C5D0" : "#46464F"
    readonly property color error: dark ? "#FFB4AB" : "#BA1A1A"
    readonly property color errorContainer: "#FDECEA"
    // States shown as a dot, an icon or a line: the same in both themes.
    readonly property color statusOnline: "#2E7D32"
    readonly property color statusOffline: "#9E9E9E"
    readonly property color statusPending: "#EF6C00"
    readonly property color statusInSession: "#1565C0"
    readonly property color statusError: "#C62828"
    // Bright marks: working, active (hosting and waiting, the toolbar shown), live (a viewer
    // in, the quality in effect), alert (a failure).
    readonly property color markWorking: "#FB8C00"
    readonly property color markActive: "#1E88E5"
    readonly property color markLive: "#43A047"
    readonly property color markAlert: "#E53935"
    // The remote screen's layers over the picture, dark in either theme.
    readonly property color picture: "black"
    readonly property color pictureVeil: Qt.rgba(0, 0, 0, 0.87)
    readonly property color pictureShade: Qt.rgba(0, 0, 0, 0.55)
    readonly property color dropHighlight: Qt.rgba(0.12, 0.53, 0.9, 0.35)
    readonly property color dropCard: Qt.rgba(0, 0, 0, 0.7)
    readonly property color uploadVeil: Qt.rgba(0, 0, 0, 0.6)
    readonly property color uploadCard: Qt.rgba(0.1, 0.1, 0.12, 0.95)
    readonly property color remoteToolbar: Qt.rgba(0.1, 0.1, 0.12, 0.85)
    readonly property color reconnecting: "orange"
    // A notice's bar; text on it, on a badge or on a highlighted button.
    readonly property color snackbar: "#323232"
    readonly property color textOnColour: "white"
    // Grey tints that read on either theme: a card, its edge, an icon's tile, an option's edge.
    readonly property color cardFill: Qt.rgba(0.5, 0.5, 0.5, 0.08)
    readonly property color cardBorder: Qt.rgba(0.5, 0.5, 0.5, 0.2)
    readonly property color iconTile: Qt.rgba(0.5, 0.5, 0.5, 0.15)
    readonly property color optionBorder: Qt.rgba(0.5, 0.5, 0.5, 0.6)
    readonly property int cardRadius: 12
    readonly property int buttonRadius: 8
    readonly property int inputRadius: 8
    readonly property int themeAnimationMs: 200
}
