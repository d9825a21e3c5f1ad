#pragma once

#include "common/platform/net/sockets.h"

#include <cstdint>

#include "common/phone_id.h"
#include "directory/link_state.h"

namespace engine {

// One known phone and every way of reaching it.
struct PhoneEntry {
  int32_t kind = 0;
  PhoneId id{};
  char name[256] = {};
  sockaddr_in address4{};    // sin_family 0 = none
  sockaddr_in6 address6{};   // sin6_family 0 = none
  uint32_t iosNetworkHandle = 0;
  uint32_t iosUsbHandle = 0;
  bool usbAvailable = false;
  sockaddr_in adbAddress{};  // 127.0.0.1 and the adb-forwarded port
  LinkState linkState = LinkState::Idle;
  int32_t networkScore = 0;
  int32_t usbScore = 0;

  bool reachable() const {
    return address4.sin_family != 0 || address6.sin6_family != 0 || adbAddress.sin_family != 0 ||
           iosUsbHandle != 0 || iosNetworkHandle != 0;
  }
};

}  // namespace engine
