#pragma once
// Finds phones on the local network: DNS-SD browsing and multicast announcements, on one
// discovery thread per run. Every phone found goes to the WifiPhoneListener.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "discovery/announcement_datagram.h"
#include "discovery/discovery_run.h"
#include "discovery/wifi_phone_listener.h"

namespace engine {

enum class DnsSdBackend {
  Automatic,  // Bonjour API; the system's (Avahi client) only when the Bonjour browse fails
  Bonjour,    // Bonjour API only
  System,     // Avahi client only, as if libdns_sd were missing
  None,       // no DNS-SD; multicast announcements only
};

// TOVEK_DNSSD_BACKEND = "bonjour" | "system" | "none"; anything else is Automatic.
DnsSdBackend dnsSdBackendFromEnvironment();

struct WifiDiscoveryOptions {
  DnsSdBackend backend = dnsSdBackendFromEnvironment();
  // false: DNS-SD only, no group is joined (for runs that must stay off the host's adapters).
  bool receiveAnnouncements = true;
  // Where failures are noted; empty means the error record.
  std::function<void(std::string_view place, int32_t code)> recordError;
};

inline constexpr int32_t kRebrowseBudget = 10;

class WifiDiscovery final : private DiscoveryRun {
 public:
  explicit WifiDiscovery(WifiDiscoveryOptions options = {});
  ~WifiDiscovery() override;
  WifiDiscovery(const WifiDiscovery&) = delete;
  WifiDiscovery& operator=(const WifiDiscovery&) = delete;

  // Ends a run in progress, then starts a fresh one reporting to listener (none when null).
  void start(WifiPhoneListener* listener);
  // Ends a run in progress and forgets the listener.
  void stop();

  // The engine's refresh: ten more periodic restarts of the system browse in this run.
  void resetRebrowseBudget() { rebrowseBudget_.store(kRebrowseBudget); }
  int32_t rebrowseBudget() const { return rebrowseBudget_.load(); }
  bool isRunning() const { return running_.load(); }

 private:
  bool running() const override { return running_.load(); }
  void report(const PhoneId& id, int32_t kind, const char* name, const sockaddr* address,
              uint16_t portNetworkOrder) override;
  void recordError(std::string_view place, int32_t code) override;
  void endRun();
  void threadBody();

  WifiDiscoveryOptions options_;
  WifiPhoneListener* listener_ = nullptr;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int32_t> rebrowseBudget_{kRebrowseBudget};
  std::array<uint8_t, kDatagramBufferSize> datagram_{};
};

}  // namespace engine
