#include "gamestream_host/serverinfo.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "crypto/gamestream_media.h"
#include "gamestream_host/port_block.h"

namespace gamestream_host {

std::uint32_t codec_mode_bits(const std::vector<std::uint8_t>& codecs) {
  std::uint32_t bits = 0;
  for (std::uint8_t c : codecs) {
    switch (static_cast<gpu_pipeline::VideoCodec>(c)) {
      case gpu_pipeline::VideoCodec::H264: bits += crypto::gamestream::kCodecH264; break;
      case gpu_pipeline::VideoCodec::H265: bits += crypto::gamestream::kCodecH265; break;
      case gpu_pipeline::VideoCodec::AV1: bits += crypto::gamestream::kCodecAv1; break;
    }
  }
  return bits;
}

std::string clean_encoder_name(std::string_view text) {
  if (!base::valid_utf8(text)) return {};
  const std::string_view trimmed = base::trim_unicode_space(text);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size() && chars < kEncoderNameChars;) {
    const auto lead = static_cast<unsigned char>(trimmed[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    // U+0000-U+001F, U+007F and U+0080-U+009F (C2 80 .. C2 9F).
    const bool control =
        lead < 0x20 || lead == 0x7f || (lead == 0xc2 && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9f);
    if (!control) {
      out.append(trimmed.substr(i, n));
      ++chars;
    }
    i += n;
  }
  return out;
}

runtime::Task<std::string> serverinfo_response(const ServerInfoSource& source, Query query, std::uint16_t https_port) {
  const bool paired = co_await verify_launch_capability(source.capabilities, std::move(query), false);
  std::vector<std::uint8_t> codecs;
  if (source.codecs) {
    std::lock_guard l(source.codecs->mu);
    codecs = source.codecs->codecs;
  }
  const std::string encoder =
      source.read_encoder_info ? clean_encoder_name(source.read_encoder_info().value_or(std::string())) : std::string();
  std::optional<std::string> local;
  if (source.local_ipv4) {
    local = co_await source.local_ipv4();
  } else {
    local = co_await local_ipv4();
  }
  std::string desktop;
  // Only to a client whose query names a live capability: others learn nothing of the desktop.
  if (paired && source.desktop_size) {
    auto reading = source.desktop_size();
    const std::optional<DesktopSize> size = co_await std::move(reading);
    if (size && size->width > 0 && size->height > 0)
      desktop = fmt::format("\n    <DesktopWidth>{}</DesktopWidth>\n    <DesktopHeight>{}</DesktopHeight>", size->width,
                            size->height);
  }
  const std::string body = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<root status_code=\"200\">\n"
      "    <hostname>{}</hostname>\n"
      "    <uniqueid>{}</uniqueid>\n"
      "    <PairStatus>{}</PairStatus>\n"
      "    <appversion>7.1.0</appversion>\n"
      "    <state>SUNSHINE_STATE_IDLE</state>\n"
      "    <currentgame>0</currentgame>\n"
      "    <ServerCodecModeSupport>{}</ServerCodecModeSupport>\n"
      "    <EncoderName>{}</EncoderName>\n"
      "    <QualityControlVersion>2</QualityControlVersion>\n"
      "    <MaxLumaPixelsHEVC>0</MaxLumaPixelsHEVC>\n"
      "    <HttpsPort>{}</HttpsPort>\n"
      "    <ExternalPort>{}</ExternalPort>\n"
      "    <mac>00:00:00:00:00:00</mac>\n"
      "    <LocalIP>{}</LocalIP>{}\n"
      "</root>",
      escape_xml(source.server_name), escape_xml(source.unique_id), paired ? 1 : 0, codec_mode_bits(codecs),
      escape_xml(encoder), https_port, https_port, local.value_or(std::string()), desktop);
  co_return xml_response(200, body);
}

}  // namespace gamestream_host
