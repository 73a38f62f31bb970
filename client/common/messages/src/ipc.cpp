#include "messages/ipc.h"

#include "messages/json.h"
#include "messages/record.h"
#include "messages/variant.h"

namespace messages {

using RR = ReadRule;
using WR = WriteRule;

#define VELMORA_END VELMORA_RECORD_END
#define VELMORA_CMD(Type) VELMORA_RECORD(ipc::cmd, "Command", Type, true)
#define VELMORA_RESP(Type) VELMORA_RECORD(ipc::resp, "Response", Type, true)

VELMORA_CMD(StartCapture)
field("fps", &T::fps) VELMORA_END VELMORA_CMD(MouseMove) field("x", &T::x),
    field("y", &T::y) VELMORA_END VELMORA_CMD(MouseButton) field("button", &T::button),
    field("pressed", &T::pressed) VELMORA_END VELMORA_CMD(MouseWheel) field("delta_x", &T::delta_x),
    field("delta_y", &T::delta_y) VELMORA_END VELMORA_CMD(Key) field("scan_code", &T::scan_code),
    field("pressed", &T::pressed) VELMORA_END VELMORA_CMD(Text) field("text", &T::text) VELMORA_END
    VELMORA_CMD(StartWebRtc) field("signaling_url", &T::signaling_url),
    secret(field("access_token", &T::access_token, RR::Required, WR::NullAbsent)),
    field("device_name", &T::device_name) VELMORA_END VELMORA_CMD(StartAlwaysOn)
        field("signaling_url", &T::signaling_url),
    secret(field("access_token", &T::access_token, RR::Required, WR::NullAbsent)),
    secret(field("refresh_token", &T::refresh_token, RR::Required, WR::NullAbsent)),
    field("device_name", &T::device_name) VELMORA_END VELMORA_CMD(StartGameStream)
        field("server_name", &T::server_name, RR::Required, WR::NullAbsent) VELMORA_END VELMORA_CMD(SetWebRtcCodec)
            field("codec", &T::codec) VELMORA_END VELMORA_CMD(AuthorizeGameStreamClient)
                field("client_id", &T::client_id),
    field("host_id", &T::host_id, RR::Default, WR::NullAbsent) VELMORA_END VELMORA_CMD(RevokeGameStreamClient)
        field("client_id", &T::client_id) VELMORA_END VELMORA_CMD(GameStreamControlRequest)
            field("viewer_id", &T::viewer_id),
    field("path", &T::path),
    secret(field("query", &T::query)) VELMORA_END VELMORA_CMD(KickViewer) field("viewer_id", &T::viewer_id) VELMORA_END

    VELMORA_RESP(CaptureStarted) field("width", &T::width),
    field("height", &T::height) VELMORA_END VELMORA_RESP(Frame) field("width", &T::width), field("height", &T::height),
    field("stride", &T::stride), field("timestamp_us", &T::timestamp_us),
    field("data_len", &T::data_len) VELMORA_END VELMORA_RESP(Error) field("message", &T::message) VELMORA_END
    VELMORA_RESP(Status) field("capturing", &T::capturing),
    field("width", &T::width),
    field("height", &T::height) VELMORA_END VELMORA_RESP(AlwaysOnStarted)
        field("device_id", &T::device_id, RR::Required, WR::NullAbsent) VELMORA_END VELMORA_RESP(WebRtcStatus)
            field("connected", &T::connected),
    field("viewer_connected", &T::viewer_connected),
    secret(field("connection_code", &T::connection_code, RR::Required, WR::NullAbsent)),
    field("device_id", &T::device_id, RR::Required, WR::NullAbsent) VELMORA_END VELMORA_RESP(GameStreamStarted)
        field("local_ip", &T::local_ip, RR::Required, WR::NullAbsent),
    field("port", &T::port), field("certificate_sha256", &T::certificate_sha256), field("addresses", &T::addresses),
    field("udp_candidates", &T::udp_candidates) VELMORA_END VELMORA_RESP(GameStreamStatus)
        field("running", &T::running),
    field("local_ip", &T::local_ip, RR::Required, WR::NullAbsent), field("paired_clients", &T::paired_clients),
    field("active_session", &T::active_session, RR::Required, WR::NullAbsent),
    field("certificate_sha256", &T::certificate_sha256, RR::Required, WR::NullAbsent) VELMORA_END
    VELMORA_RESP(GameStreamClientAuthorized) field("client_id", &T::client_id),
    field("host_id", &T::host_id), secret(field("launch_token", &T::launch_token)),
    field("expires_at_ms", &T::expires_at_ms) VELMORA_END VELMORA_RESP(GameStreamControlResult)
        field("status_code", &T::status_code),
    field("body", &T::body) VELMORA_END VELMORA_RESP(Viewers) field("viewers", &T::viewers) VELMORA_END

    template <>
    struct Record<ipc::ViewerEntry> {
  using T = ipc::ViewerEntry;
  static constexpr std::string_view expecting = "struct ViewerEntry";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("connected", &T::connected),
                      field("connected_secs", &T::connected_secs));
};

#undef VELMORA_END
#undef VELMORA_CMD
#undef VELMORA_RESP

}  // namespace messages

namespace ipc {

using messages::Reader;

namespace {

using Commands = messages::VariantCodec<Command, kCommandNames>;
using Responses = messages::VariantCodec<Response, kResponseNames>;

// The externally tagged form: a unit variant as its bare name, others as {"Name":{...}}.
template <class Variants, class V>
std::string encode_tagged(const V& v, size_t reserve) {
  std::string out;
  out.reserve(reserve);
  messages::Writer w(out);
  Variants::visit(
      v,
      [&](std::string_view name, const auto& rec) {
        w.begin_object();
        w.key(name);
        messages::write_record(w, rec);
        w.end_object();
      },
      [&](std::string_view name) { w.string(name); });
  return out;
}

// The same form read back; a unit variant also as {"Name":null}.
template <class Variants, class V>
bool read_tagged(Reader& r, V& out) {
  int c = r.skip_ws();
  size_t idx = 0;
  if (c == '"') {
    if (!Variants::read_name(r, idx)) return false;
    // A variant with fields cannot be named alone; this refusal has no position.
    if (Variants::has_fields(idx)) return r.fail_unplaced("invalid type: unit variant, expected struct variant");
    return Variants::emplace(
        idx, out, [](auto&) { return true; }, [] { return true; });
  }
  if (c < 0) return r.fail_peek(messages::err::kEofValue);
  if (c != '{') return r.fail_peek(messages::err::kExpectedValue);
  return Variants::read_name_map(r, idx, [&] {
    return Variants::emplace(
        idx, out, [&](auto& v) { return messages::read_record(r, v); }, [&] { return r.read_unit("unit"); });
  });
}

template <class Variants, class V>
messages::Decoded<V> decode_tagged(std::string_view body) {
  Reader r(body);
  V out;
  if (!read_tagged<Variants>(r, out) || !r.end()) return r.take_error();
  return out;
}

}  // namespace

messages::Decoded<Command> decode_command(std::string_view body) { return decode_tagged<Commands, Command>(body); }

base::Result<size_t> match_command_variant(std::string_view name) { return Commands::match(name); }

std::string encode_command(const Command& c) { return encode_tagged<Commands>(c, 0); }

std::string encode_response(const Response& r) { return encode_tagged<Responses>(r, 64); }

messages::Decoded<Response> decode_response(std::string_view body) { return decode_tagged<Responses, Response>(body); }

namespace {

// The members of one reply object by the app's rules; the first mistyped member is kept.
class ReplyFields {
 public:
  explicit ReplyFields(const messages::Value& o) : o_(o) {}

  const messages::Value* member(std::string_view key) const {
    const messages::Value* v = o_.find(key);
    return v && !v->is_null() ? v : nullptr;
  }
  std::optional<int64_t> integer(std::string_view key) {
    const messages::Value* v = member(key);
    if (!v) return std::nullopt;
    if (v->is_u64()) return static_cast<int64_t>(v->as_u64());
    if (v->is_i64()) return v->as_i64();
    return mistyped(key, "an integer");
  }
  // Any number, cut to an integer.
  std::optional<int64_t> number(std::string_view key) {
    const messages::Value* v = member(key);
    if (v && v->is_f64()) return static_cast<int64_t>(v->as_f64());
    return integer(key);
  }
  std::optional<bool> flag(std::string_view key) {
    const messages::Value* v = member(key);
    if (!v) return std::nullopt;
    if (v->is_bool()) return v->as_bool();
    return mistyped(key, "a boolean");
  }
  std::optional<std::string> text(std::string_view key) {
    const messages::Value* v = member(key);
    if (!v) return std::nullopt;
    if (v->is_string()) return v->as_string();
    return mistyped(key, "a string");
  }
  std::optional<std::vector<std::string>> texts(std::string_view key) {
    const messages::Value* v = member(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) return mistyped(key, "a list");
    std::vector<std::string> out;
    for (const auto& item : v->as_array())
      if (item.is_string()) out.push_back(item.as_string());
    return out;
  }
  const std::optional<std::string>& error() const { return error_; }
  void adopt(const std::optional<std::string>& error) {
    if (!error_) error_ = error;
  }
  std::nullopt_t mistyped(std::string_view key, std::string_view what) {
    if (!error_) error_ = "invalid type for `" + std::string(key) + "`, expected " + std::string(what);
    return std::nullopt;
  }

 private:
  const messages::Value& o_;
  std::optional<std::string> error_;
};

ViewerReading read_viewer(const messages::Value& v) {
  ViewerReading out;
  if (!v.is_object()) return out;
  ReplyFields f(v);
  if (const auto* id = f.member("id"); id && id->is_string()) out.id = id->as_string();
  if (const auto* name = f.member("name"); name && name->is_string()) out.name = name->as_string();
  if (const auto* c = f.member("connected"); c && c->is_bool()) out.connected = c->as_bool();
  if (const auto* s = f.member("connected_secs"); s && s->is_number()) {
    if (s->is_u64())
      out.connected_secs = static_cast<int64_t>(s->as_u64());
    else if (s->is_i64())
      out.connected_secs = s->as_i64();
    else
      out.connected_secs = static_cast<int64_t>(s->as_f64());
  }
  return out;
}

using Kind = ReplyReading::Kind;

// The members of the reply named `name`, whose value is `o`.
void read_members(std::string_view name, ReplyReading& r, ReplyFields& f) {
  if (name == "CaptureStarted") {
    r.kind = Kind::capture_started;
    r.width = f.integer("width");
    r.height = f.integer("height");
  } else if (name == "Frame") {
    r.kind = Kind::frame;
    r.width = f.integer("width");
    r.height = f.integer("height");
    r.stride = f.integer("stride");
    (void)f.integer("timestamp_us");
    r.data_length = f.integer("data_len");
  } else if (name == "Status") {
    r.kind = Kind::status;
    (void)f.flag("capturing");
    r.width = f.integer("width");
    r.height = f.integer("height");
  } else if (name == "WebRtcStatus") {
    r.kind = Kind::webrtc_status;
    r.connected = f.flag("connected");
    r.viewer_connected = f.flag("viewer_connected");
    r.connection_code = f.text("connection_code");
    r.device_id = f.text("device_id");
  } else if (name == "AlwaysOnStarted") {
    r.kind = Kind::always_on_started;
    r.connected = true;
    r.device_id = f.text("device_id");
  } else if (name == "Error") {
    r.kind = Kind::error;
    r.message = f.text("message");
  } else if (name == "GameStreamStarted") {
    r.kind = Kind::gamestream_started;
    r.running = true;
    (void)f.text("local_ip");
    r.port = f.integer("port");
    r.certificate_sha256 = f.text("certificate_sha256");
    r.addresses = f.texts("addresses");
    if (const auto* c = f.member("udp_candidates")) {
      if (!c->is_object()) {
        f.mistyped("udp_candidates", "an object");
        return;
      }
      ReplyFields candidates(*c);
      r.video_candidates = candidates.texts("video");
      r.audio_candidates = candidates.texts("audio");
      r.control_candidates = candidates.texts("control");
      f.adopt(candidates.error());
    }
  } else if (name == "GameStreamStatus") {
    r.kind = Kind::gamestream_status;
    r.running = f.flag("running");
    (void)f.text("local_ip");
    (void)f.texts("paired_clients");
    (void)f.text("active_session");
    r.certificate_sha256 = f.text("certificate_sha256");
  } else if (name == "GameStreamClientAuthorized") {
    r.kind = Kind::gamestream_client_authorized;
    r.device_id = f.text("client_id");
    r.host_id = f.text("host_id");
    r.launch_token = f.text("launch_token");
    r.expires_at_ms = f.integer("expires_at_ms");
  } else if (name == "GameStreamControlResult") {
    r.kind = Kind::gamestream_control_result;
    r.status_code = f.number("status_code");
    r.body = f.text("body");
  } else if (name == "Viewers") {
    r.kind = Kind::viewers;
    std::vector<ViewerReading> viewers;
    if (const auto* list = f.member("viewers")) {
      if (!list->is_array()) {
        f.mistyped("viewers", "a list");
        return;
      }
      for (const auto& item : list->as_array()) viewers.push_back(read_viewer(item));
    }
    r.viewers = std::move(viewers);
  }
}

// The object replies in the order the app looks for them.
constexpr std::array<std::string_view, 11> kObjectReplies = {"CaptureStarted",
                                                             "Frame",
                                                             "Status",
                                                             "WebRtcStatus",
                                                             "AlwaysOnStarted",
                                                             "Error",
                                                             "GameStreamStarted",
                                                             "GameStreamStatus",
                                                             "GameStreamClientAuthorized",
                                                             "GameStreamControlResult",
                                                             "Viewers"};

}  // namespace

base::Result<ReplyReading> read_reply(std::string_view body) {
  auto parsed = messages::parse_json_value(body);
  if (!parsed.ok()) return base::Err(parsed.error().display());
  const messages::Value& v = *parsed;
  ReplyReading r;
  if (v.is_string()) {
    const std::string& name = v.as_string();
    if (name == "WebRtcStarted") {
      r.kind = Kind::webrtc_started;
      r.connected = true;
    } else if (name == "WebRtcStopped") {
      r.kind = Kind::webrtc_stopped;
      r.connected = false;
    } else if (name == "GameStreamStopped") {
      r.kind = Kind::gamestream_stopped;
      r.running = false;
    } else if (name == "CaptureStopped") {
      r.kind = Kind::capture_stopped;
    }
    return r;
  }
  if (!v.is_object()) return r;
  for (std::string_view name : kObjectReplies) {
    const messages::Value* o = v.find(name);
    if (!o) continue;
    ReplyFields f(*o);
    read_members(name, r, f);
    if (f.error()) return base::Err(*f.error());
    break;
  }
  return r;
}

}  // namespace ipc
