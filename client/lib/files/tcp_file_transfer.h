// The direct route for one file between the viewer and the host's file server on the same LAN:
// the server's port, addresses and one-time token come over the file channel; the file goes
// over a plain TCP connection (token, kind, path and size first). Every failure but a refusal
// is the caller's cue to fall back to the data channel. The host is a remote party: the viewer
// connects only to the address the session reached the host at, sends only a token of the
// host's own form, and stores no more than the listing and the disk allow.
// Why one file of this size: the upload and the download share the one connection's set-up,
// token checks and limits.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "async_task.h"
#include "base/result.h"

namespace file_channel {
struct Reply;
}

namespace app {

class Clock;
class SessionDataChannel;

struct TcpTransferInfo {
  QString token;
  int port = 0;
  QStringList addresses;
  // Where the session reaches the host (its selected ICE pair's remote address); none when the
  // session does not know, and then there is no direct route.
  std::optional<QString> hostAddress;
};

// What a host announced and the viewer refuses (the error's kind): the transfer ends with it,
// nothing falls back.
inline constexpr base::ErrorKind kHostRefusal = base::ErrorKind::limit_reached;

struct TcpDownloaded {
  std::int64_t bytes = 0;
  QString path;  // where it was stored (another name when the target was taken)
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
// The bytes of one file name on the viewer's disk.
inline constexpr int kMaxFileNameBytes = 255;
// An offer naming more addresses than this is refused.
inline constexpr int kMaxTcpAddresses = 4;
// Bytes a direct download holds for the disk before it stops reading the socket.
inline constexpr std::size_t kTcpWriteQueueBytes = 4 * 1024 * 1024;

// The tcp_transfer_info answer: the host's own "error", or a refusal of a token that is not 32
// lower-case hexadecimal digits, a port out of range or more than four addresses (as text).
std::variant<TcpTransferInfo, QString> parseTcpTransferInfo(const file_channel::Reply& answer);
// Why an announced download size is refused: above the size the listing showed, or above the
// free space of the folder of localPath; none when it fits.
std::optional<QString> announcedSizeRefusal(std::int64_t announced, std::optional<std::int64_t> listed,
                                            const QString& localPath);

// The tail of each channel's chain of info requests; the file service holds one, and the
// requests in flight share it.
using TcpInfoChains = std::map<const SessionDataChannel*, Future<void>>;

// Requests on one channel run one after another (through `chains`): each wraps the channel's
// text handler and puts back exactly the one it found.
Future<base::Result<TcpTransferInfo>> requestTcpTransferInfo(Clock& clock, std::shared_ptr<TcpInfoChains> chains,
                                                             std::shared_ptr<SessionDataChannel> channel);

Future<base::Status> tcpUpload(Clock& clock, QString filePath, TcpTransferInfo info, CancelTest cancelled, QString path,
                               TransferProgress onProgress, int kind);
// What a direct download reads, without the socket or the file: the host's 8-byte big-endian
// size (0: it cannot serve the file), then that many bytes of the file. A size the check
// refuses fails with kHostRefusal.
class DirectDownloadReader {
 public:
  using SizeCheck = std::function<std::optional<QString>(std::int64_t)>;
  explicit DirectDownloadReader(SizeCheck check) : check_(std::move(check)) {}
  // One packet as read; the file's bytes in it are left in `packet` (the size taken off).
  // True once reading is over: a data packet brought the count to the size or past it (the
  // packet that completed the size does not end the reading by itself).
  base::Result<bool> feed(QByteArray& packet);
  // At the end of the stream, or once feed said so: an error unless the count is the size.
  base::Status finish() const;
  std::optional<std::int64_t> size() const { return size_; }
  std::int64_t received() const { return received_; }

 private:
  SizeCheck check_;
  QByteArray head_;
  std::optional<std::int64_t> size_;
  std::int64_t received_ = 0;
};

// listedSize: the size the listing showed, when it did. Never replaces a file at localPath.
Future<base::Result<TcpDownloaded>> tcpDownload(Clock& clock, TcpTransferInfo info, CancelTest cancelled,
                                                QString localPath, std::optional<std::int64_t> listedSize,
                                                TransferProgress onProgress, QString remotePath);

// IP literals only: names, loopback and link-local addresses are dropped (a host must not point
// the viewer at the viewer's own services); IPv4 addresses must share a /24 with a local one
// when the viewer has any. The host's order is kept.
QStringList reachableLanCandidates(const QStringList& hostAddresses, const QStringList& localAddresses);
// Of those, the one equal to the address the session reached the host at (none or one): the
// host cannot send the viewer to another machine.
QStringList directCandidates(const TcpTransferInfo& info, const QStringList& localAddresses);
// The addresses of this machine's interfaces (getifaddrs); empty when listing fails.
QStringList localIpv4Addresses();
// "192.168.1" for 192.168.1.20; none for anything that is not an IPv4 literal.
std::optional<QString> ipv4Slash24Prefix(const QString& address);
QByteArray tcpUploadHeader(const QString& token, int kind, const QString& path, std::uint64_t size);

// A control character (C0, DEL, C1) or a line or paragraph separator: it may end a line of
// whatever a path reaches, so no path field the viewer sends holds one.
bool hasControlCharacter(QStringView text);
// Such a character, or one that changes how a name reads without being seen: the bidirectional
// marks, embeddings, overrides and isolates, the zero-width ones, the byte-order mark (every
// format character), and the letters drawn blank (the Hangul fillers, the blank Braille
// pattern, the Khmer inherent vowels).
bool hasDeceivingCharacter(QStringView text);
// The name with each of those shown as "<U+202E>", so that what the listing shows reads as
// what a download would save.
QString visibleName(const QString& name);
// Why the viewer sends no request with this path (or name) field, none when it may go.
std::optional<QString> pathFieldRefusal(const QString& path);

// "[a, b]"
QString bracketList(const QStringList& items);
// The partial file beside the target: target + ".velmora-part-" + microseconds since the epoch,
// with the target's name cut short (at a character) where the whole would pass the 255 bytes a
// name may have.
QString partialPathFor(const Clock& clock, const QString& target);
// The longest start of name that is at most `bytes` bytes of UTF-8, cut between whole characters.
QString utf8Prefix(QString name, qsizetype bytes);

}  // namespace app
