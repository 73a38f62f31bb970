#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  std::string out(text ? text : "Unknown error");
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}

std::string os_error_message(std::string_view call, int code) {
  std::string out(call);
  out += ": ";
  out += os_error_text(code);
  return out;
}

ErrorKind os_error_kind(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::not_found;
    case EACCES:
    case EPERM: return ErrorKind::access_denied;
    default: return ErrorKind::os;
  }
}

Err os_error(std::string_view call, int code) {
  Err e(os_error_kind(code), os_error_message(call, code));
  e.os_code = code;
  return e;
}

Err last_os_error(std::string_view call) {
  int code = errno;
  return os_error(call, code);
}

}  // namespace base
