#include "file_channel/protocol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "file_channel/path_rules.h"
#include "messages/writer.h"

namespace file_channel {
namespace {

constexpr std::array<std::pair<std::string_view, RequestKind>, 14> kKinds = {{
    {"upload_start", RequestKind::upload_start},
    {"upload_complete", RequestKind::upload_complete},
    {"desktop_upload_start", RequestKind::desktop_upload_start},
    {"desktop_upload_chunk", RequestKind::desktop_upload_chunk},
    {"desktop_upload_done", RequestKind::desktop_upload_done},
    {"list_directory", RequestKind::list_directory},
    {"download_request", RequestKind::download_request},
    {"download_disk_ack", RequestKind::download_disk_ack},
    {"cancel_transfer", RequestKind::cancel_transfer},
    {"file_peer_request", RequestKind::file_peer_request},
    {"tcp_transfer_info", RequestKind::tcp_transfer_info},
    {"create_directory", RequestKind::create_directory},
    {"delete", RequestKind::remove},
    {"rename", RequestKind::rename},
}};

std::optional<std::string> text(const messages::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  if (f && f->is_string()) return f->as_string();
  return std::nullopt;
}

std::optional<std::uint64_t> count(const messages::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  if (f && f->is_u64()) return f->as_u64();
  return std::nullopt;
}

messages::Value object(std::initializer_list<std::pair<std::string_view, messages::Value>> members) {
  auto v = messages::Value::object();
  for (const auto& [k, m] : members) v.set(std::string(k), m);
  return v;
}

messages::Value str(std::string_view s) { return messages::Value(std::string(s)); }

// A request as the viewer writes it: {"type":…, then the members in the order given}.
struct Ask {
  std::string out;
  messages::Writer w{out};
  explicit Ask(std::string_view type) {
    w.begin_object();
    w.key("type");
    w.string(type);
  }
  Ask& str(std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
    return *this;
  }
  Ask& num(std::string_view k, std::int64_t v) {
    w.key(k);
    w.i64(v);
    return *this;
  }
  std::string done() {
    w.end_object();
    return std::move(out);
  }
};

constexpr std::array<std::pair<std::string_view, ReplyKind>, 10> kReplies = {{
    {"file_peer_status", ReplyKind::file_peer_status},
    {"list_response", ReplyKind::list_response},
    {"desktop_upload_ready", ReplyKind::desktop_upload_ready},
    {"desktop_upload_complete", ReplyKind::desktop_upload_complete},
    {"desktop_upload_error", ReplyKind::desktop_upload_error},
    {"transfer_start", ReplyKind::transfer_start},
    {"transfer_complete", ReplyKind::transfer_complete},
    {"transfer_error", ReplyKind::transfer_error},
    {"error", ReplyKind::error},
    {"tcp_transfer_info", ReplyKind::tcp_transfer_info},
}};

std::string text_or_empty(const messages::Value& v, std::string_view key) { return text(v, key).value_or(""); }

// A whole number that fits in 64 signed bits, also when written as 3.0; else 0.
std::int64_t whole(const messages::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  if (!f) return 0;
  if (f->is_u64())
    return f->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(f->as_u64())
               : 0;
  if (f->is_i64()) return f->as_i64();
  if (f->is_f64()) {
    const double d = f->as_f64();
    // 2^63 itself does not fit.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d)
      return static_cast<std::int64_t>(d);
  }
  return 0;
}

// A text as it is, anything else in its compact JSON form.
std::string as_text(const messages::Value& v) { return v.is_string() ? v.as_string() : messages::to_json(v); }

ListedEntry listed_entry(const messages::Value& e) {
  ListedEntry out;
  if (!e.is_object()) return out;
  out.name = text_or_empty(e, "name");
  out.path = text_or_empty(e, "path");
  const auto* dir = e.find("is_directory");
  out.is_directory = dir && dir->is_bool() && dir->as_bool();
  out.size = whole(e, "size");
  out.modified_time = text(e, "modified_time");
  return out;
}

}  // namespace

Request read_request(const messages::Value& m) {
  Request r;
  if (!m.is_object()) return r;
  r.type = text(m, "type").value_or("");
  for (const auto& [name, kind] : kKinds)
    if (r.type == name) r.kind = kind;
  r.request_id = text(m, "request_id");
  r.transfer_id = text(m, "transfer_id");
  r.file_name = text(m, "file_name");
  r.remote_path = text(m, "remote_path");
  r.path = text(m, "path");
  r.old_path = text(m, "old_path");
  r.new_path = text(m, "new_path");
  r.file_size = count(m, "file_size");
  r.written_bytes = count(m, "written_bytes");
  r.disk_ack_window = disk_ack_window(m.find("disk_ack_window_bytes"));
  const auto* rec = m.find("recursive");
  r.recursive = rec && rec->is_bool() && rec->as_bool();
  return r;
}

std::optional<std::uint64_t> disk_ack_window(const messages::Value* field) {
  if (!field || !field->is_u64()) return std::nullopt;
  return std::clamp(field->as_u64(), kMinDiskAckWindow, kMaxDiskAckWindow);
}

std::optional<std::string> upload_name(std::string_view name, NameRule rule) {
  if (rule == NameRule::bare) return file_paths::bare_name(name);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

CheckedUpload check_upload_start(std::string_view transfer_id, std::string_view file_name,
                                 std::optional<std::string_view> folder, std::optional<std::uint64_t> size,
                                 NameRule rule) {
  CheckedUpload out;
  auto name = upload_name(file_name, rule);
  if (!name) {
    out.verdict = UploadCheck::bad_name;
    return out;
  }
  if (!file_paths::is_transfer_id(transfer_id) || !size || *size > kMaxTransferBytes ||
      (folder && !file_paths::is_absolute(*folder)))
    return out;
  out.verdict = UploadCheck::ok;
  out.name = std::move(*name);
  return out;
}

bool valid_download(std::string_view transfer_id, std::string_view path) {
  return file_paths::is_transfer_id(transfer_id) && file_paths::is_absolute(path);
}

Room room_for(std::size_t in_use, bool taken, std::size_t limit) {
  if (taken) return Room::duplicate;
  return in_use < limit ? Room::free : Room::full;
}

ChunkCheck take_chunk(UploadCount& c, std::optional<std::uint32_t> index, std::size_t len) {
  if (index && *index != c.next_index) return ChunkCheck::out_of_order;
  if (c.received > c.declared || len > c.declared - c.received) return ChunkCheck::too_large;
  c.received += len;
  ++c.next_index;
  return ChunkCheck::take;
}

messages::Value transfer_start(std::string_view id, std::uint64_t total_size) {
  return object({{"total_size", total_size}, {"transfer_id", str(id)}, {"type", "transfer_start"}});
}

messages::Value download_start(std::string_view id, std::uint64_t total_size, std::optional<std::uint64_t> window) {
  auto v = transfer_start(id, total_size);
  if (window) {
    v.set("flow_control",
          object({{"ack_message", "download_disk_ack"}, {"type", "disk_ack_window"}, {"window_bytes", *window}}));
  } else {
    v.set("flow_control", nullptr);
  }
  return v;
}

messages::Value transfer_complete(std::string_view id) {
  return object({{"transfer_id", str(id)}, {"type", "transfer_complete"}});
}

messages::Value transfer_error(std::string_view id, std::string_view error) {
  return object({{"error", str(error)}, {"transfer_id", str(id)}, {"type", "transfer_error"}});
}

messages::Value desktop_upload_ready(std::string_view id) {
  return object({{"request_id", str(id)}, {"type", "desktop_upload_ready"}});
}

messages::Value desktop_upload_complete(std::string_view id) {
  return object({{"request_id", str(id)}, {"type", "desktop_upload_complete"}});
}

messages::Value desktop_upload_error(std::string_view id, std::string_view error) {
  return object({{"error", str(error)}, {"request_id", str(id)}, {"type", "desktop_upload_error"}});
}

messages::Value request_error(std::string_view request_id, std::string_view error) {
  return object({{"error", str(error)}, {"request_id", str(request_id)}, {"type", "error"}});
}

messages::Value list_response(std::string_view request_id, const std::vector<streaming::FileListEntry>& entries) {
  auto v = object({{"request_id", str(request_id)}, {"type", "list_response"}});
  v.set("entries", streaming::FileListEntry::to_json_list(entries));
  return v;
}

messages::Value file_peer_status(std::string_view state) {
  return object({{"connection_id", "file"}, {"state", str(state)}, {"type", "file_peer_status"}});
}

messages::Value tcp_transfer_refused(std::string_view error) {
  return object({{"error", str(error)}, {"type", "tcp_transfer_info"}});
}

std::string list_directory(std::string_view request_id, std::string_view path) {
  return Ask("list_directory").str("request_id", request_id).str("path", path).done();
}

std::string upload_start(std::string_view transfer_id, std::string_view file_name, std::string_view remote_path,
                         std::int64_t file_size) {
  return Ask("upload_start")
      .str("transfer_id", transfer_id)
      .str("file_name", file_name)
      .str("remote_path", remote_path)
      .num("file_size", file_size)
      .done();
}

std::string upload_complete(std::string_view transfer_id) {
  return Ask("upload_complete").str("transfer_id", transfer_id).done();
}

std::string desktop_upload_start(std::string_view request_id, std::string_view file_name, std::int64_t file_size) {
  return Ask("desktop_upload_start")
      .str("request_id", request_id)
      .str("file_name", file_name)
      .num("file_size", file_size)
      .done();
}

std::string desktop_upload_done(std::string_view request_id, std::int64_t total_size) {
  return Ask("desktop_upload_done").str("request_id", request_id).num("total_size", total_size).done();
}

std::string download_request(std::string_view transfer_id, std::string_view remote_path, std::string_view local_path,
                             std::int64_t disk_ack_window_bytes) {
  return Ask("download_request")
      .str("transfer_id", transfer_id)
      .str("remote_path", remote_path)
      .str("local_path", local_path)
      .num("disk_ack_window_bytes", disk_ack_window_bytes)
      .done();
}

std::string download_disk_ack(std::string_view transfer_id, std::int64_t written_bytes) {
  return Ask("download_disk_ack").str("transfer_id", transfer_id).num("written_bytes", written_bytes).done();
}

std::string cancel_transfer(std::string_view transfer_id) {
  return Ask("cancel_transfer").str("transfer_id", transfer_id).done();
}

std::string tcp_transfer_info_request() { return Ask("tcp_transfer_info").done(); }

Reply read_reply(const messages::Value& m) {
  Reply r;
  if (!m.is_object()) return r;
  r.type = text_or_empty(m, "type");
  for (const auto& [name, kind] : kReplies)
    if (r.type == name) r.kind = kind;
  r.request_id = text_or_empty(m, "request_id");
  r.transfer_id = text_or_empty(m, "transfer_id");
  r.state = text_or_empty(m, "state");
  r.error = text(m, "error");
  r.total_size = whole(m, "total_size");
  if (const auto* entries = m.find("entries"); entries && entries->is_array())
    for (const auto& e : entries->as_array()) r.entries.push_back(listed_entry(e));
  if (const auto* error = m.find("error"); error && !error->is_null()) r.refusal = as_text(*error);
  r.token = text_or_empty(m, "token");
  r.port = whole(m, "port");
  if (const auto* addresses = m.find("addresses"); addresses && addresses->is_array())
    for (const auto& a : addresses->as_array()) r.addresses.push_back(as_text(a));
  return r;
}

}  // namespace file_channel
