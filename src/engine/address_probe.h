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
  std::string host;            // an IP literal (IPv6 without brackets) or a host name
  bool literal = false;        // host is an IP literal; address holds it
  sockaddr_storage address{};  // the literal's address, port 0
  uint16_t streamPort = kStreamPort;
  uint16_t infoPort = kInfoPort;
};

// "HOST", "HOST:STREAMPORT" or "HOST:STREAMPORT/INFOPORT". HOST is an IPv4 literal (a dotted
// quad), a host name of RFC 1123 labels ("localhost", "phone.local") or an IPv6 literal: bare
// without ports, in brackets with them ("[fe80::1]:4699/4697"). Anything else is refused: a
// port of 0 or above 65535, and a name that the resolver would read as a number ("127.1",
// "0x7f.0x1").
std::optional<PhoneAddress> parsePhoneAddress(const char* text);

struct ProbedPhone {
  PhoneId id;
  int32_t kind = 0;
  std::string name;
  sockaddr_storage address{};  // the address that answered, port 0
};

class EngineEnvironment;

// One probe of a phone's info port; runs on its own thread and reports once. A host name is
// resolved there with getaddrinfo and its addresses are tried in order until one answers.
class AddressProbe final : private LinkListener {
 public:
  using Done = std::function<void(const std::optional<ProbedPhone>&)>;
  // "label" names the probe in log lines (the slot and the host's text).
  AddressProbe(const PhoneAddress& target, double waitSeconds, std::string label, Done done);
  // Ends a wait for an answer at once and joins; a cancelled probe does not report. A name
  // lookup in progress is waited for (the system resolver bounds it).
  ~AddressProbe() override;
  bool finished() const { return finished_; }

 private:
  void run();
  // One attempt on one address; the phone, or null with the reason in "why".
  std::optional<ProbedPhone> probeOne(const sockaddr_storage& address, const char*& why);
  void linkConnected(PhoneLink&) override {}
  void linkConnectFailed(PhoneLink&) override;
  void linkClosed(PhoneLink&) override;
  void linkMessage(PhoneLink& link, const uint8_t* message, size_t length) override;

  PhoneAddress target_;
  double waitSeconds_;
  std::string label_;
  Done done_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  bool ended_ = false;
  const char* endReason_ = nullptr;  // why the phone's port ended the attempt
  std::optional<ProbedPhone> phone_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace engine
