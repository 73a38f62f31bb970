#include "messages/ipc.h"

#include "messages/record.h"

namespace messages {

using RR = ReadRule;
using WR = WriteRule;

#define VELMORA_RECORD(Ns, Family, Type, ArrayForm)                                          \
  template <>                                                                                \
  struct Record<ipc::Ns::Type> {                                                             \
    using T = ipc::Ns::Type;                                                                 \
    static constexpr std::string_view expecting = "struct variant " Family "::" #Type;      \
    static constexpr bool array_form = ArrayForm;                                            \
    static constexpr auto fields = std::make_tuple(
#define VELMORA_END \
  );                \
  }                 \
  ;
#define VELMORA_CMD(Type) VELMORA_RECORD(cmd, "Command", Type, true)
#define VELMORA_RESP(Type) VELMORA_RECORD(resp, "Response", Type, false)

VELMORA_CMD(StartCapture) field("fps", &T::fps) VELMORA_END
VELMORA_CMD(MouseMove) field("x", &T::x), field("y", &T::y) VELMORA_END
VELMORA_CMD(MouseButton) field("button", &T::button), field("pressed", &T::pressed) VELMORA_END
VELMORA_CMD(MouseWheel) field("delta_x", &T::delta_x), field("delta_y", &T::delta_y) VELMORA_END
VELMORA_CMD(Key) field("scan_code", &T::scan_code), field("pressed", &T::pressed) VELMORA_END
VELMORA_CMD(Text) field("text", &T::text) VELMORA_END
VELMORA_CMD(StartWebRtc)
  field("signaling_url", &T::signaling_url), secret(field("access_token", &T::access_token, RR::Required, WR::NullAbsent)),
  field("device_name", &T::device_name)
VELMORA_END
VELMORA_CMD(StartAlwaysOn)
  field("signaling_url", &T::signaling_url), secret(field("access_token", &T::access_token, RR::Required, WR::NullAbsent)),
  secret(field("refresh_token", &T::refresh_token, RR::Required, WR::NullAbsent)), field("device_name", &T::device_name)
VELMORA_END
VELMORA_CMD(StartGameStream) field("server_name", &T::server_name, RR::Required, WR::NullAbsent) VELMORA_END
VELMORA_CMD(SetWebRtcCodec) field("codec", &T::codec) VELMORA_END
VELMORA_CMD(AuthorizeGameStreamClient)
  field("client_id", &T::client_id), field("host_id", &T::host_id, RR::Default, WR::NullAbsent)
VELMORA_END
VELMORA_CMD(RevokeGameStreamClient) field("client_id", &T::client_id) VELMORA_END
VELMORA_CMD(GameStreamControlRequest)
  field("viewer_id", &T::viewer_id), field("path", &T::path), secret(field("query", &T::query))
VELMORA_END
VELMORA_CMD(KickViewer) field("viewer_id", &T::viewer_id) VELMORA_END

VELMORA_RESP(CaptureStarted) field("width", &T::width), field("height", &T::height) VELMORA_END
VELMORA_RESP(Frame)
  field("width", &T::width), field("height", &T::height), field("stride", &T::stride),
  field("timestamp_us", &T::timestamp_us), field("data_len", &T::data_len)
VELMORA_END
VELMORA_RESP(Error) field("message", &T::message) VELMORA_END
VELMORA_RESP(Status) field("capturing", &T::capturing), field("width", &T::width), field("height", &T::height) VELMORA_END
VELMORA_RESP(AlwaysOnStarted) field("device_id", &T::device_id, RR::Required, WR::NullAbsent) VELMORA_END
VELMORA_RESP(WebRtcStatus)
  field("connected", &T::connected), field("viewer_connected", &T::viewer_connected),
  secret(field("connection_code", &T::connection_code, RR::Required, WR::NullAbsent)),
  field("device_id", &T::device_id, RR::Required, WR::NullAbsent)
VELMORA_END
VELMORA_RESP(GameStreamStarted)
  field("local_ip", &T::local_ip, RR::Required, WR::NullAbsent), field("port", &T::port),
  field("certificate_sha256", &T::certificate_sha256), field("addresses", &T::addresses),
  field("udp_candidates", &T::udp_candidates)
VELMORA_END
VELMORA_RESP(GameStreamStatus)
  field("running", &T::running), field("local_ip", &T::local_ip, RR::Required, WR::NullAbsent),
  field("paired_clients", &T::paired_clients),
  field("active_session", &T::active_session, RR::Required, WR::NullAbsent),
  field("certificate_sha256", &T::certificate_sha256, RR::Required, WR::NullAbsent)
VELMORA_END
VELMORA_RESP(GameStreamClientAuthorized)
  field("client_id", &T::client_id), field("host_id", &T::host_id), secret(field("launch_token", &T::launch_token)),
  field("expires_at_ms", &T::expires_at_ms)
VELMORA_END
VELMORA_RESP(GameStreamControlResult) field("status_code", &T::status_code), field("body", &T::body) VELMORA_END
VELMORA_RESP(Viewers) field("viewers", &T::viewers) VELMORA_END

template <>
struct Record<ipc::ViewerEntry> {
  using T = ipc::ViewerEntry;
  static constexpr std::string_view expecting = "struct ViewerEntry";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("name", &T::name),
                                                 field("connected", &T::connected),
                                                 field("connected_secs", &T::connected_secs));
};

#undef VELMORA_RECORD
#undef VELMORA_END
#undef VELMORA_CMD
#undef VELMORA_RESP

}  // namespace messages

namespace ipc {

using messages::Reader;

namespace {

std::string unknown_command(std::string_view name) { return messages::unknown_variant_text(name, kCommandNames); }

int find_command(std::string_view name) {
  for (size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

template <class V, size_t I>
constexpr bool has_fields() {
  return messages::IsRecord<std::variant_alternative_t<I, V>>::value;
}

// The body after "Name": in the object form.
template <size_t I>
bool read_body_at(Reader& r, Command& out) {
  auto& v = out.emplace<I>();
  if constexpr (has_fields<Command, I>()) {
    return messages::read_record(r, v);
  } else {
    return r.read_unit("unit");
  }
}

template <size_t I>
void set_unit_at(Command& out) {
  out.emplace<I>();
}

template <class V, size_t I>
void write_at(messages::Writer& w, const V& v, std::string_view name) {
  if constexpr (has_fields<V, I>()) {
    w.begin_object();
    w.key(name);
    messages::write_record(w, std::get<I>(v));
    w.end_object();
  } else {
    w.string(name);
  }
}

template <size_t... I>
constexpr auto body_readers(std::index_sequence<I...>) {
  return std::array<bool (*)(Reader&, Command&), sizeof...(I)>{&read_body_at<I>...};
}
template <size_t... I>
constexpr auto unit_setters(std::index_sequence<I...>) {
  return std::array<void (*)(Command&), sizeof...(I)>{&set_unit_at<I>...};
}
template <class V, size_t... I>
constexpr auto writers(std::index_sequence<I...>) {
  return std::array<void (*)(messages::Writer&, const V&, std::string_view), sizeof...(I)>{&write_at<V, I>...};
}
template <size_t... I>
constexpr auto command_field_flags(std::index_sequence<I...>) {
  return std::array<bool, sizeof...(I)>{has_fields<Command, I>()...};
}

using CommandIndices = std::make_index_sequence<std::variant_size_v<Command>>;
using ResponseIndices = std::make_index_sequence<std::variant_size_v<Response>>;
constexpr auto kBodyReaders = body_readers(CommandIndices{});
constexpr auto kUnitSetters = unit_setters(CommandIndices{});
constexpr auto kCommandHasFields = command_field_flags(CommandIndices{});
constexpr auto kCommandWriters = writers<Command>(CommandIndices{});
constexpr auto kResponseWriters = writers<Response>(ResponseIndices{});

bool read_command_name(Reader& r, size_t& idx) { return messages::read_variant_name(r, idx, find_command, unknown_command); }

bool read_command(Reader& r, Command& out) {
  int c = r.skip_ws();
  size_t idx = 0;
  if (c == '"') {
    if (!read_command_name(r, idx)) return false;
    // A variant with fields cannot be named alone; this refusal has no position.
    if (kCommandHasFields[idx]) return r.fail_unplaced("invalid type: unit variant, expected struct variant");
    kUnitSetters[idx](out);
    return true;
  }
  if (c < 0) return r.fail_peek(messages::err::kEofValue);
  if (c != '{') return r.fail_peek(messages::err::kExpectedValue);
  if (!r.enter()) return false;
  r.eat();
  if (!read_command_name(r, idx) || !r.map_colon() || !kBodyReaders[idx](r, out)) return false;
  r.leave();
  c = r.skip_ws();
  if (c == '}') {
    r.eat();
    return true;
  }
  return r.fail(c < 0 ? messages::err::kEofObject : messages::err::kExpectedValue);
}

}  // namespace

messages::Decoded<Command> decode_command(std::string_view body) {
  Reader r(body);
  Command out;
  if (!read_command(r, out) || !r.end()) return r.take_error();
  return out;
}

base::Result<size_t> match_command_variant(std::string_view name) {
  int i = find_command(name);
  if (i < 0) return base::Err(unknown_command(name));
  return static_cast<size_t>(i);
}

std::string encode_command(const Command& c) {
  std::string out;
  messages::Writer w(out);
  kCommandWriters[c.index()](w, c, kCommandNames[c.index()]);
  return out;
}

std::string encode_response(const Response& r) {
  std::string out;
  out.reserve(64);
  messages::Writer w(out);
  kResponseWriters[r.index()](w, r, kResponseNames[r.index()]);
  return out;
}

}  // namespace ipc
