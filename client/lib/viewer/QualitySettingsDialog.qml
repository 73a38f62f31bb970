import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora.Core
import Velmora.Viewer

// "Quality Settings": the stream resolution, the active media path, the codec of the next
// connect, the host monitor's display mode, the bitrate and the frame rate. Apply saves and
// sends them; the text for the message bar comes back through applied().
Dialog {
    id: dialog
    objectName: "qualityDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(560, parent ? parent.width - 32 : 560)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : 640)
    modal: true
    title: "Quality Settings"

    property alias sessionId: qs.sessionId
    property alias resolutionLabel: qs.resolutionLabel
    property alias codecLabel: qs.codecLabel
    property alias transportLabel: qs.transportLabel
    property alias encoderLabel: qs.encoderLabel
    // A message for the bar: the settings applied, or the display change asked for.
    signal notice(string text)

    QualitySettingsDialogState { id: qs }

    onAboutToShow: qs.open()
    onClosed: qs.close()

    readonly property color selectedColor: Material.accent
    readonly property color currentColor: AppTheme.markLive

    component Tile: Rectangle {
        id: tile
        // Each tile is one of a Repeater's: the option it shows.
        required property var modelData
        property string text
        property string subtext: ""
        property bool selected: false
        property color selectedColor: dialog.selectedColor // qmllint disable unqualified
        signal chosen()
        implicitWidth: 116
        implicitHeight: subtext !== "" ? 52 : 40
        radius: 6
        color: selected ? Qt.rgba(selectedColor.r, selectedColor.g, selectedColor.b, 0.25) : "transparent"
        border.color: selected ? selectedColor : AppTheme.optionBorder
        border.width: selected ? 2 : 1
        opacity: enabled ? 1.0 : 0.4
        Column {
            anchors.centerIn: parent
            Label { anchors.horizontalCenter: parent.horizontalCenter; text: tile.text; font.bold: tile.selected }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                visible: tile.subtext !== ""
                text: tile.subtext
                font.pixelSize: 11
                opacity: 0.7
            }
        }
        MouseArea { anchors.fill: parent; enabled: tile.enabled; onClicked: tile.chosen() }
    }

    component Heading: Label {
        font.bold: true
        topPadding: 10
    }
    component Note: Label {
        font.pixelSize: 12
        opacity: 0.7
    }

    contentItem: Flickable { // qmllint disable deferred-property-id
        objectName: "qualityBody"
        implicitHeight: body.implicitHeight
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            width: parent.width
            spacing: 6

            Label { objectName: "qualityCurrent"; text: qs.currentText }

            Heading { text: "Resolution" }
            Note { objectName: "resolutionNextConnect"; visible: qs.resolutionOnNextConnect; text: "Applies on the next connect" }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: qs.presets
                    Tile {
                        objectName: "preset_" + modelData.label
                        text: modelData.label
                        subtext: modelData.description
                        enabled: modelData.enabled
                        selected: qs.selectedResolution === modelData.label // qmllint disable unqualified
                        onChosen: qs.selectedResolution = modelData.label // qmllint disable unqualified
                    }
                }
            }

            Heading { text: "Active media path" }
            GridLayout {
                columns: 2
                columnSpacing: 16
                Label { text: "Transport"; opacity: 0.7 }
                Label { objectName: "mediaTransport"; text: qs.mediaTransport; Layout.fillWidth: true; elide: Text.ElideRight }
                Label { text: "Encoding"; opacity: 0.7 }
                Label { objectName: "mediaEncoding"; text: qs.mediaEncoding; Layout.fillWidth: true; elide: Text.ElideRight }
                Label { text: "Decoding"; opacity: 0.7 }
                Label { objectName: "mediaDecoding"; text: qs.mediaDecoding; Layout.fillWidth: true; elide: Text.ElideRight }
            }

            Heading { text: "Video Codec" }
            Note { text: "Applies on the next connect" }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: [["Auto", "auto"], ["H.264", "h264"], ["H.265", "h265"], ["AV1", "av1"]]
                    Tile {
                        objectName: "codec_" + modelData[1]
                        text: modelData[0]
                        selected: qs.selectedCodec === modelData[1] // qmllint disable unqualified
                        onChosen: qs.selectedCodec = modelData[1] // qmllint disable unqualified
                    }
                }
            }

            Heading { text: "Host Display Resolution" }
            Note { text: "Changes the host monitor's actual resolution" }
            RowLayout {
                visible: qs.displayModes === null || qs.displayModes === undefined
                BusyIndicator { running: parent.visible; implicitWidth: 28; implicitHeight: 28 }
                Label { objectName: "modesLoading"; text: "Loading host display modes..." }
            }
            Label {
                objectName: "noModes"
                visible: !!qs.displayModes && qs.displayModes.length === 0
                text: "No display modes reported by host"
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                visible: !!qs.displayModes && qs.displayModes.length > 0
                Repeater {
                    model: qs.displayModes ? qs.displayModes : []
                    Tile {
                        objectName: "mode_" + modelData.width + "x" + modelData.height
                        text: modelData.label
                        subtext: modelData.refreshText
                        selected: modelData.current
                        selectedColor: dialog.currentColor // qmllint disable unqualified
                        onChosen: dialog.notice(qs.applyDisplayResolution(modelData.width, modelData.height)) // qmllint disable unqualified
                    }
                }
            }

            Heading { text: "Bitrate" }
            RowLayout {
                Layout.fillWidth: true
                Slider {
                    id: bitrate
                    objectName: "bitrateSlider"
                    Layout.fillWidth: true
                    from: 1000
                    to: 200000
                    stepSize: 1000
                    snapMode: Slider.SnapAlways
                    value: qs.bitrate
                    onMoved: qs.bitrate = value
                }
                Label { objectName: "bitrateText"; text: (qs.bitrate / 1000).toFixed(0) + " Mbps" }
            }

            Heading { text: "Frame Rate" }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: [30, 60, 120, 240]
                    Tile {
                        objectName: "fps_" + modelData
                        text: modelData + " FPS"
                        selected: qs.fps === modelData // qmllint disable unqualified
                        onChosen: qs.fps = modelData // qmllint disable unqualified
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "qualityCancel"
            text: "Cancel"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
            onClicked: dialog.close()
        }
        Button {
            objectName: "qualityApply"
            text: "Apply"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
            onClicked: {
                const text = qs.applySettings()
                dialog.close()
                dialog.notice(text)
            }
        }
    }
}
