import QtQuick

// A monitor with a link mark: the product's "connected screen" icon, drawn in one colour.
Item {
    id: icon
    property color color: "black"
    implicitWidth: 64
    implicitHeight: 64

    Rectangle {
        x: parent.width * 0.08; y: parent.height * 0.14
        width: parent.width * 0.84; height: parent.height * 0.56
        radius: parent.width * 0.06
        color: "transparent"
        border.color: icon.color
        border.width: Math.max(2, parent.width * 0.07)
    }
    Rectangle {
        x: parent.width * 0.42; y: parent.height * 0.70
        width: parent.width * 0.16; height: parent.height * 0.12
        color: icon.color
    }
    Rectangle {
        x: parent.width * 0.28; y: parent.height * 0.80
        width: parent.width * 0.44; height: Math.max(2, parent.height * 0.07)
        radius: height / 2
        color: icon.color
    }
    Rectangle {
        x: parent.width * 0.39; y: parent.height * 0.31
        width: parent.width * 0.22; height: width
        radius: width / 2
        color: icon.color
    }
}
