#pragma once
// DNS-SD through the Bonjour API: browse, resolve each instance, look its host up, report the
// first address. Everything runs on the discovery thread inside poll().

#include <map>
#include <vector>

#include "common/phone_id.h"
#include "discovery/bonjour_api.h"
#include "discovery/discovery_run.h"

namespace engine {

inline constexpr const char* kServiceType = "_tovekwebcam._tcp.";

class BonjourBrowser {
 public:
  BonjourBrowser(const BonjourApi& api, DiscoveryRun& run) : api_(api), run_(run) {}
  ~BonjourBrowser();  // closes every open operation
  BonjourBrowser(const BonjourBrowser&) = delete;
  BonjourBrowser& operator=(const BonjourBrowser&) = delete;

  // False when the browse cannot be started; the browser then holds nothing.
  bool startBrowse();
  // One walk over the open operations, running the replies of those that are readable. When
  // the daemon has gone (an error reply saying so, a failed or hung-up operation) every
  // operation is released and the browse is started again kRebrowseWalks walks later, and
  // every kRebrowseWalks walks after that until it starts.
  void poll();

  static constexpr int kRebrowseWalks = 2;

  size_t openOperations() const { return operations_.size(); }

 private:
  struct PendingLookup {
    BonjourRef resolveOperation;
    uint16_t port;  // network byte order
    PhoneId id;
    BonjourRef sibling;  // the other family's record query, when lookups are split in two
  };

  static void ENGINE_LIBRARY_CALL onBrowse(BonjourRef, uint32_t flags, uint32_t interfaceIndex, BonjourError,
                       const char* name, const char* type, const char* domain, void* context);
  static void ENGINE_LIBRARY_CALL onResolve(BonjourRef, uint32_t flags, uint32_t interfaceIndex, BonjourError,
                        const char* fullName, const char* hostTarget, uint16_t port,
                        uint16_t txtLength, const unsigned char* txt, void* context);
  static void ENGINE_LIBRARY_CALL onAddress(BonjourRef, uint32_t flags, uint32_t interfaceIndex, BonjourError,
                        const char* hostName, const sockaddr* address, uint32_t ttl,
                        void* context);
  static void ENGINE_LIBRARY_CALL onRecord(BonjourRef, uint32_t flags, uint32_t interfaceIndex, BonjourError,
                       const char* fullName, uint16_t type, uint16_t recordClass,
                       uint16_t dataLength, const void* data, uint32_t ttl, void* context);

  void resolved(BonjourRef resolve, uint32_t interfaceIndex, const char* fullName,
                const char* hostTarget, uint16_t port);
  void addressFound(BonjourRef lookup, const sockaddr* address);
  void close(const std::vector<BonjourRef>& refs);
  // An error reply: the daemon's departure ends the whole browse, anything else is ignored.
  void replyFailed(BonjourError error);
  void releaseAll();

  const BonjourApi& api_;
  DiscoveryRun& run_;
  std::vector<BonjourRef> operations_;  // in the order they were opened
  std::map<BonjourRef, PendingLookup> pendingLookups_;
  BonjourRef processing_ = nullptr;  // the operation whose replies are running
  bool processingClosed_ = false;    // it was closed by its own reply
  bool daemonGone_ = false;          // released at the end of the walk that saw it
  int walksUntilRebrowse_ = -1;      // counting down while no browse is open
};

}  // namespace engine
