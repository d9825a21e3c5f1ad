#pragma once
// Sends the announcement datagram to both discovery groups on one interface, once a second
// (or once), from its own thread.

#include <atomic>
#include <string>
#include <thread>

#include "sim_messages.h"

namespace engine::sim {

class MulticastAnnouncer {
 public:
  MulticastAnnouncer(std::string interfaceName, const Identity& who, bool once);
  ~MulticastAnnouncer();  // stops and joins
  MulticastAnnouncer(const MulticastAnnouncer&) = delete;
  MulticastAnnouncer& operator=(const MulticastAnnouncer&) = delete;

 private:
  void run();

  const std::string interfaceName_;
  const std::array<uint8_t, kAnnouncementSize> datagram_;
  const bool once_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace engine::sim
