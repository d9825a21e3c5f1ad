#pragma once

#include "common/platform/net/sockets.h"

#include <cstdint>

#include "common/phone_id.h"

namespace engine {

class WifiPhoneListener {
 public:
  virtual ~WifiPhoneListener() = default;
  // address is an IPv4 or IPv6 socket address; port is in network byte order and replaces its port.
  virtual void phoneFound(const PhoneId& id, int32_t kind, const char* name,
                          const sockaddr* address, uint16_t portNetworkOrder) = 0;
};

}  // namespace engine
