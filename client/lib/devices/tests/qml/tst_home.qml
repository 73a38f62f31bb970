import QtQuick
import QtQuick.Controls
import QtTest
import Velmora.Core
import Velmora.Devices

Item {
    id: root
    width: 640
    height: 1000

    HomeScreen {
        id: screen
        anchors.fill: parent
        alwaysOnStatus: AlwaysOn.Online
    }

    TestCase {
        name: "Home"
        when: windowShown

        function child(name) { return findChild(screen, name) }
        function recents() {
            const out = []
            const walk = item => {
                for (let i = 0; i < item.children.length; ++i) {
                    const c = item.children[i]
                    if (c.objectName === "recentRow") out.push(c)
                    else walk(c)
                }
            }
            walk(screen.contentItem)
            return out
        }

        function initTestCase() { compare(world.error, "") }

        // The card's line, colour, icon and Retry for each status; a message stands in for the
        // connecting and error lines.
        function test_1_alwaysOnCard() {
            const cases = [
                [AlwaysOn.Disabled, "", "Offline mode", AppTheme.statusOffline, Icons.cloudOff, false],
                [AlwaysOn.Connecting, "", "Connecting...", AppTheme.statusPending, "", false],
                [AlwaysOn.Connecting, "Starting host service...", "Starting host service...", AppTheme.statusPending, "", false],
                [AlwaysOn.Online, "ignored", "Available for connections", AppTheme.statusOnline, Icons.cloudDone, false],
                [AlwaysOn.InSession, "", "In session", AppTheme.statusInSession, Icons.screenShare, false],
                [AlwaysOn.Error, "", "Connection error", AppTheme.statusError, Icons.cloudOff, true],
                [AlwaysOn.Error, "Host service not running", "Host service not running", AppTheme.statusError, Icons.cloudOff, true],
            ]
            for (const [status, message, line, colour, icon, retry] of cases) {
                screen.alwaysOnStatus = status
                screen.alwaysOnMessage = message
                const tag = status + " " + message
                compare(child("statusText").text, line, tag)
                compare(child("statusText").color, colour, tag)
                compare(child("statusIcon").text, icon, tag)
                compare(child("statusIcon").visible, status !== AlwaysOn.Connecting, tag)
                compare(child("retryButton").visible, retry, tag)
            }
            screen.alwaysOnStatus = AlwaysOn.Online
            screen.alwaysOnMessage = ""
        }

        // A new answer changes its row in place: a press on the row's Remove that the answer
        // comes between still removes it.
        function test_2_removePressedWhileAnAnswerComes() {
            tryVerify(() => recents().length === 2 && recents()[0].status === "Online"
                      && recents()[1].status === "Offline", 10000)
            const office = recents()[0]
            compare(office.accessId, world.officeAccessId)
            compare(findChild(office, "recentDot").color, AppTheme.statusOnline)
            compare(findChild(recents()[1], "recentDot").color, AppTheme.statusOffline)

            world.pauseClock()
            const remove = findChild(office, "removeRecent")
            mousePress(remove)
            world.officeLeaves()
            world.advanceClock(6000)
            tryCompare(office, "status", "Offline", 10000)
            compare(recents()[0], office)
            compare(findChild(office, "recentDot").color, AppTheme.statusOffline)
            mouseRelease(remove)
            world.resumeClock()
            tryCompare(recents(), "length", 1)
            compare(recents()[0].accessId, world.unknownAccessId)
        }
    }
}
