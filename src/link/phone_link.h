#pragma once
// A link to one phone: whole messages out, whole messages in through a LinkListener.

#include "common/platform/net/sockets.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/phone_id.h"

namespace engine {

class PhoneLink {
 public:
  virtual ~PhoneLink() = default;
  // Puts one whole message on the stream; safe from any thread.
  virtual bool send(const uint8_t* data, size_t length) = 0;
  virtual void close() = 0;

  PhoneId phoneId{};          // all zero for a probe link
  bool viaUsb = false;        // set only by usbmuxd links attached by cable
  sockaddr_storage remoteAddress{};  // IPv4 (16 bytes used) or IPv6 (28 bytes used)
  // Senders that reached the link through its owner without holding the owner's lock; the
  // owner destroys the link only once this is back at 0.
  std::atomic<int> sendsInProgress{0};
};

}  // namespace engine
