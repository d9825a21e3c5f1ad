#pragma once
// The system DNS-SD library's entry points, loaded at run time. They are the few of Avahi's
// client library the Linux back end uses (system_dnssd_api_avahi.cpp); only the types those
// entry points need are declared here. On Windows (system_dnssd_api_dnsapi.cpp) the table only
// says whether dnsapi.dll can serve, and its back end looks up its own entry points.

#include <cstdint>

namespace engine {

class DynamicLibrary;

struct AvahiClient;
struct AvahiPoll;
struct AvahiThreadedPoll;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;
struct AvahiStringList;

using AvahiIfIndex = int;
using AvahiProtocol = int;
inline constexpr AvahiIfIndex kAvahiIfUnspec = -1;
inline constexpr AvahiProtocol kAvahiProtoInet = 0;
inline constexpr AvahiProtocol kAvahiProtoInet6 = 1;
inline constexpr AvahiProtocol kAvahiProtoUnspec = -1;

enum AvahiBrowserEvent : int {
  kAvahiBrowserNew = 0,
  kAvahiBrowserRemove = 1,
  kAvahiBrowserCacheExhausted = 2,
  kAvahiBrowserAllForNow = 3,
  kAvahiBrowserFailure = 4,
};
enum AvahiResolverEvent : int { kAvahiResolverFound = 0, kAvahiResolverFailure = 1 };

struct AvahiAddress {
  AvahiProtocol proto;
  union {
    uint8_t ipv6[16];
    uint32_t ipv4;  // network byte order
  } data;
};

using AvahiClientCallback = void (*)(AvahiClient*, int state, void* userdata);
using AvahiBrowseCallback = void (*)(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol,
                                     AvahiBrowserEvent, const char* name, const char* type,
                                     const char* domain, int flags, void* userdata);
using AvahiResolveCallback = void (*)(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                                      AvahiResolverEvent, const char* name, const char* type,
                                      const char* domain, const char* hostName,
                                      const AvahiAddress* address, uint16_t port,
                                      AvahiStringList* txt, int flags, void* userdata);

struct AvahiApi {
  // Loaded once per process and kept; null when a library or an entry point is missing.
  static const AvahiApi* instance();
  // Empty entry points, for a stand-in of the library to fill in.
  AvahiApi() = default;

  AvahiThreadedPoll* (*threadedPollNew)();
  void (*threadedPollFree)(AvahiThreadedPoll*);
  const AvahiPoll* (*threadedPollGet)(AvahiThreadedPoll*);
  int (*threadedPollStart)(AvahiThreadedPoll*);
  int (*threadedPollStop)(AvahiThreadedPoll*);
  void (*threadedPollLock)(AvahiThreadedPoll*);
  void (*threadedPollUnlock)(AvahiThreadedPoll*);
  AvahiClient* (*clientNew)(const AvahiPoll*, int flags, AvahiClientCallback, void*, int* error);
  void (*clientFree)(AvahiClient*);
  int (*clientErrno)(AvahiClient*);
  AvahiServiceBrowser* (*browserNew)(AvahiClient*, AvahiIfIndex, AvahiProtocol, const char* type,
                                     const char* domain, int flags, AvahiBrowseCallback, void*);
  int (*browserFree)(AvahiServiceBrowser*);
  AvahiServiceResolver* (*resolverNew)(AvahiClient*, AvahiIfIndex, AvahiProtocol,
                                       const char* name, const char* type, const char* domain,
                                       AvahiProtocol addressProtocol, int flags,
                                       AvahiResolveCallback, void*);
  int (*resolverFree)(AvahiServiceResolver*);

 private:
  static AvahiApi* load();
  DynamicLibrary* common_ = nullptr;
  DynamicLibrary* client_ = nullptr;
};

}  // namespace engine
