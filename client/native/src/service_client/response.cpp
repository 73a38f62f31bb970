#include <fmt/format.h>

#include <type_traits>

#include "service_client/service_client.h"

namespace velmora_native::service_client {
namespace {

constexpr std::string_view kNames = "`CaptureStarted`, `CaptureStopped`, `Frame`, `NoFrame`, `Error`, `Pong`, `Status`";

template <class T, class V>
struct IsAlternative;
template <class T, class... A>
struct IsAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

}  // namespace

base::Result<Response> decode_response(std::string_view text) {
  auto read = ipc::decode_response(text);
  if (!read.ok()) return base::Err(read.error().display());
  const ipc::Response& reply = *read;
  return std::visit(
      [&](const auto& v) -> base::Result<Response> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (IsAlternative<V, Response>::value) {
          return Response(v);
        } else {
          return base::Err(
              fmt::format("unknown variant `{}`, expected one of {}", ipc::kResponseNames[reply.index()], kNames));
        }
      },
      reply);
}

}  // namespace velmora_native::service_client
