#include "runner_calls.h"

#include <limits>

namespace app {

namespace {

// An integer of the channel's (32 or 64 bits, signed or not); a bool, a double or a text is none.
std::optional<std::int64_t> integer(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int: return v.toInt();
    case QMetaType::LongLong: return v.toLongLong();
    case QMetaType::UInt: return v.toUInt();
    case QMetaType::ULongLong:
      if (v.toULongLong() > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      return static_cast<std::int64_t>(v.toULongLong());
    default: return std::nullopt;
  }
}
std::optional<int> int32(const QVariant& v) {
  auto i = integer(v);
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<int>(*i);
}
std::optional<bool> boolean(const QVariant& v) {
  if (v.typeId() != QMetaType::Bool) return std::nullopt;
  return v.toBool();
}

}  // namespace

QVariantMap encodeKeyEvent(const KeyEventCall& call) {
  return {{QStringLiteral("scanCode"), call.scanCode},
          {QStringLiteral("vkCode"), call.vkCode},
          {QStringLiteral("pressed"), call.pressed}};
}

CallRead<KeyEventCall> decodeKeyEvent(const QVariant& argument) {
  using Read = CallRead<KeyEventCall>;
  const QString code = QStringLiteral("bad-arguments");
  if (argument.typeId() != QMetaType::QVariantMap) return Read::refused(code, "keyEvent needs a map");
  const QVariantMap m = argument.toMap();
  for (const char* key : {"scanCode", "vkCode", "pressed"})
    if (!m.contains(QLatin1String(key))) return Read::refused(code, QString("keyEvent needs its ") + key);
  auto scan = int32(m.value("scanCode"));
  auto vk = int32(m.value("vkCode"));
  auto pressed = boolean(m.value("pressed"));
  if (!scan) return Read::refused(code, "keyEvent's scanCode must be a 32-bit integer");
  if (!vk) return Read::refused(code, "keyEvent's vkCode must be a 32-bit integer");
  if (!pressed) return Read::refused(code, "keyEvent's pressed must be a bool");
  return {KeyEventCall{*scan, *vk, *pressed}, {}};
}

QVariantMap encodeGameStreamVideoFrame(const GameStreamVideoFrameCall& call) {
  return {{QStringLiteral("data"), call.data},
          {QStringLiteral("codec"), call.codec},
          {QStringLiteral("frameIndex"), QVariant::fromValue<qint64>(call.frameIndex)},
          {QStringLiteral("timestamp"), QVariant::fromValue<qint64>(call.timestamp)},
          {QStringLiteral("isKeyframe"), call.keyFrame},
          {QStringLiteral("fps"), call.fps},
          {QStringLiteral("display"), call.display}};
}

CallRead<GameStreamVideoFrameCall> decodeGameStreamVideoFrame(const QVariant& argument,
                                                              const std::function<bool(const QString&)>& decodable) {
  using Read = CallRead<GameStreamVideoFrameCall>;
  if (argument.typeId() != QMetaType::QVariantMap) return Read::refused("invalid_arguments", "submit requires a map");
  const QVariantMap m = argument.toMap();
  GameStreamVideoFrameCall call;
  const QVariant codec = m.value("codec");
  call.codec = codec.typeId() == QMetaType::QString ? codec.toString() : QString();
  const bool wireName = call.codec == "h264" || call.codec == "h265" || call.codec == "av1";
  if (!wireName || (decodable && !decodable(call.codec)))
    return Read::refused("unsupported_codec", "The negotiated codec has no native decoder");
  const QVariant data = m.value("data");
  if (data.typeId() != QMetaType::QByteArray || data.toByteArray().isEmpty() ||
      static_cast<std::size_t>(data.toByteArray().size()) > kMaxVideoFrameBytes)
    return Read::refused("invalid_access_unit", "The compressed access unit is invalid");
  call.data = data.toByteArray();  // shared, not copied
  auto index = integer(m.value("frameIndex"));
  auto key = boolean(m.value("isKeyframe"));
  auto fps = int32(m.value("fps"));
  if (!index || *index < 0 || *index > 4294967295LL || !key || !fps || *fps < 1 || *fps > 240)
    return Read::refused("invalid_frame_index", "Frame index is invalid");
  call.frameIndex = *index;
  call.keyFrame = *key;
  call.fps = *fps;
  call.timestamp = integer(m.value("timestamp")).value_or(0);
  call.display = boolean(m.value("display")).value_or(true);
  return {std::move(call), {}};
}

}  // namespace app
