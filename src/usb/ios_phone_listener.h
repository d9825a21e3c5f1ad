#pragma once

#include <cstdint>

#include "common/phone_id.h"

namespace engine {

// Receives iOS devices as they come and go; a departure carries only the handle, so implementers
// must remember the rest.
class IosPhoneListener {
 public:
  virtual ~IosPhoneListener() = default;
  virtual void iosDeviceAttached(const PhoneId& id, int32_t kind, uint32_t handle, bool byCable,
                                 const char* name) = 0;
  virtual void iosDeviceDetached(uint32_t handle) = 0;
};

}  // namespace engine
