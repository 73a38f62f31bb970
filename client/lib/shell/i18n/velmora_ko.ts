<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko" sourcelanguage="en">
<context>
    <name>AuthService</name>
    <message>
        <source>서버에 연결할 수 없습니다: %1</source>
        <translation>서버에 연결할 수 없습니다: %1</translation>
    </message>
    <message>
        <source>장치 인증에 실패했습니다 (%1)</source>
        <translation>장치 인증에 실패했습니다 (%1)</translation>
    </message>
</context>
<context>
    <name>ErrorSnackBar</name>
    <message>
        <source>복사</source>
        <translation>복사</translation>
    </message>
    <message>
        <source>오류 내용을 클립보드에 복사했어요</source>
        <translation>오류 내용을 클립보드에 복사했어요</translation>
    </message>
</context>
<context>
    <name>RemoteScreen</name>
    <message>
        <source>오류 내용 복사</source>
        <translation>오류 내용 복사</translation>
    </message>
    <message>
        <source>오류 내용을 클립보드에 복사했어요</source>
        <translation>오류 내용을 클립보드에 복사했어요</translation>
    </message>
</context>
</TS>
