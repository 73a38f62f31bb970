#include "signaling/url.h"

namespace signaling {

std::string websocket_url(std::string_view base) {
  std::string out;
  if (base.starts_with("https://")) {
    out = "wss://";
    out += base.substr(8);
  } else if (base.starts_with("http://")) {
    out = "ws://";
    out += base.substr(7);
  } else {
    out = base;
  }
  out += "/ws";
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string full_url(std::string_view base, const std::optional<std::string>& token) {
  std::string url = websocket_url(base);
  if (token) url += "?token=" + percent_encode(*token);
  return url;
}

std::string strip_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string strip_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t word_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool boundary = c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>';
    if (boundary) word_start = out.size() + 1;
    if ((c == '?' || c == '#') && std::string_view(out).substr(word_start).find("://") != std::string_view::npos) {
      while (i + 1 < text.size()) {
        char n = text[i + 1];
        if (n == ' ' || n == '\t' || n == '\n' || n == '"' || n == '\'' || n == '<' || n == '>') break;
        ++i;
      }
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace signaling
