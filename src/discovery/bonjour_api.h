/*
 * Wraps the libdns_sd entry points in a class whose calls start, drive and end asynchronous
 * operations. Starting one fills in a BonjourRef and registers a reply callback with a context
 * pointer. The owner then waits on the operation's socket, calls processResult to have its replies
 * run, and finally deallocates the ref. BonjourBrowser chains them: browse replies start resolves,
 * and resolve replies start address lookups.
 */
#pragma once
// The Bonjour client API of libdns_sd, loaded once per process at first use.
// An entry point that is missing answers as a service that is not running.

#include "common/platform/net/dynamic_library.h"
#include "common/platform/net/sockets.h"

#include <cstdint>

namespace engine {

struct BonjourOperation;  // the library's opaque operation
using BonjourRef = BonjourOperation*;
using BonjourError = int32_t;

inline constexpr BonjourError kBonjourNoError = 0;
// Also the code by which BonjourBrowser learns that the daemon has gone: it then releases every
// operation and browses again later.
inline constexpr BonjourError kBonjourServiceNotRunning = -65563;
// Record types for queryRecord. BonjourBrowser takes an A answer only with 4 bytes of data and an
// AAAA answer only with 16.
inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeAaaa = 28;
inline constexpr uint16_t kDnsClassIn = 1;

using BonjourBrowseReply = void(ENGINE_LIBRARY_CALL*)(BonjourRef, uint32_t flags, uint32_t interfaceIndex,
                                    BonjourError, const char* serviceName, const char* type,
                                    const char* domain, void* context);
using BonjourResolveReply = void(ENGINE_LIBRARY_CALL*)(BonjourRef, uint32_t flags, uint32_t interfaceIndex,
                                     BonjourError, const char* fullName, const char* hostTarget,
                                     uint16_t portNetworkOrder, uint16_t txtLength,
                                     const unsigned char* txt, void* context);
using BonjourAddressReply = void(ENGINE_LIBRARY_CALL*)(BonjourRef, uint32_t flags, uint32_t interfaceIndex,
                                     BonjourError, const char* hostName, const sockaddr* address,
                                     uint32_t ttl, void* context);
using BonjourRecordReply = void(ENGINE_LIBRARY_CALL*)(BonjourRef, uint32_t flags, uint32_t interfaceIndex,
                                    BonjourError, const char* fullName, uint16_t type,
                                    uint16_t recordClass, uint16_t dataLength, const void* data,
                                    uint32_t ttl, void* context);

// The entry points by name; any of them may be null.
struct BonjourEntryPoints {
  // Entry points found by name carry no type check, so each signature and its calling convention
  // must match the library's exactly.
  BonjourError(ENGINE_LIBRARY_CALL* browse)(BonjourRef*, uint32_t, uint32_t, const char*, const char*,
                         BonjourBrowseReply, void*) = nullptr;
  BonjourError(ENGINE_LIBRARY_CALL* resolve)(BonjourRef*, uint32_t, uint32_t, const char*, const char*, const char*,
                          BonjourResolveReply, void*) = nullptr;
  // Null here is an expected case: BonjourBrowser then sends two queryRecord calls instead, one
  // for A and one for AAAA.
  BonjourError(ENGINE_LIBRARY_CALL* getAddrInfo)(BonjourRef*, uint32_t, uint32_t, uint32_t, const char*,
                              BonjourAddressReply, void*) = nullptr;
  BonjourError(ENGINE_LIBRARY_CALL* queryRecord)(BonjourRef*, uint32_t, uint32_t, const char*, uint16_t, uint16_t,
                              BonjourRecordReply, void*) = nullptr;
  int(ENGINE_LIBRARY_CALL* sockFd)(BonjourRef) = nullptr;
  BonjourError(ENGINE_LIBRARY_CALL* processResult)(BonjourRef) = nullptr;
  // Ends the operation and invalidates its ref. BonjourBrowser holds this back for an operation
  // whose own reply is still running, until processResult has returned.
  void(ENGINE_LIBRARY_CALL* deallocate)(BonjourRef) = nullptr;
};

class BonjourApi {
 public:
  // The process's libdns_sd.
  static BonjourApi& instance();
  // Given entry points (a library stand-in).
  explicit BonjourApi(const BonjourEntryPoints& e) : loaded_(true), e_(e) {}

  bool loaded() const { return loaded_; }
  // Ask this before getAddrInfo to choose the kind of lookup.
  bool hasAddressLookup() const { return e_.getAddrInfo != nullptr; }

  // Interface index 0 means every interface, and a null domain leaves the choice of domains to the
  // library.
  BonjourError browse(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex, const char* type,
                      const char* domain, BonjourBrowseReply reply, void* context) const;
  // The operation stays open after an answer and may answer again, so the caller has to deallocate
  // it once it has what it needs.
  BonjourError resolve(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex, const char* name,
                       const char* type, const char* domain, BonjourResolveReply reply,
                       void* context) const;
  // protocol 0 asks for IPv4 and IPv6.
  BonjourError getAddrInfo(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex,
                           uint32_t protocol, const char* hostName, BonjourAddressReply reply,
                           void* context) const;
  BonjourError queryRecord(BonjourRef* ref, uint32_t flags, uint32_t interfaceIndex,
                           const char* fullName, uint16_t type, uint16_t recordClass,
                           BonjourRecordReply reply, void* context) const;
  // Wait until this descriptor is readable before calling processResult, which otherwise blocks
  // until the daemon sends something. BonjourBrowser skips an operation whose descriptor is
  // negative.
  int socketOf(BonjourRef ref) const;
  BonjourError processResult(BonjourRef ref) const;
  void deallocate(BonjourRef ref) const;

 private:
  BonjourApi() = default;
  bool loaded_ = false;
  BonjourEntryPoints e_;
};

}  // namespace engine
