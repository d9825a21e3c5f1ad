#include "discovery/bonjour_api.h"

#include <cstdlib>

#include "common/platform/net/dynamic_library.h"

namespace engine {
namespace {

// Avahi's compatibility libdns_sd leaves the reply slots of an operation uninitialised except
// the one its call sets, yet when the daemon goes away it tests each slot in turn and calls the
// first that is not null: for a resolve or record query that is heap garbage. Its memory comes
// from libavahi-common's allocator, so zero-filled allocations make the unused slots null and
// the daemon's departure arrives as an error reply. Same layout as AvahiAllocator.
struct ZeroingAllocator {
  void* (*malloc)(size_t);
  void (*free)(void*);
  void* (*realloc)(void*, size_t);
  void* (*calloc)(size_t, size_t);
};

const ZeroingAllocator kZeroingAllocator{[](size_t n) { return std::calloc(1, n); }, std::free,
                                         std::realloc, std::calloc};

}  // namespace

BonjourApi& BonjourApi::instance() {
  // Kept open for the life of the process: operations may outlive any one user.
  static DynamicLibrary* library = DynamicLibrary::openBonjour().release();
  static BonjourApi api = [] {
    if (!library) return BonjourApi();
    BonjourEntryPoints e;
    e.browse = library->function<decltype(e.browse)>("DNSServiceBrowse");
    e.resolve = library->function<decltype(e.resolve)>("DNSServiceResolve");
    e.getAddrInfo = library->function<decltype(e.getAddrInfo)>("DNSServiceGetAddrInfo");
    e.queryRecord = library->function<decltype(e.queryRecord)>("DNSServiceQueryRecord");
    e.sockFd = library->function<decltype(e.sockFd)>("DNSServiceRefSockFD");
    e.processResult = library->function<decltype(e.processResult)>("DNSServiceProcessResult");
    e.deallocate = library->function<decltype(e.deallocate)>("DNSServiceRefDeallocate");
    // Found only in Avahi's library (through its dependencies); every buffer it hands out stays
    // a plain malloc'd one, so memory allocated before the switch is freed the same way.
    using SetAllocator = void (*)(const ZeroingAllocator*);
    if (auto setAllocator = library->function<SetAllocator>("avahi_set_allocator"))
      setAllocator(&kZeroingAllocator);
    return BonjourApi(e);
  }();
  return api;
}

BonjourError BonjourApi::browse(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex,
                                const char* type, const char* domain, BonjourBrowseReply reply,
                                void* context) const {
  if (!e_.browse) return kBonjourServiceNotRunning;
  return e_.browse(ref, flags, interfaceIndex, type, domain, reply, context);
}

BonjourError BonjourApi::resolve(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex,
                                 const char* name, const char* type, const char* domain,
                                 BonjourResolveReply reply, void* context) const {
  if (!e_.resolve) return kBonjourServiceNotRunning;
  return e_.resolve(ref, flags, interfaceIndex, name, type, domain, reply, context);
}

BonjourError BonjourApi::getAddrInfo(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex,
                                     uint32_t protocol, const char* hostName,
                                     BonjourAddressReply reply, void* context) const {
  if (!e_.getAddrInfo) return kBonjourServiceNotRunning;
  return e_.getAddrInfo(ref, flags, interfaceIndex, protocol, hostName, reply, context);
}

BonjourError BonjourApi::queryRecord(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex,
                                     const char* fullName, uint16_t type, uint16_t recordClass,
                                     BonjourRecordReply reply, void* context) const {
  if (!e_.queryRecord) return kBonjourServiceNotRunning;
  return e_.queryRecord(ref, flags, interfaceIndex, fullName, type, recordClass, reply, context);
}

int BonjourApi::socketOf(BonjourRef ref) const { return e_.sockFd ? e_.sockFd(ref) : -1; }

BonjourError BonjourApi::processResult(BonjourRef ref) const {
  return e_.processResult ? e_.processResult(ref) : kBonjourServiceNotRunning;
}

void BonjourApi::deallocate(BonjourRef ref) const {
  if (e_.deallocate) e_.deallocate(ref);
}

}  // namespace engine
