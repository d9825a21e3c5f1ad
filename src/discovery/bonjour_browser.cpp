#include "discovery/bonjour_browser.h"

#include "common/platform/net/sockets.h"

#include <algorithm>
#include <cstring>

#include "discovery/instance_name.h"

namespace engine {
namespace {
constexpr int kPollTimeoutMs = 10;
constexpr BonjourError kBonjourUnknown = -65537;  // what Avahi's library reports on its daemon's exit
}  // namespace

BonjourBrowser::~BonjourBrowser() { releaseAll(); }

bool BonjourBrowser::startBrowse() {
  BonjourRef ref = nullptr;
  if (api_.browse(&ref, 0, 0, kServiceType, nullptr, &onBrowse, this) != kBonjourNoError || !ref)
    return false;
  operations_.push_back(ref);
  return true;
}

void BonjourBrowser::releaseAll() {
  for (BonjourRef ref : operations_) api_.deallocate(ref);
  operations_.clear();
  pendingLookups_.clear();
}

void BonjourBrowser::replyFailed(BonjourError error) {
  if (error == kBonjourServiceNotRunning || error == kBonjourUnknown) daemonGone_ = true;
}

void BonjourBrowser::poll() {
  if (operations_.empty()) {
    if (walksUntilRebrowse_ > 0) --walksUntilRebrowse_;
    if (walksUntilRebrowse_ != 0 || !run_.running()) return;
    walksUntilRebrowse_ = startBrowse() ? -1 : kRebrowseWalks;
    return;
  }
  // Replies add and remove operations while this walks, so the length is read at every step.
  for (size_t i = 0; i < operations_.size() && run_.running() && !daemonGone_; ++i) {
    BonjourRef ref = operations_[i];
    int fd = api_.socketOf(ref);
    if (fd < 0) continue;
    short revents = 0;
    if (net::waitSocket(fd, POLLIN, kPollTimeoutMs, &revents) <= 0) continue;
    // A hung-up operation has lost its link to the daemon; its replies are not run.
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      daemonGone_ = true;
      break;
    }
    if (!(revents & POLLIN)) continue;
    processing_ = ref;
    processingClosed_ = false;
    // An operation whose replies failed is not armed again and never answers.
    if (api_.processResult(ref) != kBonjourNoError) daemonGone_ = true;
    processing_ = nullptr;
    // Released only now, so the library never returns into an operation already gone.
    if (processingClosed_) api_.deallocate(ref);
  }
  if (!daemonGone_) return;
  // The daemon went away: every operation is dead. The browse starts again once it is back.
  daemonGone_ = false;
  releaseAll();
  walksUntilRebrowse_ = kRebrowseWalks;
}

void ENGINE_LIBRARY_CALL BonjourBrowser::onBrowse(BonjourRef, uint32_t, uint32_t interfaceIndex, BonjourError error,
                              const char* name, const char* type, const char* domain,
                              void* context) {
  auto* self = static_cast<BonjourBrowser*>(context);
  if (error != kBonjourNoError) return self->replyFailed(error);
  if (self->daemonGone_ || !name || !type || !domain) return;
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
  auto* self = static_cast<BonjourBrowser*>(context);
  if (error != kBonjourNoError) return self->replyFailed(error);
  if (self->daemonGone_ || !fullName || !hostTarget) return;
  self->resolved(ref, interfaceIndex, fullName, hostTarget, port);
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
  // A lookup that cannot be tracked is released at once rather than left unpolled.
  auto track = [&](BonjourRef lookup, BonjourRef sibling) {
    if (pendingLookups_.try_emplace(lookup, PendingLookup{resolve, port, id, sibling}).second)
      operations_.push_back(lookup);
    else
      api_.deallocate(lookup);
  };
  track(first, second);
  if (second) track(second, first);
}

void ENGINE_LIBRARY_CALL BonjourBrowser::onAddress(BonjourRef ref, uint32_t, uint32_t, BonjourError error,
                               const char*, const sockaddr* address, uint32_t, void* context) {
  auto* self = static_cast<BonjourBrowser*>(context);
  if (error != kBonjourNoError) return self->replyFailed(error);
  if (!address) return;
  if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return;
  self->addressFound(ref, address);
}

void ENGINE_LIBRARY_CALL BonjourBrowser::onRecord(BonjourRef ref, uint32_t, uint32_t interfaceIndex,
                              BonjourError error, const char*, uint16_t type, uint16_t,
                              uint16_t dataLength, const void* data, uint32_t, void* context) {
  auto* self = static_cast<BonjourBrowser*>(context);
  if (error != kBonjourNoError) return self->replyFailed(error);
  if (!data) return;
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
  std::vector<BonjourRef> done{lookup};
  auto it = pendingLookups_.find(lookup);
  if (it != pendingLookups_.end()) {
    const PendingLookup entry = it->second;
    if (run_.running()) run_.report(entry.id, kDnsSdKind, "", address, entry.port);
    // The first address ends the resolve and every lookup it started (a resolve that answered
    // more than once started several): none may outlive it holding its handle.
    done.push_back(entry.resolveOperation);
    for (auto p = pendingLookups_.begin(); p != pendingLookups_.end();) {
      if (p->second.resolveOperation == entry.resolveOperation) {
        if (p->first != lookup) done.push_back(p->first);
        p = pendingLookups_.erase(p);
      } else {
        ++p;
      }
    }
  }
  close(done);
}

void BonjourBrowser::close(const std::vector<BonjourRef>& refs) {
  for (size_t i = 0; i < operations_.size();) {
    BonjourRef ref = operations_[i];
    if (std::find(refs.begin(), refs.end(), ref) == refs.end()) {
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
