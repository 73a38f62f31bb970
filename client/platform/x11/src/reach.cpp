#include "platform/x11/reach.h"

#include <X11/Xauth.h>
#include <fmt/format.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace platform::x11 {
namespace {

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";

struct Cookie {
  std::string name;
  std::string data;
};

std::string_view field(const char* p, unsigned short n) { return {p ? p : "", p ? n : 0u}; }

// The first matching entry, as XauGetBestAuthByAddr takes it; nullopt when none. Errors: the
// file cannot be read.
base::Result<std::optional<Cookie>> cookie_for(const std::string& path, int number) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!file) return base::Err(fmt::format("its X authority {} cannot be read: {}", path, base::os_error_text(errno)));
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  const std::string display_number = std::to_string(number);
  std::optional<Cookie> found;
  while (!found) {
    Xauth* entry = XauReadAuth(file.get());
    if (!entry) break;
    const bool ours = entry->family == FamilyWild ||
                      (entry->family == FamilyLocal && field(entry->address, entry->address_length) == host.data());
    const auto entry_number = field(entry->number, entry->number_length);
    if (ours && (entry_number.empty() || entry_number == display_number) &&
        field(entry->name, entry->name_length) == kCookieName)
      found = Cookie{std::string(field(entry->name, entry->name_length)),
                     std::string(field(entry->data, entry->data_length))};
    XauDisposeAuth(entry);
  }
  return found;
}

}  // namespace

base::Status display_reachable(const std::string& display, const std::string& xauthority) {
  if (display.empty()) return base::Err("the session has no display");
  char* host = nullptr;
  int number = 0;
  int screen = 0;
  if (!xcb_parse_display(display.c_str(), &host, &number, &screen))
    return base::Err(fmt::format("'{}' is not a display name", display));
  std::free(host);

  std::optional<Cookie> cookie;
  if (!xauthority.empty()) {
    auto read = cookie_for(xauthority, number);
    if (!read) return base::Err(fmt::format("cannot open display '{}': {}", display, read.error()));
    cookie = std::move(*read);
  }
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = static_cast<int>(cookie->name.size());
    auth.name = cookie->name.data();
    auth.datalen = static_cast<int>(cookie->data.size());
    auth.data = cookie->data.data();
  }
  xcb_connection_t* c = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
  const int error = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (error == 0) return base::ok();
  std::string why;
  if (xauthority.empty())
    why = "no X authority was given for it";
  else if (!cookie)
    why = fmt::format("{} holds no cookie for it under this host name", xauthority);
  else
    why = fmt::format("the server refused the connection with the cookie in {}", xauthority);
  return base::Err(fmt::format("cannot open display '{}': {}", display, why));
}

}  // namespace platform::x11
