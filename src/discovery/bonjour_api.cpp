#include "discovery/bonjour_api.h"

#include "common/platform/net/dynamic_library.h"

namespace engine {

BonjourApi& BonjourApi::instance() {
  static BonjourApi api;
  return api;
}

BonjourApi::BonjourApi() {
  // Kept open for the life of the process: operations may outlive any one user.
  static DynamicLibrary* library = DynamicLibrary::open("libdns_sd.so.1").release();
  if (!library) return;
  loaded_ = true;
  browse_ = library->function<decltype(browse_)>("DNSServiceBrowse");
  resolve_ = library->function<decltype(resolve_)>("DNSServiceResolve");
  getAddrInfo_ = library->function<decltype(getAddrInfo_)>("DNSServiceGetAddrInfo");
  queryRecord_ = library->function<decltype(queryRecord_)>("DNSServiceQueryRecord");
  sockFd_ = library->function<decltype(sockFd_)>("DNSServiceRefSockFD");
  processResult_ = library->function<decltype(processResult_)>("DNSServiceProcessResult");
  deallocate_ = library->function<decltype(deallocate_)>("DNSServiceRefDeallocate");
}

BonjourError BonjourApi::browse(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex,
                                const char* type, const char* domain, BonjourBrowseReply reply,
                                void* context) const {
  if (!browse_) return kBonjourServiceNotRunning;
  return browse_(ref, flags, interfaceIndex, type, domain, reply, context);
}

BonjourError BonjourApi::resolve(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex,
                                 const char* name, const char* type, const char* domain,
                                 BonjourResolveReply reply, void* context) const {
  if (!resolve_) return kBonjourServiceNotRunning;
  return resolve_(ref, flags, interfaceIndex, name, type, domain, reply, context);
}

BonjourError BonjourApi::getAddrInfo(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex,
                                     uint32_t protocol, const char* hostName,
                                     BonjourAddressReply reply, void* context) const {
  if (!getAddrInfo_) return kBonjourServiceNotRunning;
  return getAddrInfo_(ref, flags, interfaceIndex, protocol, hostName, reply, context);
}

BonjourError BonjourApi::queryRecord(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex,
                                     const char* fullName, uint16_t type, uint16_t recordClass,
                                     BonjourRecordReply reply, void* context) const {
  if (!queryRecord_) return kBonjourServiceNotRunning;
  return queryRecord_(ref, flags, interfaceIndex, fullName, type, recordClass, reply, context);
}

int BonjourApi::socketOf(BonjourRef ref) const { return sockFd_ ? sockFd_(ref) : -1; }

BonjourError BonjourApi::processResult(BonjourRef ref) const {
  return processResult_ ? processResult_(ref) : kBonjourServiceNotRunning;
}

void BonjourApi::deallocate(BonjourRef ref) const {
  if (deallocate_) deallocate_(ref);
}

}  // namespace engine
