/*
 * Has GetAdaptersAddresses fill one buffer and copies the usable IPv4 and IPv6 unicast addresses
 * out of it. The system nests addresses under their adapter, so the result is grouped without a
 * further pass. An empty list means that nothing was found, std::nullopt that the query or the
 * allocation failed.
 */
#include "common/platform/net/adapter_list.h"

#include <iphlpapi.h>

#include <cstring>
#include <memory>

namespace engine {

// On Windows the flags are the adapter's interface type (IF_TYPE_*) of an adapter that is up.
bool adapterFlagsUsable(unsigned interfaceType) {
  return interfaceType != IF_TYPE_SOFTWARE_LOOPBACK && interfaceType != IF_TYPE_TUNNEL &&
         interfaceType != IF_TYPE_PPP;
}

std::optional<std::vector<AdapterAddress>> listAdapterAddresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<uint8_t[]> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the needed length to size, and the next attempt allocates that
  // much. The adapters may change in between, hence several attempts; rc starts as overflow to
  // enter the loop.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.reset(new (std::nothrow) uint8_t[size]);
    if (!buffer) return std::nullopt;
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<AdapterAddress>{};
  if (rc != NO_ERROR) return std::nullopt;
  std::vector<AdapterAddress> result;
  // The linked entries lie in buffer, which must outlive this loop.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || !adapterFlagsUsable(a->IfType)) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* address = u->Address.lpSockaddr;
      if (address == nullptr) continue;
      int family = address->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      size_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (size_t(u->Address.iSockaddrLength) < length) continue;
      AdapterAddress entry;
      entry.interfaceName = a->AdapterName ? a->AdapterName : "";
      // Windows reports a separate interface index for each family.
      entry.interfaceIndex = family == AF_INET ? a->IfIndex : a->Ipv6IfIndex;
      std::memcpy(&entry.address, address, length);
      result.push_back(std::move(entry));
    }
  }
  return result;
}

}  // namespace engine
