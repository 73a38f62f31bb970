// The direct route for one file between the viewer and the host's file server on the same LAN:
// the server's port, addresses and one-time token come over the file channel; the file goes
// over a plain TCP connection (token, kind, path and size first). Every failure is the
// caller's cue to fall back to the data channel.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "services/async_task.h"

namespace app {

class SessionDataChannel;

struct TcpTransferInfo {
  QString token;
  int port = 0;
  QStringList addresses;
};

using CancelTest = std::function<bool()>;
// (fraction 0..1, bytes per second)
using TransferProgress = std::function<void(double, double)>;

inline constexpr int kTcpKindDesktopUpload = 1;
inline constexpr int kTcpKindDownload = 2;
inline constexpr int kTcpKindPathUpload = 3;
inline constexpr std::int64_t kTcpInfoTimeoutMs = 8000;
inline constexpr std::int64_t kTcpConnectTimeoutMs = 1200;
inline constexpr std::int64_t kTcpStatusTimeoutMs = 120000;
// A direct download that receives nothing for this long gives up (and falls back).
inline constexpr std::int64_t kTcpDownloadStallMs = 120000;

// Requests on one channel run one after another: each wraps the channel's text handler and
// puts back exactly the one it found.
Future<TcpTransferInfo> requestTcpTransferInfo(std::shared_ptr<SessionDataChannel> channel);

Future<void> tcpUpload(QString filePath, TcpTransferInfo info, CancelTest cancelled, QString path,
                       TransferProgress onProgress, int kind);
// The received byte count.
Future<std::int64_t> tcpDownload(TcpTransferInfo info, CancelTest cancelled, QString localPath,
                                 TransferProgress onProgress, QString remotePath);

// IP literals only: names, loopback and link-local addresses are dropped (a host must not point
// the viewer at the viewer's own services); IPv4 addresses must share a /24 with a local one
// when the viewer has any. The host's order is kept.
QStringList reachableLanCandidates(const QStringList& hostAddresses, const QStringList& localAddresses);
// The addresses of this machine's interfaces (getifaddrs); empty when listing fails.
QStringList localIpv4Addresses();
// "192.168.1" for 192.168.1.20; none for anything that is not an IPv4 literal.
std::optional<QString> ipv4Slash24Prefix(const QString& address);
QByteArray tcpUploadHeader(const QString& token, int kind, const QString& path, std::uint64_t size);

// "[a, b]"
QString bracketList(const QStringList& items);
// The partial file beside the target: target + ".velmora-part-" + microseconds since the epoch.
QString partialPathFor(const QString& target);

}  // namespace app
