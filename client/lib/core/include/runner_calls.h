// What crosses between the app and the runner on the runner's method channels, one record per
// call with the one encoder its sender uses and the one decoder its receiver uses, so that a key
// is spelled in one place: the keyboard hook's "keyEvent" (runner to app) and the GameStream
// decoder's "submit" (app to runner). A decoder refuses a call that lacks a member it needs or
// has one of the wrong type, with the error its receiver answers.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "method_channel.h"

namespace app {

// A call's record read, or the refusal to answer it with.
template <class T>
struct CallRead {
  std::optional<T> value;
  MethodReply refusal;  // when there is no value

  static CallRead refused(QString code, QString message) {
    return {std::nullopt, MethodReply::error(std::move(code), std::move(message))};
  }
  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
};

// "keyEvent": one key going down (auto-repeat included) or up at the runner's keyboard hook.
struct KeyEventCall {
  int scanCode = 0;  // set-1 scan code, 0xE000 added for an extended key
  int vkCode = 0;    // Windows virtual-key code
  bool pressed = false;
  bool operator==(const KeyEventCall&) const = default;
};
inline constexpr const char* kKeyEventMethod = "keyEvent";
QVariantMap encodeKeyEvent(const KeyEventCall& call);
// All three members, each 32-bit integers and a bool; "bad-arguments" otherwise.
CallRead<KeyEventCall> decodeKeyEvent(const QVariant& argument);

// "submit": one compressed access unit for the runner's GameStream decoder.
struct GameStreamVideoFrameCall {
  QByteArray data;              // shared with the caller, never copied on the way
  QString codec;                // "h264", "h265" or "av1"
  std::int64_t frameIndex = 0;  // 0..4294967295
  std::int64_t timestamp = 0;
  bool keyFrame = false;
  int fps = 0;  // 1..240
  bool display = true;
  bool operator==(const GameStreamVideoFrameCall&) const = default;
};
inline constexpr const char* kSubmitVideoFrameMethod = "submit";
inline constexpr std::size_t kMaxVideoFrameBytes = 33554432;
QVariantMap encodeGameStreamVideoFrame(const GameStreamVideoFrameCall& call);
// Refused, in this order: not a map ("invalid_arguments"), a codec that is no wire name or that
// `decodable` refuses ("unsupported_codec"), data that is not 1..32 MiB of bytes
// ("invalid_access_unit"), a frame index, key-frame flag or frame rate missing or out of range
// ("invalid_frame_index"). The time stamp and the display flag are optional.
CallRead<GameStreamVideoFrameCall> decodeGameStreamVideoFrame(
    const QVariant& argument, const std::function<bool(const QString& codec)>& decodable = {});

}  // namespace app
