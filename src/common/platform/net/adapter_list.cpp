/*
 * Collects the IPv4 and IPv6 addresses of usable adapters from getifaddrs in two passes. The first
 * notes each adapter name once; the second walks the list again for each name and copies the
 * addresses that pass the filters, which groups them by adapter.
 */
#include "common/platform/net/adapter_list.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace engine {

bool adapterFlagsUsable(unsigned flags) {
  if (flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) return false;
  return (flags & IFF_UP) && (flags & IFF_RUNNING);
}

std::optional<std::vector<AdapterAddress>> listAdapterAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> order;  // adapters in first-seen order
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    bool known = false;
    for (const auto& n : order) known = known || n == a->ifa_name;
    if (!known) order.emplace_back(a->ifa_name);
  }
  std::vector<AdapterAddress> result;
  // A system list of eth0 IPv4, wlan0 IPv4, eth0 IPv6 comes out as eth0, eth0, wlan0.
  for (const auto& name : order) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // An interface without an address has a null ifa_addr.
      if (!a->ifa_name || name != a->ifa_name || !a->ifa_addr) continue;
      if (!adapterFlagsUsable(a->ifa_flags)) continue;
      int family = a->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      AdapterAddress entry;
      entry.interfaceName = name;
      entry.interfaceIndex = if_nametoindex(name.c_str());
      // Copies just the family's own structure, as the source may be smaller than
      // sockaddr_storage.
      std::memcpy(&entry.address, a->ifa_addr,
                  family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      result.push_back(std::move(entry));
    }
  }
  freeifaddrs(list);
  return result;
}

}  // namespace engine
