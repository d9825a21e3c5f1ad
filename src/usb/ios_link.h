#pragma once
// A PhoneLink to an iOS phone's stream port (4699) through usbmuxd. Its receive thread cuts
// the byte stream into whole messages and makes every listener call; send may be called
// from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/phone_id.h"
#include "link/link_listener.h"
#include "link/phone_link.h"

namespace engine {

class IosLink final : public PhoneLink {
 public:
  static constexpr uint16_t kStreamPort = 4699;
  static constexpr double kIdleSeconds = 5.0;  // without a complete message the link closes

  explicit IosLink(LinkListener* listener);
  // Ends the receive thread without any further listener call and joins it (within about
  // 100 ms plus a listener call in progress). Never call it from inside a listener call.
  ~IosLink() override;
  IosLink(const IosLink&) = delete;
  IosLink& operator=(const IosLink&) = delete;

  // Stores id, connects to the device's port 4699 and starts the receive thread. viaUsb:
  // the device is attached by cable. False when usbmuxd gives no connection (or the link
  // was started before). A thread that cannot be created raises std::system_error.
  bool connect(const PhoneId& id, uint32_t handle, bool viaUsb);

  // One whole message, never interleaved with another sender's.
  bool send(const uint8_t* data, size_t length) override;
  // Nothing to do: the receive thread closes the connection when it ends.
  void close() override {}

  bool active() const { return active_.load(); }

 private:
  void receive();
  void closeSocket();

  LinkListener* const listener_;
  std::atomic<bool> active_{false};
  std::mutex sendLock_;  // serialises send and guards socket_ against the final close
  int socket_ = -1;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace engine
