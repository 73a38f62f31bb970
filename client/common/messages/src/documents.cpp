#include "messages/documents.h"

#include "messages/record.h"

namespace messages {

template <>
struct Record<AlwaysOnConfig> {
  using T = AlwaysOnConfig;
  static constexpr std::string_view expecting = "struct AlwaysOnConfig";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("signaling_url", &T::signaling_url), secret(field("access_token", &T::access_token)),
                      secret(field("refresh_token", &T::refresh_token)), field("device_name", &T::device_name));
};

template <>
struct Record<UpdateManifest> {
  using T = UpdateManifest;
  static constexpr std::string_view expecting = "struct UpdateManifest";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("version", &T::version), field("url", &T::url), field("size", &T::size),
                      field("sha256", &T::sha256), field("signature", &T::signature));
};

std::string encode_always_on_config(const AlwaysOnConfig& c) { return encode(c, Writer::Style::Indented); }
Decoded<AlwaysOnConfig> decode_always_on_config(std::string_view text) { return decode<AlwaysOnConfig>(text); }
std::string encode_update_manifest(const UpdateManifest& m) { return encode(m); }
Decoded<UpdateManifest> decode_update_manifest(std::string_view body) { return decode<UpdateManifest>(body); }

}  // namespace messages
