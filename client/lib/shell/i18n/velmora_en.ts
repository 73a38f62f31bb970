<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>AuthService</name>
    <message>
        <source>서버에 연결할 수 없습니다: %1</source>
        <translation>Cannot connect to the server: %1</translation>
    </message>
    <message>
        <source>장치 인증에 실패했습니다 (%1)</source>
        <translation>Device authentication failed (%1)</translation>
    </message>
</context>
<context>
    <name>ErrorSnackBar</name>
    <message>
        <source>복사</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>오류 내용을 클립보드에 복사했어요</source>
        <translation>Error details copied to the clipboard</translation>
    </message>
</context>
<context>
    <name>RemoteScreen</name>
    <message>
        <source>오류 내용 복사</source>
        <translation>Copy error details</translation>
    </message>
    <message>
        <source>오류 내용을 클립보드에 복사했어요</source>
        <translation>Error details copied to the clipboard</translation>
    </message>
</context>
</TS>
