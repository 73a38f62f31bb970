#pragma once
// Error texts that carry an operating-system error: "call: text (os error N)", where text is
// the system's message for the code, as io errors display elsewhere in the system.

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// "call: No such file or directory (os error 2)".
std::string os_error_message(std::string_view call, int code);

// not_found for ENOENT, access_denied for EACCES and EPERM, else os.
ErrorKind os_error_kind(int code);

// An Err built from `call` and the given code, or from the current errno; it keeps the code
// (os_code) and its kind.
Err os_error(std::string_view call, int code);
Err last_os_error(std::string_view call);

}  // namespace base
