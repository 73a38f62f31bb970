#include <fmt/format.h>

#include "messages/json.h"
#include "service_client/service_client.h"

namespace velmora_native::service_client {
namespace {

using messages::Value;

base::Result<std::uint64_t> number(const Value& v, std::string_view name, std::uint64_t max) {
  if (!v.is_u64()) return base::Err(fmt::format("invalid type for field `{}`, expected an unsigned integer", name));
  if (v.as_u64() > max) return base::Err(fmt::format("field `{}` out of range: {}", name, v.as_u64()));
  return v.as_u64();
}

// The fields of a variant from its object (any order, others skipped) or its array (in order).
base::Result<std::vector<const Value*>> fields(const Value& body, std::string_view variant,
                                               std::initializer_list<std::string_view> names) {
  std::vector<const Value*> out;
  if (body.is_array()) {
    const auto& a = body.as_array();
    if (a.size() != names.size())
      return base::Err(fmt::format("invalid length {}, expected struct variant {} with {} elements", a.size(), variant,
                                   names.size()));
    for (const auto& v : a) out.push_back(&v);
    return out;
  }
  if (!body.is_object()) return base::Err(fmt::format("invalid type, expected struct variant {}", variant));
  for (auto n : names) {
    const Value* v = body.find(n);
    if (!v) return base::Err(fmt::format("missing field `{}`", n));
    out.push_back(v);
  }
  return out;
}

constexpr std::string_view kNames = "`CaptureStarted`, `CaptureStopped`, `Frame`, `NoFrame`, `Error`, `Pong`, `Status`";

base::Result<Response> unit(std::string_view name) {
  if (name == "CaptureStopped") return Response(resp::CaptureStopped{});
  if (name == "NoFrame") return Response(resp::NoFrame{});
  if (name == "Pong") return Response(resp::Pong{});
  if (name == "CaptureStarted" || name == "Frame" || name == "Error" || name == "Status")
    return base::Err(fmt::format("invalid type: unit variant, expected struct variant {}", name));
  return base::Err(fmt::format("unknown variant `{}`, expected one of {}", name, kNames));
}

}  // namespace

base::Result<Response> decode_response(std::string_view text) {
  auto parsed = messages::parse_json_value(text);
  if (!parsed.ok()) return base::Err(parsed.err().display());
  const Value& v = *parsed;
  if (v.is_string()) return unit(v.as_string());
  if (!v.is_object() || v.as_object().size() != 1)
    return base::Err("invalid type, expected an externally tagged enum of one key");
  const auto& [name, body] = v.as_object().front();
  constexpr std::uint64_t u32 = 0xFFFFFFFFu;
  if (name == "CaptureStopped" || name == "NoFrame" || name == "Pong") {
    if (!body.is_null()) return base::Err(fmt::format("invalid type, expected unit variant {}", name));
    return unit(name);
  }
  if (name == "CaptureStarted") {
    VR_TRY(auto f, fields(body, name, {"width", "height"}));
    VR_TRY(auto w, number(*f[0], "width", u32));
    VR_TRY(auto h, number(*f[1], "height", u32));
    return Response(resp::CaptureStarted{std::uint32_t(w), std::uint32_t(h)});
  }
  if (name == "Frame") {
    VR_TRY(auto f, fields(body, name, {"width", "height", "stride", "timestamp_us", "data_len"}));
    VR_TRY(auto w, number(*f[0], "width", u32));
    VR_TRY(auto h, number(*f[1], "height", u32));
    VR_TRY(auto s, number(*f[2], "stride", u32));
    VR_TRY(auto t, number(*f[3], "timestamp_us", UINT64_MAX));
    VR_TRY(auto n, number(*f[4], "data_len", u32));
    return Response(resp::Frame{std::uint32_t(w), std::uint32_t(h), std::uint32_t(s), t, std::uint32_t(n)});
  }
  if (name == "Error") {
    VR_TRY(auto f, fields(body, name, {"message"}));
    if (!f[0]->is_string()) return base::Err("invalid type for field `message`, expected a string");
    return Response(resp::Error{f[0]->as_string()});
  }
  if (name == "Status") {
    VR_TRY(auto f, fields(body, name, {"capturing", "width", "height"}));
    if (!f[0]->is_bool()) return base::Err("invalid type for field `capturing`, expected a boolean");
    VR_TRY(auto w, number(*f[1], "width", u32));
    VR_TRY(auto h, number(*f[2], "height", u32));
    return Response(resp::Status{f[0]->as_bool(), std::uint32_t(w), std::uint32_t(h)});
  }
  return base::Err(fmt::format("unknown variant `{}`, expected one of {}", name, kNames));
}

}  // namespace velmora_native::service_client
