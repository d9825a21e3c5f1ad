#pragma once
// Connect by address: for networks where the phone's announcements do not arrive, the host
// names the phone's address and the engine asks the phone's info port who it is.

#include "common/platform/net/sockets.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/phone_id.h"
#include "link/link_listener.h"

namespace engine {

inline constexpr uint16_t kInfoPort = 4697;
inline constexpr uint16_t kStreamPort = 4699;

struct PhoneAddress {
  sockaddr_storage address{};  // the phone's address, port 0
  uint16_t streamPort = kStreamPort;
};

// "host" or "host:port" with an IPv4 literal, an IPv6 literal or "[IPv6]:port".
std::optional<PhoneAddress> parsePhoneAddress(const char* text);

struct ProbedPhone {
  PhoneId id;
  int32_t kind = 0;
  std::string name;
};

class EngineEnvironment;

// One probe of a phone's info port; runs on its own thread and reports once.
class AddressProbe final : private LinkListener {
 public:
  using Done = std::function<void(const std::optional<ProbedPhone>&)>;
  AddressProbe(const PhoneAddress& target, double waitSeconds, Done done);
  ~AddressProbe() override;  // joins
  bool finished() const { return finished_; }

 private:
  void run();
  void linkConnected(PhoneLink&) override {}
  void linkConnectFailed(PhoneLink&) override;
  void linkClosed(PhoneLink&) override;
  void linkMessage(PhoneLink& link, const uint8_t* message, size_t length) override;

  PhoneAddress target_;
  double waitSeconds_;
  Done done_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::optional<ProbedPhone> phone_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace engine
