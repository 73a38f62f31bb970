import QtQuick
import QtQuick.Controls
import QtTest
import Velmora.App

Item {
    id: root
    width: 480
    height: 800

    SettingsScreen {
        id: screen
        anchors.fill: parent
        settings: ({ alwaysOnEnabled: true, startInTrayOnLogin: false, clipboardSync: true,
                     keepScreenAwakeWhileConnected: false, preferredCodec: "auto" })
        onChangeSetting: (name, value) => changes.push([name, value])
        property var changes: []
    }

    TestCase {
        name: "Settings"
        when: windowShown

        function tile(text) {
            const walk = item => {
                if (item.text === text && item.hasOwnProperty("subtitle")) return item
                for (let i = 0; i < item.children.length; ++i) {
                    const c = item.children[i]
                    const found = walk(c)
                    if (found) return found
                }
                return null
            }
            return walk(screen)
        }

        // A tap on a switch's row or on the switch itself flips it and says which setting to
        // what; the streaming rows' subtitles follow.
        function test_1_switchesSayTheirSetting() {
            const cases = [
                ["Always Available", "alwaysOnEnabled", false, ""],
                ["Start in tray when you log in", "startInTrayOnLogin", true, ""],
                ["Share clipboard", "clipboardSync", false, "Off · clipboards stay separate"],
                ["Keep screen awake while connected", "keepScreenAwakeWhileConnected", true,
                 "On · force the display to stay awake during a session"],
            ]
            for (const [text, name, value, subtitle] of cases) {
                const row = tile(text)
                verify(row, text)
                screen.changes = []
                mouseClick(row, 40, row.height / 2)
                compare(screen.changes, [[name, value]], text)
                compare(row.on, value, text)
                if (subtitle !== "") compare(row.subtitle, subtitle, text)
            }
        }

        // A codec row picks its value and closes the sheet; the tile shows the stored choice.
        function test_2_codecSheetPicksAValue() {
            compare(findChild(screen, "codecTile").subtitle, "Auto (H.264) · applies on next connect")
            mouseClick(findChild(screen, "codecTile"))
            const sheet = findChild(screen, "codecSheet")
            tryCompare(sheet, "position", 1.0)
            screen.changes = []
            const walk = item => {
                if (item.text && item.text.startsWith("AV1\n")) return item
                for (let i = 0; i < item.children.length; ++i) {
                    const c = item.children[i]
                    const found = walk(c)
                    if (found) return found
                }
                return null
            }
            const av1 = walk(sheet.contentItem)
            verify(av1)
            mouseClick(av1)
            compare(screen.changes, [["preferredCodec", "av1"]])
            tryCompare(sheet, "visible", false)
            screen.settings = Object.assign({}, screen.settings, { preferredCodec: "av1" })
            compare(findChild(screen, "codecTile").subtitle, "AV1 · applies on next connect")
        }
    }
}
