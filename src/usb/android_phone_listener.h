#pragma once

#include <cstdint>

#include "common/phone_id.h"

namespace engine {

class AndroidPhoneListener {
 public:
  virtual ~AndroidPhoneListener() = default;
  // port: the local port (host byte order) that adb forwards to the phone's stream port.
  virtual void androidPhoneAttached(const PhoneId& id, int32_t kind, const char* name, uint16_t port) = 0;
  virtual void androidPhoneDetached(const PhoneId& id) = 0;
};

}  // namespace engine
