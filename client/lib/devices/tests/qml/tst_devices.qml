import QtQuick
import QtQuick.Controls
import QtTest
import Velmora.Core
import Velmora.Devices

Item {
    id: root
    width: 520
    height: 640

    DevicesScreen {
        id: screen
        anchors.fill: parent
        alwaysOnDeviceId: world.selfId
    }

    TestCase {
        name: "Devices"
        when: windowShown

        function cards() {
            const list = findChild(screen, "deviceList")
            const out = {}
            for (let i = 0; i < list.count; ++i) {
                const card = list.itemAtIndex(i)
                out[card.name] = card
            }
            return out
        }

        function initTestCase() { compare(world.error, "") }

        // Each card hands its own device to the connect steps: the one with a PIN asks for it
        // under its name, the other connects with its id. This machine is not listed.
        function test_1_aTapConnectsTheDeviceOfItsCard() {
            tryVerify(() => Object.keys(cards()).length === 2, 10000)
            const shown = cards()
            compare(Object.keys(shown).sort(), ["lab-pc", "office-pc"])
            compare(findChild(shown["office-pc"], "pinBadge").visible, true)
            compare(findChild(shown["lab-pc"], "pinBadge").visible, false)

            mouseClick(shown["office-pc"])
            const dialog = findChild(screen, "pinDialog")
            tryCompare(dialog, "opened", true)
            compare(dialog.deviceName, "office-pc")
            compare(world.connects, [])
            dialog.close()
            tryCompare(dialog, "visible", false)

            mouseClick(shown["lab-pc"])
            tryCompare(world, "connects", [world.labId])
        }

        // A refresh that brings the same machines changes no card.
        function test_2_aRefreshKeepsTheCards() {
            const before = cards()
            findChild(screen, "refreshButton").clicked()
            tryCompare(findChild(screen, "refreshButton"), "enabled", false)
            tryCompare(findChild(screen, "refreshButton"), "enabled", true, 10000)
            const after = cards()
            compare(after["office-pc"], before["office-pc"])
            compare(after["lab-pc"], before["lab-pc"])
        }
    }
}
