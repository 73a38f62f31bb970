// The default IPv4 gateway, from the routing table of the calling thread's network namespace.

#include <ifaddrs.h>
#include <net/route.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "upnp/upnp.h"

namespace upnp {
namespace {

// The interface that holds `local`, if any.
std::string interface_of(in_addr local) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string name;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == local.s_addr) {
      name = i->ifa_name;
      break;
    }
  }
  ::freeifaddrs(list);
  return name;
}

}  // namespace

std::optional<in_addr> default_gateway(in_addr local) {
  // thread-self: a thread that entered another namespace sees that namespace's table.
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) in.open("/proc/net/route");
  if (!in) return std::nullopt;
  std::string iface = interface_of(local);
  std::string line;
  std::getline(in, line);  // column names
  std::optional<in_addr> best, best_on_iface;
  unsigned long best_metric = ~0ul, best_iface_metric = ~0ul;
  int lines = 0;
  while (std::getline(in, line) && ++lines < 4096) {
    std::istringstream f(line);
    std::string name;
    unsigned long dest = 0, gateway = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
    if (!(f >> name >> std::hex >> dest >> gateway >> flags >> std::dec >> refcnt >> use >> metric >> std::hex >> mask))
      continue;
    if (dest != 0 || mask != 0 || !(flags & RTF_UP) || !(flags & RTF_GATEWAY) || gateway == 0) continue;
    in_addr gw{};
    gw.s_addr = static_cast<std::uint32_t>(gateway);  // the table holds it in network order
    if (metric < best_metric) {
      best = gw;
      best_metric = metric;
    }
    if (!iface.empty() && name == iface && metric < best_iface_metric) {
      best_on_iface = gw;
      best_iface_metric = metric;
    }
  }
  return best_on_iface ? best_on_iface : best;
}

}  // namespace upnp
