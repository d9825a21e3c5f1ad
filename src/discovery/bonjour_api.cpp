#include "discovery/bonjour_api.h"

#include "common/platform/net/dynamic_library.h"

namespace engine {

BonjourApi& BonjourApi::instance() {
  // Kept open for the life of the process: operations may outlive any one user.
  static DynamicLibrary* library = DynamicLibrary::open(kBonjourLibraryName).release();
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
