// The Bonjour back end over a stand-in library whose replies the input scripts: browse, resolve,
// address and record replies to whichever operation is open, with handles reused as soon as they
// are released (as the real library's allocator does). Every handle the browser uses is live, and
// once it is gone every operation it opened has been released exactly once.
//
// Script: first byte bit 0 = the library has an address lookup. Then steps of
// {what, which, payload}: what % 4 = 0 browse reply {flags, instance text}, 1 resolve reply
// {flags, full name text, host text, port u16}, 2 address or record reply {flags, family or
// length, bytes}, 3 nothing; which picks the open operation of that kind. The browser polls after
// every step.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "byte_reader.h"
#include "discovery/bonjour_browser.h"
#include "fuzz_support.h"

using namespace engine;

namespace {

enum class Kind { Browse, Resolve, Address, Record };

struct Op {
  bool live = false;
  Kind kind = Kind::Browse;
  void* callback = nullptr;
  void* context = nullptr;
  uint16_t recordType = 0;
  std::vector<std::function<void()>> queued;
};

constexpr size_t kPool = 48;
std::array<Op, kPool> pool;
int readableFd = -1;
size_t released = 0;
size_t opened = 0;

BonjourRef take(Kind kind, void* callback, void* context, uint16_t recordType = 0) {
  for (Op& op : pool) {
    if (op.live) continue;
    op = Op{};
    op.live = true;
    op.kind = kind;
    op.callback = callback;
    op.context = context;
    op.recordType = recordType;
    ++opened;
    return reinterpret_cast<BonjourRef>(&op);
  }
  return nullptr;  // the stand-in is full: a failed start
}

Op& live(BonjourRef ref) {
  Op* op = reinterpret_cast<Op*>(ref);
  FUZZ_CHECK(op >= pool.data() && op < pool.data() + kPool);
  FUZZ_CHECK(op->live);  // never a released handle
  return *op;
}

BonjourEntryPoints entryPoints(bool addressLookup) {
  BonjourEntryPoints e;
  e.browse = [](BonjourRef* ref, uint32_t, uint32_t, const char*, const char*, BonjourBrowseReply reply, void* ctx) {
    *ref = take(Kind::Browse, reinterpret_cast<void*>(reply), ctx);
    return *ref ? kBonjourNoError : kBonjourServiceNotRunning;
  };
  e.resolve = [](BonjourRef* ref, uint32_t, uint32_t, const char* name, const char* type, const char* domain,
                 BonjourResolveReply reply, void* ctx) {
    FUZZ_CHECK(name && type && domain);
    *ref = take(Kind::Resolve, reinterpret_cast<void*>(reply), ctx);
    return *ref ? kBonjourNoError : kBonjourServiceNotRunning;
  };
  if (addressLookup)
    e.getAddrInfo = [](BonjourRef* ref, uint32_t, uint32_t, uint32_t, const char* host, BonjourAddressReply reply,
                       void* ctx) {
      FUZZ_CHECK(host != nullptr);
      *ref = take(Kind::Address, reinterpret_cast<void*>(reply), ctx);
      return *ref ? kBonjourNoError : kBonjourServiceNotRunning;
    };
  e.queryRecord = [](BonjourRef* ref, uint32_t, uint32_t, const char* name, uint16_t type, uint16_t,
                     BonjourRecordReply reply, void* ctx) {
    FUZZ_CHECK(name != nullptr);
    *ref = take(Kind::Record, reinterpret_cast<void*>(reply), ctx, type);
    return *ref ? kBonjourNoError : kBonjourServiceNotRunning;
  };
  e.sockFd = [](BonjourRef ref) {
    live(ref);
    return readableFd;
  };
  e.processResult = [](BonjourRef ref) {
    Op& op = live(ref);
    auto replies = std::move(op.queued);
    op.queued.clear();
    for (auto& r : replies) r();
    return kBonjourNoError;
  };
  e.deallocate = [](BonjourRef ref) {
    live(ref).live = false;
    ++released;
  };
  return e;
}

struct Run final : DiscoveryRun {
  bool running() const override { return true; }
  void report(const PhoneId&, int32_t kind, const char* name, const sockaddr* address, uint16_t) override {
    FUZZ_CHECK(kind == kDnsSdKind && name != nullptr);
    FUZZ_CHECK(address->sa_family == AF_INET || address->sa_family == AF_INET6);
  }
  void recordError(std::string_view, int32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int fds[2];
  if (pipe(fds) != 0 || write(fds[1], "x", 1) != 1) std::abort();
  readableFd = fds[0];  // always readable: every walk looks at every operation at once
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  for (Op& op : pool) op = Op{};
  released = opened = 0;
  BonjourApi api(entryPoints(in.byte() & 1));
  Run run;
  {
    BonjourBrowser browser(api, run);
    if (!browser.startBrowse()) return 0;
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
      uint8_t what = in.byte() % 4;
      uint8_t which = in.byte();
      static constexpr Kind kinds[] = {Kind::Browse, Kind::Resolve, Kind::Address, Kind::Record};
      std::vector<Op*> candidates;
      for (Op& op : pool)
        if (op.live && (op.kind == kinds[what] || (what == 2 && op.kind == Kind::Record))) candidates.push_back(&op);
      uint8_t flags = in.byte();
      BonjourError error = (flags & 1) ? -65537 : kBonjourNoError;
      uint32_t interfaceIndex = flags >> 4;
      if (what == 3 || candidates.empty()) {
        browser.poll();
        continue;
      }
      Op* op = candidates[which % candidates.size()];
      BonjourRef ref = reinterpret_cast<BonjourRef>(op);
      void* ctx = op->context;
      if (op->kind == Kind::Browse) {
        std::string name = in.text();
        op->queued.push_back([=] {
          reinterpret_cast<BonjourBrowseReply>(op->callback)(ref, 2, interfaceIndex, error, name.c_str(),
                                                             kServiceType, "local.", ctx);
        });
      } else if (op->kind == Kind::Resolve) {
        std::string full = in.text(), host = in.text();
        uint16_t port = in.u16();
        op->queued.push_back([=] {
          reinterpret_cast<BonjourResolveReply>(op->callback)(ref, 0, interfaceIndex, error, full.c_str(),
                                                              host.c_str(), port, 0, nullptr, ctx);
        });
      } else if (op->kind == Kind::Address) {
        uint8_t family = in.byte();
        std::string bytes = in.bytes(16);
        op->queued.push_back([=] {
          sockaddr_storage s{};
          if (family & 1) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            std::memcpy(&a->sin6_addr, bytes.data(), std::min<size_t>(16, bytes.size()));
          } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = (family & 2) ? AF_UNIX : AF_INET;
            std::memcpy(&a->sin_addr, bytes.data(), std::min<size_t>(4, bytes.size()));
          }
          reinterpret_cast<BonjourAddressReply>(op->callback)(ref, 2, interfaceIndex, error, "phone.local.",
                                                              reinterpret_cast<sockaddr*>(&s), 120, ctx);
        });
      } else {
        std::string bytes = in.text();
        uint16_t type = op->recordType;
        op->queued.push_back([=] {
          reinterpret_cast<BonjourRecordReply>(op->callback)(ref, 2, interfaceIndex, error, "phone.local.", type, 1,
                                                             uint16_t(bytes.size()), bytes.data(), 120, ctx);
        });
      }
      browser.poll();
    }
    FUZZ_CHECK(browser.openOperations() + released == opened);  // nothing open is lost track of
  }
  FUZZ_CHECK(released == opened);
  return 0;
}
