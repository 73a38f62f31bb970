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
    readonly property int cardRadius: 12
    readonly property int buttonRadius: 8
    readonly property int inputRadius: 8
    readonly property int themeAnimationMs: 200
}
