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

namespace ipc::app_reply {

// The app's own members of the replies: a list of which only the texts count, any integer (a
// large unsigned one taken as its 64 bits), any number cut to an integer.
struct Texts {
  std::vector<std::string> items;
};
struct Wide {
  int64_t value = 0;
};
struct Cut {
  int64_t value = 0;
};

// The replies as the app reads them, members in the order it checks them (the first mistyped
// one fails the reply).
struct CaptureStarted {
  std::optional<Wide> width, height;
};
struct Frame {
  std::optional<Wide> width, height, stride, timestamp_us, data_len;
};
struct Status {
  std::optional<bool> capturing;
  std::optional<Wide> width, height;
};
struct WebRtcStatus {
  std::optional<bool> connected, viewer_connected;
  std::optional<std::string> connection_code, device_id;
};
struct AlwaysOnStarted {
  std::optional<std::string> device_id;
};
struct Error {
  std::optional<std::string> message;
};
struct GameStreamStarted {
  std::optional<std::string> local_ip;
  std::optional<Wide> port;
  std::optional<std::string> certificate_sha256;
  std::optional<Texts> addresses;
};
struct Candidates {
  std::optional<Texts> video, audio, control;
};
struct GameStreamStatus {
  std::optional<bool> running;
  std::optional<std::string> local_ip;
  std::optional<Texts> paired_clients;
  std::optional<std::string> active_session, certificate_sha256;
};
struct GameStreamClientAuthorized {
  std::optional<std::string> client_id, host_id, launch_token;
  std::optional<Wide> expires_at_ms;
};
struct GameStreamControlResult {
  std::optional<Cut> status_code;
  std::optional<std::string> body;
};
struct Viewer {
  std::string id, name;
  bool connected = false;
  Cut connected_secs;
};

}  // namespace ipc::app_reply

namespace messages {

template <>
struct Codec<ipc::app_reply::Texts> {
  static constexpr MemberKind kind = MemberKind::list;
  static bool read(const Value& v, ipc::app_reply::Texts& out, DecodeError&) {
    if (!v.is_array()) return false;
    for (const Value& item : v.as_array())
      if (item.is_string()) out.items.push_back(item.as_string());
    return true;
  }
};

template <>
struct Codec<ipc::app_reply::Wide> {
  static constexpr MemberKind kind = MemberKind::integer;
  static bool read(const Value& v, ipc::app_reply::Wide& out, DecodeError&) {
    if (v.is_u64()) {
      out.value = static_cast<int64_t>(v.as_u64());
    } else if (v.is_i64()) {
      out.value = v.as_i64();
    } else {
      return false;
    }
    return true;
  }
};

template <>
struct Codec<ipc::app_reply::Cut> {
  static constexpr MemberKind kind = MemberKind::integer;
  static bool read(const Value& v, ipc::app_reply::Cut& out, DecodeError& e) {
    if (v.is_f64()) {
      out.value = static_cast<int64_t>(v.as_f64());
      return true;
    }
    ipc::app_reply::Wide w;
    if (!Codec<ipc::app_reply::Wide>::read(v, w, e)) return false;
    out.value = w.value;
    return true;
  }
};

#define VELMORA_APP(Type) VELMORA_RECORD(ipc::app_reply, "Response", Type, false)
#define VELMORA_APP_END VELMORA_RECORD_END

VELMORA_APP(CaptureStarted)
field("width", &T::width), field("height", &T::height) VELMORA_APP_END VELMORA_APP(Frame) field("width", &T::width),
    field("height", &T::height), field("stride", &T::stride), field("timestamp_us", &T::timestamp_us),
    field("data_len", &T::data_len) VELMORA_APP_END VELMORA_APP(Status) field("capturing", &T::capturing),
    field("width", &T::width),
    field("height", &T::height) VELMORA_APP_END VELMORA_APP(WebRtcStatus) field("connected", &T::connected),
    field("viewer_connected", &T::viewer_connected), field("connection_code", &T::connection_code),
    field("device_id", &T::device_id) VELMORA_APP_END
    VELMORA_APP(AlwaysOnStarted) field("device_id", &T::device_id) VELMORA_APP_END VELMORA_APP(Error)
        field("message", &T::message) VELMORA_APP_END VELMORA_APP(GameStreamStarted) field("local_ip", &T::local_ip),
    field("port", &T::port), field("certificate_sha256", &T::certificate_sha256),
    field("addresses", &T::addresses) VELMORA_APP_END VELMORA_APP(Candidates) field("video", &T::video),
    field("audio", &T::audio),
    field("control", &T::control) VELMORA_APP_END VELMORA_APP(GameStreamStatus) field("running", &T::running),
    field("local_ip", &T::local_ip), field("paired_clients", &T::paired_clients),
    field("active_session", &T::active_session),
    field("certificate_sha256", &T::certificate_sha256) VELMORA_APP_END VELMORA_APP(GameStreamClientAuthorized)
        field("client_id", &T::client_id),
    field("host_id", &T::host_id), field("launch_token", &T::launch_token),
    field("expires_at_ms", &T::expires_at_ms) VELMORA_APP_END VELMORA_APP(GameStreamControlResult)
        field("status_code", &T::status_code),
    field("body", &T::body) VELMORA_APP_END VELMORA_APP(Viewer) field("id", &T::id), field("name", &T::name),
    field("connected", &T::connected), field("connected_secs", &T::connected_secs) VELMORA_APP_END

#undef VELMORA_APP
#undef VELMORA_APP_END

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

namespace {

using Kind = ReplyReading::Kind;
using messages::OnMistyped;

messages::DecodeError app_error(std::string text) { return messages::DecodeError{std::move(text), 0, 0}; }

std::string_view kind_words(messages::MemberKind kind) {
  switch (kind) {
    case messages::MemberKind::integer: return "an integer";
    case messages::MemberKind::boolean: return "a boolean";
    case messages::MemberKind::text: return "a string";
    case messages::MemberKind::list: return "a list";
    case messages::MemberKind::map: return "an object";
    default: return "a value";
  }
}

messages::DecodeError mistyped_error(std::string_view key, messages::MemberKind kind) {
  return app_error("invalid type for `" + std::string(key) + "`, expected " + std::string(kind_words(kind)));
}

// Reads `out` from the reply's members; the first mistyped member fails the reply.
template <class T>
std::optional<messages::DecodeError> read_app(const messages::Value& members, T& out) {
  if (auto m = messages::read_record_leniently(members, out, OnMistyped::Stop)) return mistyped_error(m->key, m->kind);
  return std::nullopt;
}

std::optional<std::vector<std::string>> texts(const std::optional<app_reply::Texts>& t) {
  if (!t) return std::nullopt;
  return t->items;
}
std::optional<int64_t> wide(const std::optional<app_reply::Wide>& w) {
  if (!w) return std::nullopt;
  return w->value;
}

// Who is connected, as the app shows it: each member of its kind or left at its default, never
// a failure.
ViewerReading read_viewer(const messages::Value& v) {
  app_reply::Viewer read;
  (void)messages::read_record_leniently(v, read, OnMistyped::Skip);
  return ViewerReading{read.id, read.name, read.connected, read.connected_secs.value};
}

// The members of the reply named `name`, by the app's rules.
std::optional<messages::DecodeError> read_members(std::string_view name, const messages::Value& o, ReplyReading& r) {
  namespace a = app_reply;
  if (name == "CaptureStarted") {
    r.kind = Kind::capture_started;
    a::CaptureStarted m;
    if (auto e = read_app(o, m)) return e;
    r.width = wide(m.width), r.height = wide(m.height);
  } else if (name == "Frame") {
    r.kind = Kind::frame;
    a::Frame m;
    if (auto e = read_app(o, m)) return e;
    r.width = wide(m.width), r.height = wide(m.height), r.stride = wide(m.stride), r.data_length = wide(m.data_len);
  } else if (name == "Status") {
    r.kind = Kind::status;
    a::Status m;
    if (auto e = read_app(o, m)) return e;
    r.width = wide(m.width), r.height = wide(m.height);
  } else if (name == "WebRtcStatus") {
    r.kind = Kind::webrtc_status;
    a::WebRtcStatus m;
    if (auto e = read_app(o, m)) return e;
    r.connected = m.connected, r.viewer_connected = m.viewer_connected;
    r.connection_code = m.connection_code, r.device_id = m.device_id;
  } else if (name == "AlwaysOnStarted") {
    r.kind = Kind::always_on_started;
    r.connected = true;
    a::AlwaysOnStarted m;
    if (auto e = read_app(o, m)) return e;
    r.device_id = m.device_id;
  } else if (name == "Error") {
    r.kind = Kind::error;
    a::Error m;
    if (auto e = read_app(o, m)) return e;
    r.message = m.message;
  } else if (name == "GameStreamStarted") {
    r.kind = Kind::gamestream_started;
    r.running = true;
    a::GameStreamStarted m;
    if (auto e = read_app(o, m)) return e;
    r.port = wide(m.port), r.certificate_sha256 = m.certificate_sha256, r.addresses = texts(m.addresses);
    if (const messages::Value* c = o.find("udp_candidates"); c && !c->is_null()) {
      if (!c->is_object()) return mistyped_error("udp_candidates", messages::MemberKind::map);
      a::Candidates candidates;
      if (auto e = read_app(*c, candidates)) return e;
      r.video_candidates = texts(candidates.video), r.audio_candidates = texts(candidates.audio);
      r.control_candidates = texts(candidates.control);
    }
  } else if (name == "GameStreamStatus") {
    r.kind = Kind::gamestream_status;
    a::GameStreamStatus m;
    if (auto e = read_app(o, m)) return e;
    r.running = m.running, r.certificate_sha256 = m.certificate_sha256;
  } else if (name == "GameStreamClientAuthorized") {
    r.kind = Kind::gamestream_client_authorized;
    a::GameStreamClientAuthorized m;
    if (auto e = read_app(o, m)) return e;
    r.device_id = m.client_id, r.host_id = m.host_id, r.launch_token = m.launch_token;
    r.expires_at_ms = wide(m.expires_at_ms);
  } else if (name == "GameStreamControlResult") {
    r.kind = Kind::gamestream_control_result;
    a::GameStreamControlResult m;
    if (auto e = read_app(o, m)) return e;
    if (m.status_code) r.status_code = m.status_code->value;
    r.body = m.body;
  } else if (name == "Viewers") {
    r.kind = Kind::viewers;
    std::vector<ViewerReading> viewers;
    if (const messages::Value* list = o.find("viewers"); list && !list->is_null()) {
      if (!list->is_array()) return mistyped_error("viewers", messages::MemberKind::list);
      for (const auto& item : list->as_array()) viewers.push_back(read_viewer(item));
    }
    r.viewers = std::move(viewers);
  }
  return std::nullopt;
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

messages::Decoded<ReplyReading> read_for_app(std::string_view body) {
  auto parsed = messages::parse_json_value(body);
  if (!parsed.ok()) return parsed.error();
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
    if (auto e = read_members(name, *o, r)) return *e;
    break;
  }
  return r;
}

}  // namespace

template <>
messages::Decoded<Response> decode_response<ReplyRules::Native>(std::string_view body) {
  return decode_tagged<Responses, Response>(body);
}

template <>
messages::Decoded<ReplyReading> decode_response<ReplyRules::App>(std::string_view body) {
  return read_for_app(body);
}

}  // namespace ipc
