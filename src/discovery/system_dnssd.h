#pragma once
// The system's DNS-SD browse, the back end used when Bonjour's cannot start. On Linux
// (system_dnssd_avahi.cpp) it runs over Avahi's client library: a service browser and one
// resolver per instance, all on Avahi's own thread. On Windows (system_dnssd_dnsapi.cpp) it
// browses with dnsapi.dll's service functions, whose callbacks run on threads of the system.

#include <memory>
#include <mutex>
#include <vector>

#include "discovery/discovery_run.h"
#include "discovery/system_dnssd_api.h"

namespace engine {

class SystemDnsSdBrowser {
 public:
  // Null when the daemon cannot be reached or the browse cannot be started.
  static std::unique_ptr<SystemDnsSdBrowser> start(const AvahiApi& api, DiscoveryRun& run);
  // Cancels the browse, gives outstanding resolves up to 2 seconds, then drops them.
  ~SystemDnsSdBrowser();
  SystemDnsSdBrowser(const SystemDnsSdBrowser&) = delete;
  SystemDnsSdBrowser& operator=(const SystemDnsSdBrowser&) = delete;

  size_t pendingResolveCount();

 private:
  friend struct SystemBrowseCallbacks;  // the dnsapi back end's callbacks

  // Where a back end hands out a cancel handle per operation (one pointer wide).
  struct CancelSlot {
    void* reserved = nullptr;
  };
  struct ResolveContext {
    SystemDnsSdBrowser* owner;
    CancelSlot cancel;
  };

  SystemDnsSdBrowser(const AvahiApi& api, DiscoveryRun& run) : api_(api), run_(run) {}
  static void onClient(AvahiClient*, int, void*) {}
  static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent,
                       const char* name, const char* type, const char* domain, int flags,
                       void* userdata);
  static void onResolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent,
                        const char* name, const char* type, const char* domain,
                        const char* hostName, const AvahiAddress* address, uint16_t port,
                        AvahiStringList* txt, int flags, void* userdata);
  void reportInstance(AvahiIfIndex interfaceIndex, const char* name, const AvahiAddress& address,
                      uint16_t port);

  const AvahiApi& api_;
  DiscoveryRun& run_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  CancelSlot browseCancel_;
  std::mutex pendingResolvesLock_;
  std::vector<ResolveContext*> pendingResolves_;
};

}  // namespace engine
