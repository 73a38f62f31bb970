#include "messages/ipc.h"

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

}  // namespace ipc
