// The Avahi back end over a stand-in client library whose browse events and resolver answers the
// input scripts. Each resolver is freed once, by its own answer or with the client; reports carry
// an address of a known family.
//
// Script steps {what, payload}: what % 3 = 0 a browse event {event, protocol, name text, flags:
// bit 0 no type, bit 1 no domain}; 1 an answer to an open resolver {which, event, name text,
// address protocol, 16 address bytes, port u16, bit 0 of a flags byte: no address}; 2 nothing.
// Resolvers still open at the end fail.

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_reader.h"
#include "discovery/system_dnssd.h"
#include "discovery/system_dnssd_api.h"
#include "fuzz_support.h"

using namespace engine;

namespace {

// One slot for each resolver handed out; the slot's address doubles as the library handle, so a
// handle leads straight back to its callback and open flag.
struct Resolver {
  bool open = false;
  AvahiResolveCallback callback = nullptr;
  void* userdata = nullptr;
};
constexpr size_t kResolvers = 64;
std::array<Resolver, kResolvers> resolvers;
// Captured when the browser is created, so the script can raise browse events by calling straight
// into the code under test.
AvahiBrowseCallback browseCallback = nullptr;
void* browseUserdata = nullptr;
bool browserOpen = false;

template <typename T>
T* dummy() {
  static char storage;
  return reinterpret_cast<T*>(&storage);
}

AvahiApi standIn() {
  AvahiApi a{};
  a.threadedPollNew = [] { return dummy<AvahiThreadedPoll>(); };
  // Polling and locking do nothing because no second thread exists here: callbacks run on the
  // fuzzer's own thread, from the script loop.
  a.threadedPollFree = [](AvahiThreadedPoll*) {};
  a.threadedPollGet = [](AvahiThreadedPoll*) -> const AvahiPoll* { return dummy<AvahiPoll>(); };
  a.threadedPollStart = [](AvahiThreadedPoll*) { return 0; };
  a.threadedPollStop = [](AvahiThreadedPoll*) { return 0; };
  a.threadedPollLock = [](AvahiThreadedPoll*) {};
  a.threadedPollUnlock = [](AvahiThreadedPoll*) {};
  a.clientNew = [](const AvahiPoll*, int, AvahiClientCallback, void*, int*) { return dummy<AvahiClient>(); };
  a.clientFree = [](AvahiClient*) {
    for (Resolver& r : resolvers) r.open = false;  // the client takes its resolvers with it
  };
  a.clientErrno = [](AvahiClient*) { return -1; };
  a.browserNew = [](AvahiClient*, AvahiIfIndex, AvahiProtocol, const char*, const char*, int, AvahiBrowseCallback cb,
                    void* userdata) {
    browseCallback = cb;
    browseUserdata = userdata;
    browserOpen = true;
    return dummy<AvahiServiceBrowser>();
  };
  a.browserFree = [](AvahiServiceBrowser*) {
    FUZZ_CHECK(browserOpen);
    browserOpen = false;
    return 0;
  };
  a.resolverNew = [](AvahiClient*, AvahiIfIndex, AvahiProtocol, const char* name, const char* type, const char* domain,
                     AvahiProtocol, int, AvahiResolveCallback cb, void* userdata) -> AvahiServiceResolver* {
    FUZZ_CHECK(name && type && domain);
    for (Resolver& r : resolvers) {
      if (r.open) continue;
      r = Resolver{true, cb, userdata};
      return reinterpret_cast<AvahiServiceResolver*>(&r);
    }
    // With all slots open the request fails with null, the way the real library reports that it
    // could not create a resolver.
    return nullptr;
  };
  a.resolverFree = [](AvahiServiceResolver* s) {
    auto* r = reinterpret_cast<Resolver*>(s);
    // The open flag catches a second free, and also a free that comes after clientFree has already
    // taken the resolver away.
    FUZZ_CHECK(r >= resolvers.data() && r < resolvers.data() + kResolvers && r->open);
    r->open = false;
    return 0;
  };
  return a;
}

// Receives what discovery finds. It stays running throughout, so discovery is never told to wind
// down in mid-script, and each report must have a name and an IPv4 or IPv6 address.
struct Run final : DiscoveryRun {
  bool running() const override { return true; }
  void report(const PhoneId&, int32_t kind, const char* name, const sockaddr* address, uint16_t) override {
    FUZZ_CHECK(kind == kDnsSdKind && name != nullptr);
    FUZZ_CHECK(address->sa_family == AF_INET || address->sa_family == AF_INET6);
  }
  void recordError(std::string_view, int32_t) override {}
};

// Delivers one answer as the library would. The callback may free the resolver, which clears
// r.open, so callers must look at the flag again afterwards. The protocol argument stays IPv4
// whatever family the address claims, so the two can disagree.
void answer(Resolver& r, AvahiResolverEvent event, const char* name, const AvahiAddress* address, uint16_t port) {
  auto* s = reinterpret_cast<AvahiServiceResolver*>(&r);
  r.callback(s, 2, kAvahiProtoInet, event, name, "_tovekwebcam._tcp", "local", "phone.local", address, port, nullptr,
             0, r.userdata);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AvahiApi api = standIn();
  fuzz::ByteReader in(data, size);
  // The slots are globals that outlive a run; clearing them keeps each input's result independent
  // of the inputs before it.
  for (Resolver& r : resolvers) r = Resolver{};
  Run run;
  {
    // The enclosing block destroys the browser before the final checks, which need its teardown to
    // have happened.
    auto browser = SystemDnsSdBrowser::start(api, run);
    FUZZ_CHECK(browser != nullptr);
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
      uint8_t what = in.byte() % 3;
      if (what == 0) {
        // Avahi defines browser events 0 to 4, so the remainder 5 is a value outside the enum. The
        // protocol below runs from -1 (unspecified) through 0 (IPv4) to 1 (IPv6).
        auto event = AvahiBrowserEvent(in.byte() % 6);
        AvahiProtocol protocol = AvahiProtocol(in.byte() % 3) - 1;
        std::string name = in.text();
        uint8_t flags = in.byte();
        browseCallback(dummy<AvahiServiceBrowser>(), 2, protocol, event, name.c_str(),
                       (flags & 1) ? nullptr : "_tovekwebcam._tcp", (flags & 2) ? nullptr : "local", 0,
                       browseUserdata);
      } else if (what == 1) {
        // Gathered anew at each step, since earlier events and answers open and free slots.
        std::vector<Resolver*> open;
        for (Resolver& r : resolvers)
          if (r.open) open.push_back(&r);
        uint8_t which = in.byte();
        auto event = AvahiResolverEvent(in.byte() % 3);
        std::string name = in.text();
        AvahiAddress address{};
        // Goes one past the known families: a byte of 7 gives 7 % 4 - 1 = 2, neither IPv4 nor
        // IPv6, which must not reach a report.
        address.proto = AvahiProtocol(in.byte() % 4) - 1;
        std::string bytes = in.bytes(16);
        // Copies as many bytes as were returned; when the input runs short, the rest of the
        // address stays zero.
        std::memcpy(address.data.ipv6, bytes.data(), bytes.size());
        uint16_t port = in.u16();
        bool noAddress = in.byte() & 1;
        // All fields are read even with no resolver open, so the script's byte layout does not
        // depend on that. With three open, a which of 7 picks index 7 % 3 = 1, the second.
        if (!open.empty()) answer(*open[which % open.size()], event, name.c_str(), noAddress ? nullptr : &address, port);
      }
    }
    // A failure for each resolver still waiting, with null name and address, must bring the
    // pending count to zero while the browser is still alive.
    for (Resolver& r : resolvers)
      if (r.open) answer(r, kAvahiResolverFailure, nullptr, nullptr, 0);
    FUZZ_CHECK(browser->pendingResolveCount() == 0);
  }
  // Destroying the browser has to have freed the browse handle and left no resolver open, whether
  // freed singly or with the client.
  FUZZ_CHECK(!browserOpen);
  for (Resolver& r : resolvers) FUZZ_CHECK(!r.open);
  return 0;
}
