import QtQuick

// The host screen's icons, drawn (the system fonts lack most of these symbols).
// name: power, hourglass, wifi, sync, check, error, person, copy, block, stop, close.
Canvas {
    id: icon
    property string name: "power"
    property color color: "black"
    property bool filled: true
    implicitWidth: 24
    implicitHeight: 24
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onFilledChanged: requestPaint()

    onPaint: {
        const c = getContext("2d")
        const s = Math.min(width, height)
        c.reset()
        c.save()
        c.translate((width - s) / 2, (height - s) / 2)
        c.scale(s / 24, s / 24)
        c.strokeStyle = icon.color
        c.fillStyle = icon.color
        c.lineWidth = 2
        c.lineCap = "round"
        c.lineJoin = "round"
        function circle(x, y, r) { c.beginPath(); c.arc(x, y, r, 0, 2 * Math.PI); }
        switch (icon.name) {
        case "power":
            c.beginPath(); c.arc(12, 13, 8, -Math.PI / 3, Math.PI * 4 / 3); c.stroke()
            c.beginPath(); c.moveTo(12, 3); c.lineTo(12, 12); c.stroke()
            break
        case "hourglass":
            c.beginPath(); c.moveTo(6, 3); c.lineTo(18, 3); c.lineTo(6, 21); c.lineTo(18, 21); c.closePath(); c.stroke()
            break
        case "wifi":
            circle(12, 12, 2); c.fill()
            c.beginPath(); c.arc(12, 12, 6, -Math.PI / 4, Math.PI / 4); c.stroke()
            c.beginPath(); c.arc(12, 12, 6, Math.PI * 3 / 4, Math.PI * 5 / 4); c.stroke()
            c.beginPath(); c.arc(12, 12, 10, -Math.PI / 4, Math.PI / 4); c.stroke()
            c.beginPath(); c.arc(12, 12, 10, Math.PI * 3 / 4, Math.PI * 5 / 4); c.stroke()
            break
        case "sync":
            c.beginPath(); c.arc(12, 12, 8, 0.3, Math.PI - 0.3); c.stroke()
            c.beginPath(); c.arc(12, 12, 8, Math.PI + 0.3, 2 * Math.PI - 0.3); c.stroke()
            c.beginPath(); c.moveTo(19, 6); c.lineTo(20, 10); c.lineTo(16, 10); c.stroke()
            c.beginPath(); c.moveTo(5, 18); c.lineTo(4, 14); c.lineTo(8, 14); c.stroke()
            break
        case "check":
            circle(12, 12, 9); c.stroke()
            c.beginPath(); c.moveTo(7.5, 12.5); c.lineTo(10.5, 15.5); c.lineTo(16.5, 9); c.stroke()
            break
        case "error":
            circle(12, 12, 9); c.stroke()
            c.beginPath(); c.moveTo(12, 7); c.lineTo(12, 13); c.stroke()
            circle(12, 16.5, 1.2); c.fill()
            break
        case "person":
            circle(12, 8, 4)
            if (icon.filled) c.fill(); else c.stroke()
            c.beginPath(); c.moveTo(4, 21); c.quadraticCurveTo(4, 14, 12, 14); c.quadraticCurveTo(20, 14, 20, 21); c.closePath()
            if (icon.filled) c.fill(); else c.stroke()
            break
        case "copy":
            c.strokeRect(8, 8, 12, 12)
            c.beginPath(); c.moveTo(4, 16); c.lineTo(4, 4); c.lineTo(16, 4); c.stroke()
            break
        case "block":
            circle(12, 12, 9); c.stroke()
            c.beginPath(); c.moveTo(5.6, 5.6); c.lineTo(18.4, 18.4); c.stroke()
            break
        case "stop":
            c.fillRect(6, 6, 12, 12)
            break
        case "close":
            c.beginPath(); c.moveTo(6, 6); c.lineTo(18, 18); c.moveTo(18, 6); c.lineTo(6, 18); c.stroke()
            break
        }
        c.restore()
    }
}
