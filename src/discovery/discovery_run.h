#pragma once
// What the parts of one discovery run share: the running flag, the report to the listener
// and the error record.

#include "common/platform/net/sockets.h"

#include <cstdint>
#include <string_view>

#include "common/phone_id.h"

namespace engine {

inline constexpr int32_t kDnsSdKind = 7;

class DiscoveryRun {
 public:
  virtual ~DiscoveryRun() = default;
  virtual bool running() const = 0;
  // Hands a phone to the listener while the run is on; dropped otherwise.
  virtual void report(const PhoneId& id, int32_t kind, const char* name, const sockaddr* address,
                      uint16_t portNetworkOrder) = 0;
  virtual void recordError(std::string_view place, int32_t code) = 0;
};

}  // namespace engine
