/*
 * Runs phone discovery on one thread per run, feeding finds from DNS-SD and multicast
 * announcements to a single listener. start() and stop() first go through endRun(), which clears
 * running_ and joins the thread; listener_ changes only after that, when the run's sources are
 * gone. The sources see this object as a DiscoveryRun and call report() and recordError() on it.
 * Neither start() nor stop() may be called on the discovery thread, which would then join itself.
 */
#include "discovery/wifi_discovery.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "common/clock.h"
#include "discovery/bonjour_browser.h"
#include "discovery/multicast_receiver.h"
#include "discovery/system_dnssd.h"
#include "discovery/system_dnssd_api.h"
#include "link/error_record.h"

namespace engine {

DnsSdBackend dnsSdBackendFromEnvironment() {
  const char* v = std::getenv("TOVEK_DNSSD_BACKEND");
  // getenv() returns null for an unset variable, and a string_view must not be built from null.
  std::string_view s = v ? v : "";
  if (s == "bonjour") return DnsSdBackend::Bonjour;
  if (s == "system") return DnsSdBackend::System;
  if (s == "none") return DnsSdBackend::None;
  return DnsSdBackend::Automatic;
}

WifiDiscovery::WifiDiscovery(WifiDiscoveryOptions options) : options_(std::move(options)) {}

WifiDiscovery::~WifiDiscovery() { stop(); }

void WifiDiscovery::endRun() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

void WifiDiscovery::start(WifiPhoneListener* listener) {
  endRun();
  listener_ = listener;
  if (!listener) return;
  running_.store(true);
  thread_ = std::thread(&WifiDiscovery::threadBody, this);
}

void WifiDiscovery::stop() {
  endRun();
  listener_ = nullptr;
}

void WifiDiscovery::report(const PhoneId& id, int32_t kind, const char* name,
                           const sockaddr* address, uint16_t portNetworkOrder) {
  if (running_.load() && listener_) listener_->phoneFound(id, kind, name, address, portNetworkOrder);
}

void WifiDiscovery::recordError(std::string_view place, int32_t code) {
  if (options_.recordError)
    options_.recordError(place, code);
  else
    writeErrorRecord(place, code);
}

void WifiDiscovery::threadBody() {
  DiscoveryRun& run = *this;
  rebrowseBudget_.store(kRebrowseBudget);
  const DnsSdBackend backend = options_.backend;

  std::unique_ptr<BonjourBrowser> bonjour;
  if (backend == DnsSdBackend::Automatic || backend == DnsSdBackend::Bonjour) {
    // Dropping a browse that failed to start is what lets Automatic fall through to the system
    // back end below.
    bonjour = std::make_unique<BonjourBrowser>(BonjourApi::instance(), run);
    if (!bonjour->startBrowse()) bonjour.reset();
  }
  // The system browse is never restarted periodically here, so rebrowseBudget is only kept
  // for the engine's refresh to set.
  std::unique_ptr<SystemDnsSdBrowser> system;
  if (!bonjour && (backend == DnsSdBackend::Automatic || backend == DnsSdBackend::System)) {
    if (const AvahiApi* api = AvahiApi::instance()) system = SystemDnsSdBrowser::start(*api, run);
  }

  MulticastReceivers receivers;
  if (options_.receiveAnnouncements) openMulticastReceivers(run, receivers);

  while (running_.load()) {
    if (bonjour) bonjour->poll();
    receiveAnnouncements(run, receivers, datagram_);
    // Half a second between rounds, slept in 100 ms slices so that endRun() is noticed quickly.
    for (int i = 0; i < 5 && running_.load(); ++i) sleepMilliseconds(100);
  }

  bonjour.reset();
  // running_ is already false here, so report() drops whatever these last resolves find.
  system.reset();  // waits up to 2 s for outstanding resolves
  receivers.clear();
  running_.store(false);
}

}  // namespace engine
