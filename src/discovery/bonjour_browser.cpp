#include "discovery/bonjour_browser.h"

#include "common/platform/net/sockets.h"

#include <cstring>

#include "discovery/instance_name.h"

namespace engine {
namespace {
constexpr int kPollTimeoutMs = 10;
}

BonjourBrowser::~BonjourBrowser() {
  for (BonjourRef ref : operations_) api_.deallocate(ref);
  operations_.clear();
  pendingLookups_.clear();
}

bool BonjourBrowser::startBrowse() {
  BonjourRef ref = nullptr;
  if (api_.browse(&ref, 0, 0, kServiceType, nullptr, &onBrowse, this) != kBonjourNoError || !ref)
    return false;
  operations_.push_back(ref);
  return true;
}

void BonjourBrowser::poll() {
  // Replies add and remove operations while this walks, so the length is read at every step.
  for (size_t i = 0; i < operations_.size() && run_.running(); ++i) {
    BonjourRef ref = operations_[i];
    int fd = api_.socketOf(ref);
    if (fd < 0) continue;
    short revents = 0;
    if (net::waitSocket(fd, POLLIN, kPollTimeoutMs, &revents) <= 0 ||
        !(revents & (POLLIN | POLLHUP | POLLERR)))
      continue;
    processing_ = ref;
    processingClosed_ = false;
    api_.processResult(ref);
    processing_ = nullptr;
    // Released only now, so the library never returns into an operation already gone.
    if (processingClosed_) api_.deallocate(ref);
  }
}

void ENGINE_LIBRARY_CALL BonjourBrowser::onBrowse(BonjourRef, uint32_t, uint32_t interfaceIndex, BonjourError error,
                              const char* name, const char* type, const char* domain,
                              void* context) {
  auto* self = static_cast<BonjourBrowser*>(context);
  if (error != kBonjourNoError || !name || !type || !domain) return;
  // Added or removed alike: a resolve tells what is there now.
  BonjourRef ref = nullptr;
  if (self->api_.resolve(&ref, 0, interfaceIndex, name, type, domain, &onResolve, self) ==
          kBonjourNoError &&
      ref)
    self->operations_.push_back(ref);
}

void ENGINE_LIBRARY_CALL BonjourBrowser::onResolve(BonjourRef ref, uint32_t, uint32_t interfaceIndex,
                               BonjourError error, const char* fullName, const char* hostTarget,
                               uint16_t port, uint16_t, const unsigned char*, void* context) {
  if (error != kBonjourNoError || !fullName || !hostTarget) return;
  static_cast<BonjourBrowser*>(context)->resolved(ref, interfaceIndex, fullName, hostTarget, port);
}

void BonjourBrowser::resolved(BonjourRef resolve, uint32_t interfaceIndex, const char* fullName,
                              const char* hostTarget, uint16_t port) {
  if (std::strlen(fullName) < kInstanceIdDigits) {
    run_.recordError("mc", 489);
    return;
  }
  PhoneId id = phoneIdFromInstanceName(fullName);
  BonjourRef first = nullptr;
  BonjourRef second = nullptr;
  if (api_.hasAddressLookup()) {
    if (api_.getAddrInfo(&first, 0, interfaceIndex, 0, hostTarget, &onAddress, this) !=
        kBonjourNoError)
      return;
  } else {
    // No address lookup in this library: ask for the A and AAAA records; the first answer
    // of either closes both.
    if (api_.queryRecord(&first, 0, interfaceIndex, hostTarget, kDnsTypeA, kDnsClassIn,
                         &onRecord, this) != kBonjourNoError)
      return;
    if (api_.queryRecord(&second, 0, interfaceIndex, hostTarget, kDnsTypeAaaa, kDnsClassIn,
                         &onRecord, this) != kBonjourNoError)
      second = nullptr;
  }
  if (!first) return;
  if (pendingLookups_.try_emplace(first, PendingLookup{resolve, port, id, second}).second)
    operations_.push_back(first);
  if (second &&
      pendingLookups_.try_emplace(second, PendingLookup{resolve, port, id, first}).second)
    operations_.push_back(second);
}

void ENGINE_LIBRARY_CALL BonjourBrowser::onAddress(BonjourRef ref, uint32_t, uint32_t, BonjourError error,
                               const char*, const sockaddr* address, uint32_t, void* context) {
  if (error != kBonjourNoError || !address) return;
  if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return;
  static_cast<BonjourBrowser*>(context)->addressFound(ref, address);
}

void ENGINE_LIBRARY_CALL BonjourBrowser::onRecord(BonjourRef ref, uint32_t, uint32_t interfaceIndex,
                              BonjourError error, const char*, uint16_t type, uint16_t,
                              uint16_t dataLength, const void* data, uint32_t, void* context) {
  if (error != kBonjourNoError || !data) return;
  auto* self = static_cast<BonjourBrowser*>(context);
  if (type == kDnsTypeA && dataLength == 4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, data, 4);
    self->addressFound(ref, reinterpret_cast<sockaddr*>(&a));
  } else if (type == kDnsTypeAaaa && dataLength == 16) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, data, 16);
    // A link-local address is reachable only through the interface it was heard on.
    if (IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr)) a.sin6_scope_id = interfaceIndex;
    self->addressFound(ref, reinterpret_cast<sockaddr*>(&a));
  }
}

void BonjourBrowser::addressFound(BonjourRef lookup, const sockaddr* address) {
  BonjourRef resolve = nullptr;
  BonjourRef sibling = nullptr;
  auto it = pendingLookups_.find(lookup);
  if (it != pendingLookups_.end()) {
    PendingLookup entry = it->second;
    if (run_.running()) run_.report(entry.id, kDnsSdKind, "", address, entry.port);
    pendingLookups_.erase(it);
    resolve = entry.resolveOperation;
    sibling = entry.sibling;
    if (sibling) pendingLookups_.erase(sibling);
  }
  close(lookup, resolve, sibling);
}

void BonjourBrowser::close(BonjourRef a, BonjourRef b, BonjourRef c) {
  for (size_t i = 0; i < operations_.size();) {
    BonjourRef ref = operations_[i];
    if (ref != a && (!b || ref != b) && (!c || ref != c)) {
      ++i;
      continue;
    }
    operations_.erase(operations_.begin() + long(i));
    if (ref == processing_)
      processingClosed_ = true;
    else
      api_.deallocate(ref);
  }
}

}  // namespace engine
