// The GameStream client's reading and writing of the wire: the endpoint's checks, the host's
// /serverinfo and /launch replies, the codec choice, the clear media headers and nonces, the
// punch datagram, control messages and input records. Pure functions; the session uses them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "reception/gamestream_media_header.h"
#include "gamestream_control.h"
#include "gamestream_session.h"

namespace app {

QString gsCodecWireName(GsVideoCodec codec);          // "h264", "h265", "av1"
std::uint32_t gsCodecWireNumber(GsVideoCodec codec);  // 1, 256, 512
QString gsCodecDisplayName(GsVideoCodec codec);       // log lines only
// A wire name or number (decimal, or hexadecimal with 0x).
base::Result<GsVideoCodec> gsParseCodecWireValue(const QString& text);
// "auto" gives none; an error for anything but auto, h264, h265, av1.
base::Result<std::optional<GsVideoCodec>> gsParseCodecPreference(const QString& setting);
std::optional<GsVideoCodec> gsCodecFromName(const QString& name);  // "h264"/"H264", ...

// The authorised endpoint, checked as the set-up needs it.
struct GsEndpoint {
  QString viewerClientId;
  QString hostClientId;
  QString launchToken;
  std::int64_t expiresAtMs = 0;
  QString certificateSha256;
  int hostNvhttpsPort = 47989;
  std::optional<GameStreamUdpTarget> udpTarget;
  bool relaySetupOverSignaling = false;
};
// The first value refused, by name; nowMs is Unix wall time.
base::Result<GsEndpoint, GsRefusal> gsValidateEndpoint(const QString& viewerClientId, const QString& hostClientId,
                                                       const QString& launchToken, std::int64_t expiresAtMs,
                                                       const QString& certificateSha256, int hostNvhttpsPort,
                                                       const std::optional<GameStreamUdpTarget>& udpTarget, bool relay,
                                                       std::int64_t nowMs);

// Lower-case hexadecimal SHA-256 of a certificate's DER bytes, and the pin check.
QString gsCertificateSha256Hex(QByteArrayView der);
bool gsPinMatchesDer(const QString& pin, QByteArrayView der);

// The largest stream a host launches.
inline constexpr int kGsMaxLaunchWidth = 7680;
inline constexpr int kGsMaxLaunchHeight = 4320;

struct ServerInfo {
  QString hostName;
  bool paired = false;
  std::vector<GsVideoCodec> codecs;
  std::uint64_t unknownCodecFlags = 0;
  QString encoderName;
  int qualityControlVersion = 1;
  // The host's own desktop size, when it names one a launch can ask for.
  std::optional<std::pair<int, int>> desktopSize;
  static base::Result<ServerInfo> fromXml(const QString& body);
};

base::Result<GsVideoCodec> selectGameStreamVideoCodec(const std::vector<GsVideoCodec>& decodable,
                                                      const std::vector<GsVideoCodec>& host,
                                                      std::optional<GsVideoCodec> preference);

struct GameStreamSessionKeys {
  std::array<std::uint8_t, 16> sessionKey{};
  std::array<std::uint8_t, 16> audioKey{};
  std::array<std::uint8_t, 16> iv{};
  void zeroize();
};

struct GameStreamLaunchResponse {
  GameStreamSessionKeys keys;
  GsVideoCodec codec = GsVideoCodec::h264;
  bool legacy = false;
  std::optional<int> width, height, fps;
  int qualityProtocol = 1;
  std::optional<std::int64_t> gameSession;
  // The reply's fault as the error.
  static base::Result<GameStreamLaunchResponse> fromXml(const QString& body, const std::vector<GsVideoCodec>& decodable,
                                                        GsVideoCodec requested);
};

// 1 byte 0, or 0 and the game session number LE32 when it is in 1..2^32-1.
QByteArray gameStreamMediaPunch(std::optional<std::int64_t> gameSession);

struct AudioPacketHeader {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  static base::Result<AudioPacketHeader> fromBytes(const std::uint8_t* data, std::size_t size);
};

struct GsSequenceObservation {
  bool accepted = false;
  int lost = 0;
};
class GsSequenceTracker {
 public:
  GsSequenceObservation observe(std::uint16_t sequence);
  void reset() { last_.reset(); }

 private:
  std::optional<std::uint16_t> last_;
};

// Control message types.
enum GsControlType : std::uint8_t {
  gsHello = 0,
  gsInput = 1,
  gsIdr = 2,
  gsQualityV1 = 3,
  gsHeartbeat = 4,
  gsTerminate = 5,
  gsDisplayModesRequest = 6,
  gsDisplayResolution = 7,
  gsQualityV2 = 8,
  gsAck = 16,
  gsDisplayModes = 17,
  gsDisplayChange = 18,
  gsQualityCommit = 19,
};

// The message: type, sequence LE32, payload.
QByteArray gsControlMessage(std::uint8_t type, std::uint32_t sequence, const QByteArray& payload = {});

// The input record after the sequence (subtype and fields), or none when the event cannot be
// sent (unknown gamepad event, empty text).
std::optional<QByteArray> gsInputPayload(GsInputType type, const QVariantMap& fields);
bool gameStreamInputRequiresReliability(GsInputType type, const QVariantMap& fields);
std::optional<QString> gameStreamReliableInputTarget(GsInputType type, const QVariantMap& fields);

struct GsDisplayModesAnswer {
  std::uint32_t sequence = 0;
  std::vector<GsHostDisplayMode> modes;
  std::optional<GsHostDisplayMode> current;
};
base::Result<GsDisplayModesAnswer> gsParseDisplayModes(const QByteArray& message);
struct GsDisplayChangeAnswer {
  std::uint32_t sequence = 0;
  bool ok = false;
  int width = 0, height = 0;
};
base::Result<GsDisplayChangeAnswer> gsParseDisplayChange(const QByteArray& message);
struct GsQualityCommit {
  std::uint32_t sequence = 0;
  std::uint32_t width = 0, height = 0;
  static base::Result<GsQualityCommit> fromPacket(const QByteArray& message);
};

// The warnings of media datagrams the software AES-GCM refuses: the first at once, then at most
// one a second carrying the count since the last, so that a flood of forged datagrams cannot
// flood the log.
class GsGcmFailureWarnings {
 public:
  // One more failure at `nowMs`: the warning to log now, if any.
  std::optional<QString> failed(std::int64_t nowMs);

 private:
  std::optional<std::int64_t> lastWarnedMs_;
  std::int64_t unreported_ = 0;
};

}  // namespace app
