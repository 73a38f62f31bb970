#include "web/source_network.h"

#include <algorithm>

namespace web {

namespace asio = boost::asio;

std::string source_network(const asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return source_network(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  auto bytes = address.to_v4().to_bytes();
  bytes[3] = 0;
  return asio::ip::address_v4(bytes).to_string() + "/24";
}

}  // namespace web
