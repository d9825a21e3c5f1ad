// The system DNS-SD back end on Windows: dnsapi.dll's DnsServiceBrowse, one DnsServiceResolve per
// record whose name carries a phone's id. Callbacks run on threads of the system, so a late
// completion must find its context in a process-wide list before touching it.

#include "discovery/system_dnssd.h"

#include "common/platform/net/sockets.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "common/platform/net/dynamic_library.h"
#include "discovery/instance_name.h"

namespace engine {
namespace {

// Declared here with their documented layouts: the mingw headers do not all carry them.
constexpr ULONG kQueryRequestVersion1 = 1;
constexpr DWORD kRequestPending = 9506;  // DNS_REQUEST_PENDING
constexpr DWORD kCancelled = 1223;       // ERROR_CANCELLED
constexpr int kFreeRecordList = 1;       // DnsFreeRecordList
constexpr int kDrainSteps = 20;          // of 100 ms
constexpr const wchar_t* kQueryName = L"_tovekwebcam._tcp.local";

using CancelHandle = void;  // DNS_SERVICE_CANCEL: one reserved pointer

// Records are allocated and freed by the system and walked through pNext, so the members after
// pName can be left out. Nothing here may allocate one or take its size.
struct DnsRecordHead {  // the leading members of DNS_RECORDW
  DnsRecordHead* pNext;
  wchar_t* pName;
};

// The system fills this in, so the order and types of the members must stay as they are, including
// those this code never reads.
struct ServiceInstance {  // DNS_SERVICE_INSTANCE
  wchar_t* pszInstanceName;
  wchar_t* pszHostName;
  uint32_t* ip4Address;  // network byte order
  uint8_t* ip6Address;   // 16 bytes
  WORD wPort;
  WORD wPriority;
  WORD wWeight;
  DWORD dwPropertyCount;
  wchar_t** keys;
  wchar_t** values;
  DWORD dwInterfaceIndex;
};

using BrowseCallback = void(WINAPI*)(DWORD status, void* context, DnsRecordHead* records);
using ResolveCallback = void(WINAPI*)(DWORD status, void* context, ServiceInstance* instance);

struct BrowseRequest {  // DNS_SERVICE_BROWSE_REQUEST
  ULONG Version;
  ULONG InterfaceIndex;
  const wchar_t* QueryName;
  BrowseCallback pBrowseCallback;
  void* pQueryContext;
};

struct ResolveRequest {  // DNS_SERVICE_RESOLVE_REQUEST
  ULONG Version;
  ULONG InterfaceIndex;
  wchar_t* QueryName;
  ResolveCallback pResolveCompletionCallback;
  void* pQueryContext;
};

struct DnsServiceApi {
  DWORD(WINAPI* browse)(BrowseRequest*, CancelHandle*) = nullptr;
  DWORD(WINAPI* browseCancel)(CancelHandle*) = nullptr;
  DWORD(WINAPI* resolve)(ResolveRequest*, CancelHandle*) = nullptr;
  DWORD(WINAPI* resolveCancel)(CancelHandle*) = nullptr;
  void(WINAPI* freeInstance)(ServiceInstance*) = nullptr;
  void(WINAPI* free)(void*, int) = nullptr;
};

// The lookup happens once and its result, null included, is kept for the process.
// DnsServiceFreeInstance is not among the required entry points, so freeInstance can be null in a
// usable table and is tested before each use.
const DnsServiceApi* dnsServiceApi() {
  static const DnsServiceApi* api = []() -> const DnsServiceApi* {
    static DnsServiceApi a;
    const DynamicLibrary* lib = DynamicLibrary::open("dnsapi.dll").release();
    if (!lib) return nullptr;
    a.browse = lib->function<decltype(a.browse)>("DnsServiceBrowse");
    a.browseCancel = lib->function<decltype(a.browseCancel)>("DnsServiceBrowseCancel");
    a.resolve = lib->function<decltype(a.resolve)>("DnsServiceResolve");
    a.resolveCancel = lib->function<decltype(a.resolveCancel)>("DnsServiceResolveCancel");
    a.freeInstance = lib->function<decltype(a.freeInstance)>("DnsServiceFreeInstance");
    a.free = lib->function<decltype(a.free)>("DnsFree");
    if (!a.browse || !a.browseCancel || !a.resolve || !a.resolveCancel || !a.free) return nullptr;
    return &a;
  }();
  return api;
}

// Browsers whose browse is on and the contexts of their resolves; callbacks running outside the
// lock are counted so a browser outlives them.
std::mutex gLock;
// Signalled with gLock held when the count falls to zero. The count covers the callbacks of all
// browsers together, so a browser being destroyed also waits for those working for another one.
std::condition_variable gCallbacksDone;
int gCallbacksRunning = 0;

// Keeps the low byte of each character: L'a' becomes 'a', and 0x0141 would become 0x41. The text
// must hold at least length characters, which report() checks before calling.
std::string lowBytes(const wchar_t* text, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = char(text[i] & 0xFF);
  return out;
}

}  // namespace

// The functions are static so that their addresses can serve as plain system callbacks. live() and
// browsing() hand out references to shared lists, which may be touched only while gLock is held.
struct SystemBrowseCallbacks {
  static std::vector<SystemDnsSdBrowser::ResolveContext*>& live() {
    static std::vector<SystemDnsSdBrowser::ResolveContext*> list;
    return list;
  }
  static std::vector<SystemDnsSdBrowser*>& browsing() {
    static std::vector<SystemDnsSdBrowser*> list;
    return list;
  }
  // Balances one increment of gCallbacksRunning. It takes gLock itself, so calling it with the
  // lock held would deadlock.
  static void callbackDone() {
    std::lock_guard lock(gLock);
    if (--gCallbacksRunning == 0) gCallbacksDone.notify_all();
  }

  // The context may point to a browser that is already gone, so the pointer is only compared until
  // it is found in browsing(). Finding it and raising the count happen under one lock: the
  // destructor either unlists the browser first, and self becomes null, or sees the count and
  // waits.
  static void WINAPI onBrowse(DWORD status, void* context, DnsRecordHead* records) {
    const DnsServiceApi& api = *dnsServiceApi();
    auto* self = static_cast<SystemDnsSdBrowser*>(context);
    {
      std::lock_guard lock(gLock);
      auto& list = browsing();
      if (std::find(list.begin(), list.end(), self) == list.end()) self = nullptr;
      else ++gCallbacksRunning;
    }
    if (self) handleRecords(*self, status, records);
    // The records are the callback's to free even when the browser is gone. This has to follow
    // handleRecords(), which reads names straight out of them.
    if (records) api.free(records, kFreeRecordList);
    if (self) callbackDone();
  }

  // Runs with gLock released; the caller's count keeps the browser alive meanwhile. A cancelled
  // browse is how a run normally ends, so that status is not recorded as an error.
  static void handleRecords(SystemDnsSdBrowser& browser, DWORD status, DnsRecordHead* records) {
    SystemDnsSdBrowser* self = &browser;
    const DnsServiceApi& api = *dnsServiceApi();
    if (status != 0 && status != kCancelled) self->run_.recordError("mc", 682);
    for (DnsRecordHead* r = records; r; r = r->pNext) {
      if (!r->pName) continue;
      size_t length = wcslen(r->pName);
      // The length is tested first so that the index lies inside the name. Only the position of
      // the dot is judged, not the characters before it: with N id digits, a name needs at least N
      // + 1 characters and a dot at index N.
      if (length < kInstanceIdDigits + 1 || r->pName[kInstanceIdDigits] != L'.') continue;
      auto* resolveContext = new SystemDnsSdBrowser::ResolveContext{self, {}};
      {
        // The browser is looked up again for each record, since its destructor may have unlisted
        // it while this loop ran. The context is listed before the resolve starts because a
        // completion can arrive on another thread at once, and onResolve() ignores a context it
        // does not find.
        std::lock_guard lock(gLock);
        auto& browsers = browsing();
        if (std::find(browsers.begin(), browsers.end(), self) == browsers.end()) {
          delete resolveContext;  // the run is ending
          return;
        }
        live().push_back(resolveContext);
      }
      ResolveRequest request{kQueryRequestVersion1, 0, r->pName, &onResolve, resolveContext};
      // Pending is the result that means success here; any other value, zero included, is recorded
      // as a failure.
      if (api.resolve(&request, &resolveContext->cancel) != kRequestPending) {
        // The context stays listed until the run ends, as a resolve that never completes.
        self->run_.recordError("mc.gle" + std::to_string(GetLastError()), 700);
      }
    }
  }

  // The context pointer is only compared until it is found in live(). Whoever takes it off the
  // list, this callback or the browser's destructor, is the one that deletes it, so it is deleted
  // exactly once.
  static void WINAPI onResolve(DWORD status, void* context, ServiceInstance* instance) {
    auto* resolveContext = static_cast<SystemDnsSdBrowser::ResolveContext*>(context);
    SystemDnsSdBrowser* owner = nullptr;
    {
      std::lock_guard lock(gLock);
      auto& list = live();
      auto it = std::find(list.begin(), list.end(), resolveContext);
      if (it != list.end()) {
        owner = resolveContext->owner;
        list.erase(it);
        delete resolveContext;
        // Counted before gLock is released, or the owner could be destroyed between here and
        // report(). The condition must match the one below, so that each increment meets its
        // callbackDone().
        if (status == 0 && instance) ++gCallbacksRunning;  // the owner waits for it
      }
    }
    if (owner && status == 0 && instance) {
      report(*owner, *instance);
      callbackDone();
    }
    const DnsServiceApi& api = *dnsServiceApi();
    // Freed after report() has read it, and also when no owner was found.
    if (instance && api.freeInstance) api.freeInstance(instance);
  }

  // An instance carrying both an IPv4 and an IPv6 address is reported twice, with the same id and
  // port. The port is converted to network order once, while the addresses are copied byte for
  // byte because they are in that order already.
  static void report(SystemDnsSdBrowser& self, const ServiceInstance& instance) {
    DiscoveryRun& run = self.run_;
    if (!instance.pszInstanceName || wcslen(instance.pszInstanceName) < kInstanceIdDigits) {
      run.recordError("mc", 564);
      return;
    }
    PhoneId id = phoneIdFromInstanceName(lowBytes(instance.pszInstanceName, kInstanceIdDigits));
    uint16_t port = htons(instance.wPort);
    if (instance.ip4Address) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = port;
      std::memcpy(&a.sin_addr, instance.ip4Address, 4);
      if (run.running()) run.report(id, kDnsSdKind, "", reinterpret_cast<sockaddr*>(&a), port);
    }
    if (instance.ip6Address) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = port;
      std::memcpy(&a.sin6_addr, instance.ip6Address, 16);
      if (run.running()) run.report(id, kDnsSdKind, "", reinterpret_cast<sockaddr*>(&a), port);
    }
  }
};

// On failure the unique_ptr destroys the browser, and its destructor takes it off browsing()
// again. That destructor locks gLock, so the lock must be released before any return.
std::unique_ptr<SystemDnsSdBrowser> SystemDnsSdBrowser::start(const AvahiApi& api,
                                                             DiscoveryRun& run) {
  const DnsServiceApi* dns = dnsServiceApi();
  if (!dns) return nullptr;
  std::unique_ptr<SystemDnsSdBrowser> b(new SystemDnsSdBrowser(api, run));
  {
    // Listed before the browse begins, because onBrowse() drops the records of a browser it cannot
    // find.
    std::lock_guard lock(gLock);
    SystemBrowseCallbacks::browsing().push_back(b.get());
  }
  BrowseRequest request{kQueryRequestVersion1, 0, kQueryName, &SystemBrowseCallbacks::onBrowse,
                        b.get()};
  if (dns->browse(&request, &b->browseCancel_) != kRequestPending) return nullptr;
  // Only a marker: the destructor tests it for null to learn whether there is a browse to cancel,
  // and nothing here uses it as an Avahi object.
  b->browser_ = reinterpret_cast<AvahiServiceBrowser*>(&b->browseCancel_);  // browse is on
  return b;
}

// The order matters: stop new records, give open resolves up to 20 x 100 ms = 2 s to complete,
// unlist the browser and its contexts, wait for running callbacks, then cancel what is left. The
// browser stays listed during the 2 s so that late answers still find their owner.
SystemDnsSdBrowser::~SystemDnsSdBrowser() {
  const DnsServiceApi* dns = dnsServiceApi();
  if (!dns) return;
  if (browser_) dns->browseCancel(&browseCancel_);
  for (int i = 0; i < kDrainSteps && pendingResolveCount() > 0; ++i) sleepMilliseconds(100);
  std::vector<ResolveContext*> left;
  {
    // A unique_lock, because the wait below has to release gLock for callbackDone() to lower the
    // count.
    std::unique_lock lock(gLock);
    auto& browsers = SystemBrowseCallbacks::browsing();
    browsers.erase(std::remove(browsers.begin(), browsers.end(), this), browsers.end());
    auto& list = SystemBrowseCallbacks::live();
    // live() holds the contexts of all browsers, so only this one's are moved out. erase() already
    // returns the next element, so the iterator advances only when nothing was erased.
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->owner == this) {
        left.push_back(*it);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    // A callback that found this browser before this point may still be running.
    gCallbacksDone.wait(lock, [] { return gCallbacksRunning == 0; });
  }
  // Unlisted first, so a completion the cancel brings finds nothing to report.
  for (ResolveContext* c : left) {
    // The context was created with its cancel handle zeroed, so a null pointer means the resolve
    // left nothing to cancel.
    if (c->cancel.reserved) dns->resolveCancel(&c->cancel);
    delete c;
  }
}

// Takes gLock itself, so the destructor has to poll it before locking.
size_t SystemDnsSdBrowser::pendingResolveCount() {
  std::lock_guard lock(gLock);
  const auto& list = SystemBrowseCallbacks::live();
  return size_t(std::count_if(list.begin(), list.end(),
                              [this](const ResolveContext* c) { return c->owner == this; }));
}

}  // namespace engine
