#include "gamestream_host/nvhttp_head.h"

#include <algorithm>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"

namespace gamestream_host {
namespace {

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace

Query decode_query(std::string_view query) {
  Query out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view raw_key = pair.substr(0, eq);
      const std::string_view raw_value = pair.substr(eq + 1);
      auto key = base::percent_decode(raw_key);
      auto value = key ? base::percent_decode(raw_value) : std::nullopt;
      if (value && base::valid_utf8(*key) && base::valid_utf8(*value) && key->size() <= kQueryKeyLimit &&
          value->size() <= kQueryValueLimit) {
        out.insert_or_assign(std::move(*key), std::move(*value));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

base::Result<RequestHead> parse_request_line(std::string_view line) {
  const std::vector<std::string_view> tokens = base::split_unicode_space(line);
  if (tokens.size() != 3 || tokens[2] != "HTTP/1.1") {
    return base::Err(base::ErrorKind::invalid_data, kInvalidRequestLine);
  }
  if (tokens[0] != "GET") return base::Err(base::ErrorKind::invalid_data, kOnlyGet);
  RequestHead head;
  head.method = tokens[0];
  const std::string_view target = tokens[1];
  const std::size_t q = target.find('?');
  head.path = target.substr(0, q);
  if (q != std::string_view::npos) head.query = decode_query(target.substr(q + 1));
  return head;
}

bool HeadReader::take(std::string& line) {
  const std::size_t avail = std::min(end_ - begin_, remaining_);
  const char* from = buffer_.data() + begin_;
  const char* lf = std::find(from, from + avail, '\n');
  const bool found = lf != from + avail;
  const std::size_t n = static_cast<std::size_t>(lf - from) + (found ? 1 : 0);
  line.append(from, n);
  begin_ += n;
  remaining_ -= n;
  return found;
}

base::Result<std::string> HeadReader::checked(std::string line) {
  if (!base::valid_utf8(line)) return base::Err(base::ErrorKind::invalid_data, kNotUtf8);
  return line;
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string xml_response(std::uint16_t status, std::string_view body) {
  std::string out;
  const std::string len = std::to_string(body.size());
  const std::string_view reason = reason_phrase(status);
  out.reserve(96 + reason.size() + len.size() + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nContent-Type: application/xml\r\nContent-Length: ";
  out += len;
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string not_found_response() {
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";
}

std::string legacy_pair_response() {
  return xml_response(
      410, xml_body("<root status_code=\"410\"><paired>0</paired><error>Legacy pairing is disabled</error></root>"));
}

std::string xml_body(std::string_view rest) {
  std::string out(kXmlDeclaration);
  out += '\n';
  out += rest;
  return out;
}

std::string not_ready_body() {
  return xml_body("<root status_code=\"503\"><error>GameStream host is not ready</error></root>");
}

std::string applist_body() {
  return xml_body(
      "<root status_code=\"200\">\n"
      "    <App>\n"
      "        <AppTitle>Desktop</AppTitle>\n"
      "        <ID>1</ID>\n"
      "        <IsHdrSupported>0</IsHdrSupported>\n"
      "    </App>\n"
      "</root>");
}

std::string applist_refused_body() {
  return xml_body("<root status_code=\"401\"><error>Client not authorized</error></root>");
}

std::string resume_body(bool authorised) {
  return authorised
             ? xml_body("<root status_code=\"200\">\n    <resume>1</resume>\n</root>")
             : xml_body("<root status_code=\"401\"><resume>0</resume><error>Session not authorized</error></root>");
}

std::string cancel_body(bool authorised) {
  return authorised
             ? xml_body("<root status_code=\"200\">\n    <cancel>1</cancel>\n</root>")
             : xml_body("<root status_code=\"401\"><cancel>0</cancel><error>Session not authorized</error></root>");
}

}  // namespace gamestream_host
