import QtQuick
import QtQuick.Controls
import Velmora.Core

// One glyph of the icon font (text: Icons.*), in the label's colour.
Label {
    font.family: Icons.family
    font.pixelSize: 22
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
