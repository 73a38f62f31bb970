#pragma once
// The file channel's protocol without its I/O, as both hosts speak it (the host service over
// Asio, the app's in-app host on the Qt loop): a text frame read to one request, the checks an
// upload, a chunk and a download pass before any file is touched, and the replies. Each host
// keeps its own flow and texts; where the two differ on a rule, a named rule says which. The
// viewer's half is at the end: the requests it writes and the replies as it reads them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/streaming.h"
#include "messages/value.h"

namespace file_channel {

inline constexpr std::uint64_t kMaxTransferBytes = std::uint64_t{1} << 44;
// Uploads at once, and downloads at once.
inline constexpr std::size_t kMaxTransfers = 4;
inline constexpr std::uint64_t kMinDiskAckWindow = 1u << 20;
inline constexpr std::uint64_t kMaxDiskAckWindow = 64u << 20;

// ---- Requests ----

enum class RequestKind {
  unknown,
  upload_start,
  upload_complete,
  desktop_upload_start,
  desktop_upload_chunk,
  desktop_upload_done,
  list_directory,
  download_request,
  download_disk_ack,
  cancel_transfer,
  file_peer_request,
  tcp_transfer_info,
  create_directory,
  remove,  // "delete"
  rename,
};

// One text frame's request. A member that is absent or of another JSON type is none.
struct Request {
  RequestKind kind = RequestKind::unknown;
  std::string type;  // as sent; "" when absent
  std::optional<std::string> request_id, transfer_id, file_name, remote_path, path, old_path, new_path;
  std::optional<std::uint64_t> file_size;        // a non-negative integer
  std::optional<std::uint64_t> written_bytes;    // a non-negative integer
  std::optional<std::uint64_t> disk_ack_window;  // see disk_ack_window
  bool recursive = false;                        // true only when sent as true
};
Request read_request(const messages::Value& message);

// disk_ack_window_bytes to a window: none unless a non-negative integer, then 1 MiB to 64 MiB.
std::optional<std::uint64_t> disk_ack_window(const messages::Value* field);

// ---- Checks ----

// How a host takes the name of an uploaded file.
enum class NameRule {
  bare,           // file_paths::bare_name: one component of 1 to 255 bytes, separators at its end dropped
  no_separators,  // not empty, not "." or "..", and no "/", "\" or NUL
};
std::optional<std::string> upload_name(std::string_view name, NameRule rule);

enum class UploadCheck { ok, bad_name, bad_request };
struct CheckedUpload {
  UploadCheck verdict = UploadCheck::bad_request;
  std::string name;  // the name to store under, when ok
};
// An upload's start: the name by `rule` first, then a transfer id, a size (none: not sent) within
// kMaxTransferBytes and, for an upload into a folder (none: onto the Desktop), an absolute folder.
CheckedUpload check_upload_start(std::string_view transfer_id, std::string_view file_name,
                                 std::optional<std::string_view> folder, std::optional<std::uint64_t> size,
                                 NameRule rule);

// A download names a transfer id and an absolute path.
bool valid_download(std::string_view transfer_id, std::string_view path);

enum class Room { free, duplicate, full };
// Whether one more transfer fits beside `in_use` others, `taken` telling that its id is among them.
Room room_for(std::size_t in_use, bool taken, std::size_t limit = kMaxTransfers);

// An upload's bytes so far against the size it declared.
struct UploadCount {
  std::uint64_t declared = 0;
  std::uint64_t received = 0;
  std::uint32_t next_index = 0;
  bool complete() const { return received == declared; }
};
enum class ChunkCheck { take, too_large, out_of_order };
// A chunk of `len` bytes, in order when `index` is given (the host service does not number them);
// counted when taken. Nothing beyond the declared size, and so nothing beyond kMaxTransferBytes,
// is taken.
ChunkCheck take_chunk(UploadCount& count, std::optional<std::uint32_t> index, std::size_t len);

// ---- Replies (members in byte order) ----

messages::Value transfer_start(std::string_view transfer_id, std::uint64_t total_size);
// A download's start, with its flow control: the disk-ACK window, or null without one.
messages::Value download_start(std::string_view transfer_id, std::uint64_t total_size,
                               std::optional<std::uint64_t> window);
messages::Value transfer_complete(std::string_view transfer_id);
messages::Value transfer_error(std::string_view transfer_id, std::string_view error);
messages::Value desktop_upload_ready(std::string_view request_id);
messages::Value desktop_upload_complete(std::string_view request_id);
messages::Value desktop_upload_error(std::string_view request_id, std::string_view error);
messages::Value request_error(std::string_view request_id, std::string_view error);
messages::Value list_response(std::string_view request_id, const std::vector<streaming::FileListEntry>& entries);
messages::Value file_peer_status(std::string_view state);
messages::Value tcp_transfer_refused(std::string_view error);

// ---- The viewer's half ----

// Its requests as text, "type" first and then the members in the order it has always sent them.
std::string list_directory(std::string_view request_id, std::string_view path);
std::string upload_start(std::string_view transfer_id, std::string_view file_name, std::string_view remote_path,
                         std::int64_t file_size);
std::string upload_complete(std::string_view transfer_id);
std::string desktop_upload_start(std::string_view request_id, std::string_view file_name, std::int64_t file_size);
std::string desktop_upload_done(std::string_view request_id, std::int64_t total_size);
std::string download_request(std::string_view transfer_id, std::string_view remote_path, std::string_view local_path,
                             std::int64_t disk_ack_window_bytes);
std::string download_disk_ack(std::string_view transfer_id, std::int64_t written_bytes);
std::string cancel_transfer(std::string_view transfer_id);
std::string tcp_transfer_info_request();

enum class ReplyKind {
  unknown,
  file_peer_status,
  list_response,
  desktop_upload_ready,
  desktop_upload_complete,
  desktop_upload_error,
  transfer_start,
  transfer_complete,
  transfer_error,
  error,
  tcp_transfer_info,
};

// The viewer reads leniently, as it always has: a text member that is absent or not text is "",
// a count that is not a whole number is 0, a flag is set only by true.
struct ListedEntry {
  std::string name, path;
  bool is_directory = false;
  std::int64_t size = 0;
  std::optional<std::string> modified_time;  // when text
};
struct Reply {
  ReplyKind kind = ReplyKind::unknown;
  std::string type, request_id, transfer_id, state;
  std::optional<std::string> error;  // when text
  std::int64_t total_size = 0;
  // A member of `entries` that is not an object reads as an entry of defaults.
  std::vector<ListedEntry> entries;
  // A direct-transfer offer's: its "error" when present and not null (anything but a text in its
  // compact JSON form), and the members of the offer itself, each address as its error is.
  std::optional<std::string> refusal;
  std::string token;
  std::int64_t port = 0;
  std::vector<std::string> addresses;
};
Reply read_reply(const messages::Value& message);

}  // namespace file_channel
