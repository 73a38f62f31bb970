// Any control-port body decodes or fails cleanly; what decodes survives the client's encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "messages/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = ipc::decode_command(in);
  if (!c.ok()) {
    if (c.error().text.empty()) std::abort();
    return 0;
  }
  auto back = ipc::decode_command(ipc::encode_command(*c));
  if (!back.ok() || back->index() != c->index()) std::abort();
  (void)ipc::encode_response(ipc::resp::Error{c.ok() ? "ok" : c.error().display()});
  return 0;
}
