#pragma once
// The unicast addresses of the host's usable network adapters.

#include "common/platform/net/sockets.h"

#include <optional>
#include <string>
#include <vector>

namespace engine {

struct AdapterAddress {
  std::string interfaceName;
  unsigned interfaceIndex = 0;  // 0 when the name no longer maps to an index
  sockaddr_storage address{};   // AF_INET or AF_INET6
};

// An adapter counts when it is up and running and is neither loopback nor point-to-point.
bool adapterFlagsUsable(unsigned interfaceFlags);

// Addresses grouped by adapter, adapters in the order the system lists them.
// std::nullopt when the system cannot enumerate its adapters.
std::optional<std::vector<AdapterAddress>> listAdapterAddresses();

}  // namespace engine
