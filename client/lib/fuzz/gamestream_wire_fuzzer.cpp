// What the GameStream client reads from its peers outside the video path: the host's
// /serverinfo and /launch replies, the authorised endpoint the signaling server hands over,
// control datagrams (authenticated, then the display-mode, display-change and quality answers)
// and audio headers with their sequence tracking. Byte 0 picks the reader; the rest is its input.
// Each reader fails only by its result (nothing is thrown), and what it accepts keeps its rules.
#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "crypto/control_mac.h"
#include "crypto/gamestream_media.h"
#include "gamestream_wire.h"

namespace {

using app::GsVideoCodec;

constexpr GsVideoCodec kCodecs[] = {GsVideoCodec::h264, GsVideoCodec::h265, GsVideoCodec::av1};

void check(bool ok) {
  if (!ok) std::abort();
}

QString text(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(app::kMaxGameStreamBodyBytes)) size = app::kMaxGameStreamBodyBytes;
  return QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

void serverInfo(const std::uint8_t* data, std::size_t size) {
  const auto read = app::ServerInfo::fromXml(text(data, size));
  if (!read) return;
  const auto& info = *read;
  check(info.codecs.size() <= 3);
  check((info.unknownCodecFlags & crypto::gamestream::kKnownCodecBits) == 0);
  check(info.qualityControlVersion >= 1);
}

// Byte 0: the decodable set (bits 0..2) and the requested codec (bits 3..4); then the body.
void launch(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  std::vector<GsVideoCodec> decodable;
  for (int i = 0; i < 3; ++i)
    if (data[0] & (1 << i)) decodable.push_back(kCodecs[i]);
  const GsVideoCodec requested = kCodecs[(data[0] >> 3) % 3];
  const auto read = app::GameStreamLaunchResponse::fromXml(text(data + 1, size - 1), decodable, requested);
  if (!read) return;
  const auto& r = *read;
  check(r.codec == requested || std::find(decodable.begin(), decodable.end(), r.codec) != decodable.end());
  check(!r.legacy || r.codec == GsVideoCodec::h264);
  for (const auto& v : {r.width, r.height, r.fps}) check(!v || *v > 0);
  check(r.qualityProtocol >= 1);
  check(!r.gameSession || *r.gameSession > 0);
  const auto punch = app::gameStreamMediaPunch(r.gameSession);
  check(punch.size() == 1 || punch.size() == 5);
}

// Fields split at NUL bytes: viewer id, host id, token, pin, UDP address; the ports and the
// expiry from the bytes that follow the fifth NUL.
void endpoint(const std::uint8_t* data, std::size_t size) {
  QByteArray in(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QList<QByteArray> parts = in.split('\0');
  while (parts.size() < 6) parts.append(QByteArray());
  const QByteArray& tail = parts[5];
  auto number = [&](int i) { return tail.size() > i ? static_cast<std::uint8_t>(tail[i]) : 0; };
  const int port = (number(0) << 8 | number(1)) - 100;
  const std::int64_t now = 1'800'000'000'000;
  const std::int64_t expiry = now + (number(2) << 10) - 1000;
  std::optional<app::GameStreamUdpTarget> udp;
  if (number(3) & 1) udp = app::GameStreamUdpTarget{QString::fromUtf8(parts[4]), port, port + 1, port + 2};
  const auto checked =
      app::gsValidateEndpoint(QString::fromUtf8(parts[0]), QString::fromUtf8(parts[1]), QString::fromUtf8(parts[2]),
                              expiry, QString::fromUtf8(parts[3]), port, udp, number(3) & 2, now);
  if (!checked) {
    check(!checked.err().name.empty() && !checked.err().text.empty());
    return;
  }
  const auto& e = *checked;
  check(!e.viewerClientId.isEmpty() && e.viewerClientId.size() <= 128 && e.hostClientId.size() <= 128);
  check(e.launchToken.size() == 43 && e.certificateSha256.size() == 64);
  check(e.expiresAtMs > now && e.expiresAtMs - now <= 120000);
  check(e.hostNvhttpsPort >= 1 && e.hostNvhttpsPort <= 65535);
}

// The session's reading of an authenticated control message, type byte first.
void controlMessage(const QByteArray& m) {
  const auto* d = reinterpret_cast<const std::uint8_t*>(m.constData());
  switch (d[0]) {
    case app::gsDisplayModes: {
      const auto read = app::gsParseDisplayModes(m);
      if (!read) break;
      const auto& a = *read;
      check(a.modes.size() <= d[9]);
      for (const auto& mode : a.modes) check(mode.width > 0 && mode.height > 0);
      check(!a.current || (a.current->width > 0 && a.current->height > 0));
      break;
    }
    case app::gsDisplayChange: {
      const auto read = app::gsParseDisplayChange(m);
      check(read.ok() == (m.size() == 10 && d[5] <= 1));
      break;
    }
    case app::gsQualityCommit: {
      const auto read = app::GsQualityCommit::fromPacket(m);
      if (!read) break;
      const auto& c = *read;
      check(c.width >= 1 && c.width <= 7680 && c.height >= 1 && c.height <= 4320);
      break;
    }
    default: break;
  }
}

// The input as a datagram as it came, then sealed as the host seals it: only the sealed one
// verifies, and a flipped bit undoes that.
void control(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t session[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const std::uint8_t iv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  static const auto key =
      crypto::control_mac_key(std::span<const std::uint8_t, 16>(session), std::span<const std::uint8_t, 16>(iv));
  (void)crypto::verify_control_datagram(std::span(data, size), key, 1);
  if (size < 1) return;
  std::vector<std::uint8_t> datagram(data, data + size);
  const auto tag = crypto::control_tag(std::span(data, size), key);
  datagram.insert(datagram.end(), tag.begin(), tag.end());
  check(crypto::verify_control_datagram(datagram, key, 1));
  datagram[size / 2] ^= 0x40;
  check(!crypto::verify_control_datagram(datagram, key, 1));
  controlMessage(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
}

// Audio headers 8 bytes apart: each sequence is judged against the last accepted one.
void audio(const std::uint8_t* data, std::size_t size) {
  app::GsSequenceTracker tracker;
  std::optional<std::uint16_t> last;
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    const auto read = app::AudioPacketHeader::fromBytes(data + at, size - at);
    check(read.ok());
    const auto& h = *read;
    const auto seen = tracker.observe(h.sequence);
    const int delta = last ? (h.sequence - *last) & 0xFFFF : 1;
    check(seen.accepted == (delta >= 1 && delta < 32768));
    check(seen.lost == (seen.accepted && last ? delta - 1 : 0));
    if (seen.accepted) last = h.sequence;
  }
  check(!app::AudioPacketHeader::fromBytes(data + at, size - at).ok());  // fewer than 8 bytes are left
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t* in = data + 1;
  const std::size_t n = size - 1;
  // Anything thrown escapes and is a finding.
  switch (data[0] % 5) {
    case 0: serverInfo(in, n); break;
    case 1: launch(in, n); break;
    case 2: endpoint(in, n); break;
    case 3: control(in, n); break;
    case 4: audio(in, n); break;
  }
  return 0;
}
