import QtQuick
import QtQuick.Controls
import QtTest
import Velmora.App

Item {
    id: root
    width: 720
    height: 480

    LoginScreen { id: login; anchors.fill: parent }
    ErrorSnackBar { id: bar }

    TestCase {
        name: "OneLanguage"
        when: windowShown

        function shot(name) { grabImage(root).save("/tmp/one_language_" + (korean ? "ko_" : "en_") + name + ".png") }

        // The sign-in error (the server refuses the connection) and the error bar's own texts.
        function test_theErrorBarAndTheSignInErrorSpeakOneLanguage() {
            verify(translated, "the locale's translation loads")
            mouseClick(findChild(login, "reconnectButton"))
            const error = findChild(login, "loginError")
            tryVerify(() => error.text !== "", 10000)
            verify(error.text.startsWith(korean ? "서버에 연결할 수 없습니다: " : "Cannot connect to the server: "),
                   error.text)
            bar.show(error.text)
            const copy = findChild(bar, "snackCopy")
            compare(copy.text, korean ? "복사" : "Copy")
            shot("error_bar")
            mouseClick(copy)
            compare(findChild(bar, "snackText").text,
                    korean ? "오류 내용을 클립보드에 복사했어요" : "Error details copied to the clipboard")
            shot("copied")
        }
    }
}
