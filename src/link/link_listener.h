#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

class PhoneLink;

// What a link reports, always on the link's own thread. After linkConnectFailed or
// linkClosed the link makes no further call.
class LinkListener {
 public:
  virtual ~LinkListener() = default;
  virtual void linkConnected(PhoneLink& link) = 0;
  virtual void linkConnectFailed(PhoneLink& link) = 0;
  virtual void linkClosed(PhoneLink& link) = 0;
  // One complete message, header included; the buffer is valid only during the call.
  virtual void linkMessage(PhoneLink& link, const uint8_t* message, size_t length) = 0;
};

}  // namespace engine
