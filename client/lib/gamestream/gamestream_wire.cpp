#include "gamestream_wire.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/byte_order.h"
#include "base/excerpt.h"
#include "crypto/control_mac.h"
#include "crypto/gamestream_input.h"
#include "crypto/gamestream_media.h"

namespace app {

namespace {

template <class T>
void putLe(QByteArray& out, T v) {
  std::uint8_t b[sizeof(T)];
  base::store_le(b, v);
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}
void putLe32(QByteArray& out, std::uint32_t v) { putLe(out, v); }
std::uint16_t le16(const std::uint8_t* p) { return base::load_le<std::uint16_t>(p); }
std::uint32_t le32(const std::uint8_t* p) { return base::load_le<std::uint32_t>(p); }
const std::uint8_t* bytes(const QByteArray& a) { return reinterpret_cast<const std::uint8_t*>(a.constData()); }

// A host's replies are read by pattern, as this protocol's clients read them, not as XML: no
// entity is decoded, an element with attributes is not the element, and the first occurrence
// counts. A reply an XML parser would refuse (text before the root, an undeclared entity) reads
// the same as a well-formed one, and each value's own rules below bound what a host can send.
// Values of <name>...</name> (no attributes, no "<" inside), in order.
QStringList elements(const QString& body, const QString& name) {
  QRegularExpression re("<" + QRegularExpression::escape(name) + ">([^<]*)</" + QRegularExpression::escape(name) + ">");
  QStringList out;
  auto it = re.globalMatch(body);
  while (it.hasNext()) out << it.next().captured(1);
  return out;
}
std::optional<QString> firstElement(const QString& body, const QString& name) {
  auto all = elements(body, name);
  if (all.isEmpty()) return std::nullopt;
  return all.first();
}
// An opening tag of that name, with or without attributes.
int openingTags(const QString& body, const QString& name) {
  QRegularExpression re("<" + QRegularExpression::escape(name) + "(?=[\\s>/])");
  int n = 0;
  auto it = re.globalMatch(body);
  while (it.hasNext()) {
    it.next();
    ++n;
  }
  return n;
}

std::optional<std::int64_t> parseWireInteger(const QString& text) {
  QString t = text.trimmed();
  bool ok = false;
  std::int64_t v = 0;
  if (t.startsWith("0x") || t.startsWith("0X"))
    v = t.mid(2).toLongLong(&ok, 16);
  else
    v = t.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return v;
}

std::optional<int> optionalPositiveInt(const QString& body, const QString& name) {
  auto v = firstElement(body, name);
  if (!v) return std::nullopt;
  bool ok = false;
  qlonglong n = v->trimmed().toLongLong(&ok);
  if (!ok || n <= 0 || n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(n);
}

const QRegularExpression& clientIdPattern() {
  static const QRegularExpression re("^[A-Za-z0-9._:-]{1,128}$");
  return re;
}

// What the other side sent arrived whole but cannot be read.
base::Err formatError(const std::string& text) { return base::Err(base::ErrorKind::invalid_data, text); }
base::Err formatError(const char* text) { return formatError(std::string(text)); }
base::Err formatError(const QString& text) { return formatError(text.toStdString()); }
GsRefusal refused(const char* name, const char* text) { return GsRefusal{name, text}; }

bool has(const std::vector<GsVideoCodec>& set, GsVideoCodec c) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

}  // namespace

QString gsCodecWireName(GsVideoCodec codec) {
  switch (codec) {
    case GsVideoCodec::h264: return "h264";
    case GsVideoCodec::h265: return "h265";
    case GsVideoCodec::av1: return "av1";
  }
  return "h264";
}

std::uint32_t gsCodecWireNumber(GsVideoCodec codec) {
  switch (codec) {
    case GsVideoCodec::h264: return crypto::gamestream::kCodecH264;
    case GsVideoCodec::h265: return crypto::gamestream::kCodecH265;
    case GsVideoCodec::av1: return crypto::gamestream::kCodecAv1;
  }
  return crypto::gamestream::kCodecH264;
}

QString gsCodecDisplayName(GsVideoCodec codec) {
  switch (codec) {
    case GsVideoCodec::h264: return "H.264";
    case GsVideoCodec::h265: return "HEVC";
    case GsVideoCodec::av1: return "AV1";
  }
  return "H.264";
}

std::optional<GsVideoCodec> gsCodecFromName(const QString& name) {
  const QString n = name.trimmed().toLower();
  if (n == "h264") return GsVideoCodec::h264;
  if (n == "h265") return GsVideoCodec::h265;
  if (n == "av1") return GsVideoCodec::av1;
  return std::nullopt;
}

base::Result<GsVideoCodec> gsParseCodecWireValue(const QString& text) {
  if (auto named = gsCodecFromName(text)) return *named;
  if (auto n = parseWireInteger(text.trimmed().toLower())) {
    for (auto c : {GsVideoCodec::h264, GsVideoCodec::h265, GsVideoCodec::av1})
      if (*n == gsCodecWireNumber(c)) return c;
  }
  return formatError("Unsupported GameStream codec: \"" + base::excerpt(text.toStdString()) + "\"");
}

base::Result<std::optional<GsVideoCodec>> gsParseCodecPreference(const QString& setting) {
  const QString s = setting.trimmed().toLower();
  if (s == "auto") return std::optional<GsVideoCodec>();
  if (auto c = gsCodecFromName(s)) return c;
  return base::Err("Invalid codec setting: \"" + setting.toStdString() + "\"");
}

base::Result<GsEndpoint, GsRefusal> gsValidateEndpoint(const QString& viewerClientId, const QString& hostClientId,
                                                       const QString& launchToken, std::int64_t expiresAtMs,
                                                       const QString& certificateSha256, int hostNvhttpsPort,
                                                       const std::optional<GameStreamUdpTarget>& udpTarget, bool relay,
                                                       std::int64_t nowMs) {
  GsEndpoint e;
  e.viewerClientId = viewerClientId.trimmed();
  if (!clientIdPattern().match(e.viewerClientId).hasMatch())
    return refused("viewerClientId", "must be a bounded signaling client identifier");
  e.hostClientId = hostClientId.trimmed();
  if (!clientIdPattern().match(e.hostClientId).hasMatch())
    return refused("hostClientId", "must be a bounded signaling host identifier");
  static const QRegularExpression token("^[A-Za-z0-9_-]{43}$");
  if (!token.match(launchToken).hasMatch()) return refused("launchToken", "must be a 256-bit base64url capability");
  e.launchToken = launchToken;
  if (expiresAtMs <= nowMs || expiresAtMs - nowMs > 120000)
    return refused("expiresAtMs", "launch capability is expired or outside the allowed lifetime");
  e.expiresAtMs = expiresAtMs;
  e.certificateSha256 = certificateSha256.trimmed().toLower();
  static const QRegularExpression pin("^[0-9a-f]{64}$");
  if (!pin.match(e.certificateSha256).hasMatch())
    return refused("certificateSha256", "must be a SHA-256 certificate fingerprint");
  if (hostNvhttpsPort < 1 || hostNvhttpsPort > 65535) return refused("hostNvhttpsPort", "must be a valid TCP port");
  e.hostNvhttpsPort = hostNvhttpsPort;
  if (udpTarget) {
    QHostAddress a;
    auto port = [](int p) { return p >= 1 && p <= 65535; };
    if (!a.setAddress(udpTarget->ipv4Address) || a.protocol() != QAbstractSocket::IPv4Protocol ||
        !port(udpTarget->videoPort) || !port(udpTarget->audioPort) || !port(udpTarget->controlPort))
      return refused("udpTarget", "must contain valid IPv4 video/audio/control endpoints");
  }
  e.udpTarget = udpTarget;
  e.relaySetupOverSignaling = relay;
  return e;
}

QString gsCertificateSha256Hex(QByteArrayView der) {
  return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex());
}

bool gsPinMatchesDer(const QString& pin, QByteArrayView der) {
  static const QRegularExpression re("^[0-9a-f]{64}$");
  if (!re.match(pin).hasMatch()) return false;
  const QByteArray mine = gsCertificateSha256Hex(der).toLatin1();
  const QByteArray theirs = pin.toLatin1();
  return mine == theirs;
}

base::Result<ServerInfo> ServerInfo::fromXml(const QString& body) {
  ServerInfo info;
  auto modes = elements(body, "ServerCodecModeSupport");
  if (modes.size() != 1) return formatError("Host response must contain one ServerCodecModeSupport element");
  const QString trimmed = modes.first().trimmed();
  auto value = parseWireInteger(trimmed);
  if (!value || *value < 0)
    return formatError("Invalid ServerCodecModeSupport: \"" + base::excerpt(trimmed.toStdString()) + "\"");
  const auto bits = static_cast<std::uint64_t>(*value);
  for (auto c : {GsVideoCodec::h264, GsVideoCodec::h265, GsVideoCodec::av1})
    if ((bits & gsCodecWireNumber(c)) == gsCodecWireNumber(c)) info.codecs.push_back(c);
  info.unknownCodecFlags = bits & ~static_cast<std::uint64_t>(crypto::gamestream::kKnownCodecBits);
  if (auto q = firstElement(body, "QualityControlVersion")) {
    bool ok = false;
    int v = q->trimmed().toInt(&ok);
    info.qualityControlVersion = ok && v >= 1 ? v : 1;
  }
  info.hostName = firstElement(body, "hostname").value_or(QString());
  info.paired = firstElement(body, "PairStatus").value_or(QString()) == "1";
  info.encoderName = firstElement(body, "EncoderName").value_or(QString()).trimmed();
  // A size the host could not launch at is no size: the caller keeps its own.
  auto side = [&](const char* name, int max) -> std::optional<int> {
    bool ok = false;
    const int v = firstElement(body, name).value_or(QString()).trimmed().toInt(&ok);
    return ok && v >= 1 && v <= max ? std::optional<int>(v) : std::nullopt;
  };
  const auto w = side("DesktopWidth", kGsMaxLaunchWidth), h = side("DesktopHeight", kGsMaxLaunchHeight);
  if (w && h) info.desktopSize = std::make_pair(*w, *h);
  return info;
}

base::Result<GsVideoCodec> selectGameStreamVideoCodec(const std::vector<GsVideoCodec>& decodable,
                                                      const std::vector<GsVideoCodec>& host,
                                                      std::optional<GsVideoCodec> preference) {
  if (decodable.empty())
    return base::Err("No GameStream video decoder is configured; falling back instead of advertising decode support");
  if (host.empty()) return base::Err(base::ErrorKind::unsupported, "Host advertised no recognized video codec");
  auto common = [&](GsVideoCodec c) { return has(decodable, c) && has(host, c); };
  if (preference && common(*preference)) return *preference;
  if (!preference) {
    for (auto c : {GsVideoCodec::h265, GsVideoCodec::av1, GsVideoCodec::h264})
      if (common(c)) return c;
  } else if (*preference != GsVideoCodec::h264 && common(GsVideoCodec::h264)) {
    return GsVideoCodec::h264;
  }
  return base::Err(base::ErrorKind::unsupported, "No common GameStream codec between host and configured decoder");
}

void GameStreamSessionKeys::zeroize() {
  crypto::cleanse(sessionKey);
  crypto::cleanse(audioKey);
  crypto::cleanse(iv);
}

base::Result<GameStreamLaunchResponse> GameStreamLaunchResponse::fromXml(const QString& body,
                                                                         const std::vector<GsVideoCodec>& decodable,
                                                                         GsVideoCodec requested) {
  GameStreamLaunchResponse r;
  // The key's fault, or none when it was read.
  auto key = [&](const QString& element, const QString& label,
                 std::array<std::uint8_t, 16>& out) -> std::optional<base::Err> {
    std::optional<QString> value;
    for (const auto& v : elements(body, element))
      if (!v.trimmed().isEmpty()) {
        value = v.trimmed();
        break;
      }
    if (!value) return formatError("Launch response has no " + label);
    QByteArray decoded = QByteArray::fromBase64(value->toLatin1());
    if (decoded.size() != 16) return formatError("Invalid " + label + " length: " + QString::number(decoded.size()));
    std::memcpy(out.data(), decoded.constData(), 16);
    crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(decoded.data()), 16));
    return std::nullopt;
  };
  if (auto fault = key("sessionkey", "session key", r.keys.sessionKey)) return *fault;
  if (auto fault = key("iv", "IV", r.keys.iv)) return *fault;
  // A host that sends no audio key seals its audio under the session key as well.
  if (openingTags(body, "audiokey") > 0 && elements(body, "audiokey").isEmpty())
    return formatError("Invalid audio key element");
  if (openingTags(body, "audiokey") == 0)
    r.keys.audioKey = r.keys.sessionKey;
  else if (auto fault = key("audiokey", "audio key", r.keys.audioKey))
    return *fault;

  if (openingTags(body, "codec") > 0) {
    auto codecs = elements(body, "codec");
    if (codecs.size() != 1 || openingTags(body, "codec") != 1) return formatError("Invalid codec element");
    auto codec = gsParseCodecWireValue(codecs.first());
    if (!codec) return codec.err();
    r.codec = *codec;
  } else {
    r.legacy = true;
    r.codec = GsVideoCodec::h264;
    if (requested != GsVideoCodec::h264)
      return formatError("Legacy launch response omitted codec for " + gsCodecWireName(requested));
  }
  if (r.codec != requested && !has(decodable, r.codec))
    return formatError("Host selected " + gsCodecWireName(r.codec) + ", but " + gsCodecWireName(requested) +
                       " was requested and " + gsCodecWireName(r.codec) + " is not decodable here");
  r.width = optionalPositiveInt(body, "width");
  r.height = optionalPositiveInt(body, "height");
  r.fps = optionalPositiveInt(body, "fps");
  r.qualityProtocol = optionalPositiveInt(body, "qualityprotocol").value_or(1);
  if (auto g = firstElement(body, "gamesession")) {
    bool ok = false;
    qlonglong n = g->trimmed().toLongLong(&ok);
    if (ok && n > 0) r.gameSession = n;
  }
  return r;
}

QByteArray gameStreamMediaPunch(std::optional<std::int64_t> gameSession) {
  QByteArray out(1, '\0');
  if (gameSession && *gameSession >= 1 && *gameSession <= 0xFFFFFFFFLL)
    putLe32(out, static_cast<std::uint32_t>(*gameSession));
  return out;
}

base::Result<AudioPacketHeader> AudioPacketHeader::fromBytes(const std::uint8_t* d, std::size_t size) {
  if (size < 8) return formatError("Invalid header size");
  return AudioPacketHeader{le16(d), le32(d + 2)};
}

GsSequenceObservation GsSequenceTracker::observe(std::uint16_t s) {
  if (!last_) {
    last_ = s;
    return {true, 0};
  }
  const int delta = (s - *last_) & 0xFFFF;
  if (delta == 0 || delta >= 32768) return {false, 0};
  last_ = s;
  return {true, delta - 1};
}

QByteArray gsControlMessage(std::uint8_t type, std::uint32_t sequence, const QByteArray& payload) {
  QByteArray m;
  m.reserve(5 + payload.size() + 16);
  m.append(static_cast<char>(type));
  putLe32(m, sequence);
  m.append(payload);
  return m;
}

namespace {
namespace gs = crypto::gamestream;
namespace gamepad_event = crypto::gamestream::gamepad_event;

std::int64_t intField(const QVariantMap& f, const char* key, std::int64_t fallback = 0) {
  auto it = f.find(key);
  if (it == f.end()) return fallback;
  const double d = it->toDouble();
  if (!std::isfinite(d)) return fallback;
  return static_cast<std::int64_t>(std::trunc(std::clamp(d, -9.0e18, 9.0e18)));
}
std::int64_t clampI(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::clamp(v, lo, hi); }
std::optional<std::uint8_t> gamepadEvent(const QVariantMap& f) {
  const QString e = f.value("eventType").toString();
  if (e == "connected") return gamepad_event::kConnected;
  if (e == "disconnected") return gamepad_event::kDisconnected;
  if (e == "button") return gamepad_event::kButton;
  if (e == "axis") return gamepad_event::kAxis;
  return std::nullopt;
}
}  // namespace

namespace {

// The caller's fields as a record: numbers truncated and clamped to their field, unknown
// gamepad events and empty texts none.
std::optional<gs::InputRecord> gsInputRecord(GsInputType type, const QVariantMap& f) {
  auto i16 = [&](const char* key, std::int64_t lo = -32768, std::int64_t hi = 32767) {
    return static_cast<std::int16_t>(clampI(intField(f, key), lo, hi));
  };
  auto u8 = [&](const char* key) { return static_cast<std::uint8_t>(intField(f, key) & 0xFF); };
  auto u8Clamped = [&](const char* key) { return static_cast<std::uint8_t>(clampI(intField(f, key), 0, 255)); };
  auto u16 = [&](const char* key) { return static_cast<std::uint16_t>(intField(f, key) & 0xFFFF); };
  auto u16Clamped = [&](const char* key) { return static_cast<std::uint16_t>(clampI(intField(f, key), 0, 65535)); };
  switch (type) {
    case GsInputType::mouseMove: return gs::input::MouseMove{i16("dx"), i16("dy")};
    case GsInputType::mouseScroll2D: return gs::input::Scroll2{i16("dx"), i16("dy")};
    case GsInputType::mouseButton: return gs::input::MouseButton{u8("button"), f.value("pressed").toBool()};
    case GsInputType::mouseScroll: return gs::input::Scroll{i16("scroll", -128, 127)};
    case GsInputType::keyDown:
    case GsInputType::keyUp: return gs::input::Key{type == GsInputType::keyDown, u16("keyCode"), u16("modifiers")};
    case GsInputType::mouseAbsolute: return gs::input::MouseAbsolute{u16Clamped("x"), u16Clamped("y")};
    case GsInputType::text: {
      gs::input::Text t{f.value("text").toString().toStdString()};
      if (gs::input_text(t.utf8).empty()) return std::nullopt;
      return t;
    }
    case GsInputType::lockKeys: return gs::input::LockKeys{u8("states"), u8("mask")};
    case GsInputType::gamepadState: {
      auto event = gamepadEvent(f);
      if (!event) return std::nullopt;
      const std::uint8_t pad = u8Clamped("gamepadId");
      switch (*event) {
        case gamepad_event::kConnected: return gs::input::GamepadConnect{pad};
        case gamepad_event::kDisconnected: return gs::input::GamepadDisconnect{pad};
        case gamepad_event::kButton:
          return gs::input::GamepadButton{pad, u8Clamped("button"), f.value("pressed").toBool()};
        default: {
          double v = f.value("value").toDouble();
          if (!std::isfinite(v)) v = 0;
          return gs::input::GamepadAxis{pad, u8Clamped("axis"), static_cast<float>(std::clamp(v, -1.0, 1.0))};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<QByteArray> gsInputPayload(GsInputType type, const QVariantMap& f) {
  auto record = gsInputRecord(type, f);
  if (!record) return std::nullopt;
  QByteArray p(static_cast<qsizetype>(gs::input_record_size(*record)), Qt::Uninitialized);
  gs::write_input_record(*record, reinterpret_cast<std::uint8_t*>(p.data()));
  return p;
}

bool gameStreamInputRequiresReliability(GsInputType type, const QVariantMap& f) {
  switch (type) {
    case GsInputType::mouseMove:
    case GsInputType::mouseAbsolute: return false;
    case GsInputType::gamepadState: return f.value("eventType").toString() != "axis";
    default: return true;
  }
}

std::optional<QString> gameStreamReliableInputTarget(GsInputType type, const QVariantMap& f) {
  switch (type) {
    case GsInputType::mouseButton: return "mouse:" + QString::number(intField(f, "button") & 0xFF);
    case GsInputType::keyDown:
    case GsInputType::keyUp:
      return "key:" + QString::number(static_cast<std::int16_t>(intField(f, "keyCode") & 0xFFFF));
    case GsInputType::gamepadState:
      if (f.value("eventType").toString() == "button")
        return "gamepad:" + QString::number(clampI(intField(f, "gamepadId"), 0, 255)) + ":" +
               QString::number(clampI(intField(f, "button"), 0, 255));
      return std::nullopt;
    default: return std::nullopt;
  }
}

base::Result<GsDisplayModesAnswer> gsParseDisplayModes(const QByteArray& m) {
  if (m.size() < 10) return formatError("Display mode response is truncated");
  const auto* d = bytes(m);
  const int n = d[9];
  if (m.size() != 10 + 6 * n) return formatError("Display mode response has invalid length");
  GsDisplayModesAnswer a;
  a.sequence = le32(d + 1);
  const int cw = le16(d + 5), ch = le16(d + 7);
  if (cw && ch) a.current = GsHostDisplayMode{cw, ch, 0};
  for (int i = 0; i < n; ++i) {
    const auto* e = d + 10 + 6 * i;
    GsHostDisplayMode mode{le16(e), le16(e + 2), le16(e + 4)};
    if (mode.width && mode.height) a.modes.push_back(mode);
  }
  return a;
}

base::Result<GsDisplayChangeAnswer> gsParseDisplayChange(const QByteArray& m) {
  const auto* d = bytes(m);
  if (m.size() != 10 || d[5] > 1) return formatError("Display change response is invalid");
  return GsDisplayChangeAnswer{le32(d + 1), d[5] == 1, le16(d + 6), le16(d + 8)};
}

base::Result<GsQualityCommit> GsQualityCommit::fromPacket(const QByteArray& m) {
  if (m.size() != 13) return formatError("Invalid quality commit response");
  const auto* d = bytes(m);
  GsQualityCommit c{le32(d + 1), le32(d + 5), le32(d + 9)};
  if (c.width < 1 || c.width > 7680 || c.height < 1 || c.height > 4320)
    return formatError("Invalid committed stream dimensions");
  return c;
}

std::optional<QString> GsGcmFailureWarnings::failed(std::int64_t nowMs) {
  static const QString kText = QStringLiteral("GCM decryption failed: authentication tag mismatch");
  ++unreported_;
  if (!lastWarnedMs_) {
    lastWarnedMs_ = nowMs;
    unreported_ = 0;
    return kText;
  }
  if (nowMs - *lastWarnedMs_ < 1000) return std::nullopt;
  lastWarnedMs_ = nowMs;
  const std::int64_t count = std::exchange(unreported_, 0);
  return kText + QStringLiteral(" (") + QString::number(count) + QStringLiteral(" datagrams since the last warning)");
}

}  // namespace app
