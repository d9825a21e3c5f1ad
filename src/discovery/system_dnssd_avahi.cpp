// The system DNS-SD back end on Linux, over Avahi's client library loaded at run time.

#include "discovery/system_dnssd.h"

#include "common/platform/net/sockets.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "discovery/instance_name.h"

namespace engine {
namespace {
constexpr const char* kAvahiServiceType = "_tovekwebcam._tcp";
constexpr int kDrainSteps = 20;  // of 100 ms
}  // namespace

std::unique_ptr<SystemDnsSdBrowser> SystemDnsSdBrowser::start(const AvahiApi& api,
                                                             DiscoveryRun& run) {
  std::unique_ptr<SystemDnsSdBrowser> b(new SystemDnsSdBrowser(api, run));
  b->poll_ = api.threadedPollNew();
  if (!b->poll_) return nullptr;
  int error = 0;
  b->client_ = api.clientNew(api.threadedPollGet(b->poll_), 0, &onClient, b.get(), &error);
  if (!b->client_) return nullptr;
  b->browser_ = api.browserNew(b->client_, kAvahiIfUnspec, kAvahiProtoUnspec, kAvahiServiceType,
                               nullptr, 0, &onBrowse, b.get());
  if (!b->browser_) return nullptr;
  if (api.threadedPollStart(b->poll_) < 0) return nullptr;
  return b;
}

SystemDnsSdBrowser::~SystemDnsSdBrowser() {
  if (browser_) {
    api_.threadedPollLock(poll_);
    api_.browserFree(browser_);
    api_.threadedPollUnlock(poll_);
  }
  for (int i = 0; i < kDrainSteps && pendingResolveCount() > 0; ++i) sleepMilliseconds(100);
  // Stopping the poll joins Avahi's thread: no callback runs after this.
  if (poll_) api_.threadedPollStop(poll_);
  if (client_) api_.clientFree(client_);  // frees the resolvers still open
  if (poll_) api_.threadedPollFree(poll_);
  std::lock_guard lock(pendingResolvesLock_);
  for (ResolveContext* c : pendingResolves_) delete c;
  pendingResolves_.clear();
}

size_t SystemDnsSdBrowser::pendingResolveCount() {
  std::lock_guard lock(pendingResolvesLock_);
  return pendingResolves_.size();
}

void SystemDnsSdBrowser::onBrowse(AvahiServiceBrowser*, AvahiIfIndex interfaceIndex,
                            AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                            const char* type, const char* domain, int, void* userdata) {
  auto* self = static_cast<SystemDnsSdBrowser*>(userdata);
  if (event == kAvahiBrowserFailure) {
    self->run_.recordError("mc", 682);
    return;
  }
  if (event != kAvahiBrowserNew || !name || !type || !domain) return;
  // Only records whose name carries a phone's id are resolved, judged on the whole name as
  // the system back end sees it.
  if (!resolvableRecordName(recordName(name, type, domain))) return;
  auto* context = new ResolveContext{self, {}};
  {
    std::lock_guard lock(self->pendingResolvesLock_);
    self->pendingResolves_.push_back(context);
  }
  if (!self->api_.resolverNew(self->client_, interfaceIndex, protocol, name, type, domain,
                              kAvahiProtoUnspec, 0, &onResolve, context)) {
    // The context stays listed until the run ends, as a resolve that never completes.
    self->run_.recordError("mc.gle" + std::to_string(self->api_.clientErrno(self->client_)), 700);
  }
}

void SystemDnsSdBrowser::onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interfaceIndex,
                             AvahiProtocol, AvahiResolverEvent event, const char* name,
                             const char*, const char*, const char*, const AvahiAddress* address,
                             uint16_t port, AvahiStringList*, int, void* userdata) {
  // Contexts are deleted here, right before their resolver is freed, or once Avahi's thread
  // has stopped; so the one of a running callback is still there.
  auto* context = static_cast<ResolveContext*>(userdata);
  SystemDnsSdBrowser* self = context->owner;
  bool listed = false;
  {
    std::lock_guard lock(self->pendingResolvesLock_);
    auto& list = self->pendingResolves_;
    auto it = std::find(list.begin(), list.end(), context);
    if (it != list.end()) {
      listed = true;
      list.erase(it);
    }
  }
  if (listed) {
    delete context;
    if (event == kAvahiResolverFound && name && address)
      self->reportInstance(interfaceIndex, name, *address, port);
  }
  // One answer per resolve.
  self->api_.resolverFree(resolver);
}

void SystemDnsSdBrowser::reportInstance(AvahiIfIndex interfaceIndex, const char* name,
                                  const AvahiAddress& address, uint16_t port) {
  if (std::strlen(name) < kInstanceIdDigits) {
    run_.recordError("mc", 564);
    return;
  }
  PhoneId id = phoneIdFromInstanceName(name);
  uint16_t portNetworkOrder = htons(port);
  if (address.proto == kAvahiProtoInet) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = portNetworkOrder;
    a.sin_addr.s_addr = address.data.ipv4;
    if (run_.running())
      run_.report(id, kDnsSdKind, "", reinterpret_cast<sockaddr*>(&a), portNetworkOrder);
  } else if (address.proto == kAvahiProtoInet6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = portNetworkOrder;
    std::memcpy(&a.sin6_addr, address.data.ipv6, 16);
    if (IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr) && interfaceIndex > 0)
      a.sin6_scope_id = uint32_t(interfaceIndex);
    if (run_.running())
      run_.report(id, kDnsSdKind, "", reinterpret_cast<sockaddr*>(&a), portNetworkOrder);
  }
}

}  // namespace engine
