#include "signaling/url.h"

#include "web/url.h"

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

std::string full_url(std::string_view base, const std::optional<std::string>& token) {
  std::string url = websocket_url(base);
  if (token) url += "?token=" + web::percent_encode(*token);
  return url;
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
