// A dnssd.dll of our own with the Bonjour client entry points the library loads. It knows one
// phone, chosen by the test: TEST_DNSSD_PHONE = "<instance name>;<IPv4 address>;<port>".
// Every operation answers through a loopback datagram socket of its own, so the caller's
// wait on the operation's socket works as with the real service. TEST_DNSSD_LOG, when set,
// names a file that gets one line per call, and "loaded" when the library is loaded.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

// The four functions that begin an operation log the call and hand over to start(), which queues
// one datagram for each reply to come, here none or one. The caller waits on the socket from
// DNSServiceRefSockFD, then calls DNSServiceProcessResult, which takes a datagram and runs the
// stored callback on the caller's own thread. No phone is stored in the operation: choosePhone()
// parses the setting anew whenever one is needed. DNSServiceRefDeallocate ends the operation and
// gives back the Winsock reference that start() took.
#define DNSSD_API __stdcall

namespace {

constexpr int32_t kNoError = 0;
constexpr int32_t kBadParam = -65540;
constexpr int32_t kNoSuchName = -65538;
constexpr uint32_t kFlagsAdd = 0x2;
constexpr uint16_t kTypeA = 1;
// Resolve replies hand out this name, and address and record queries are compared with it exactly,
// trailing dot included.
constexpr const char* kHostTarget = "sim-phone.local.";

struct Phone {
  std::string instance;
  in_addr address{};
  uint16_t port = 0;
  bool valid = false;
};

Phone choosePhone() {
  Phone p;
  const char* text = std::getenv("TEST_DNSSD_PHONE");
  if (!text) return p;
  std::string all(text);
  size_t a = all.find(';'), b = all.find(';', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return p;
  p.instance = all.substr(0, a);
  std::string address = all.substr(a + 1, b - a - 1);
  int port = std::atoi(all.c_str() + b + 1);
  // atoi gives 0 for text without digits, which the range check rejects. The check must use the
  // int: 70000 would wrap to 4464 in the cast below and look like a real port.
  p.valid = !p.instance.empty() && inet_pton(AF_INET, address.c_str(), &p.address) == 1 && port > 0 && port < 65536;
  p.port = uint16_t(port);
  return p;
}

void note(const std::string& line) {
  static std::mutex lock;
  // From the process's environment itself, which may have changed since the C runtime started.
  char path[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("TEST_DNSSD_LOG", path, sizeof path);
  // The result is 0 for an unset variable and the needed size for a path that doesn't fit; either
  // way nothing is logged.
  if (n == 0 || n >= sizeof path) return;
  std::lock_guard guard(lock);
  if (FILE* f = std::fopen(path, "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

enum class Kind { Browse, Resolve, Address, Record };

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) note("loaded");
  return TRUE;
}

// The library's opaque operation.
struct _DNSServiceRef_t {
  Kind kind = Kind::Browse;
  // Stored untyped; kind decides which reply type it is cast back to, so the two must be set
  // together.
  void* callback = nullptr;
  void* context = nullptr;
  uint32_t interfaceIndex = 0;
  uint16_t recordType = 0;
  std::string name;
  SOCKET socket = INVALID_SOCKET;
  // Holds the port the system picked once start() has run, so that the socket can send to itself.
  sockaddr_in self{};
  // Only the number of entries matters; the values are never read.
  std::deque<int> pending;  // replies still to give, one datagram each
};
using DNSServiceRef = _DNSServiceRef_t*;

// The calling convention is part of these types: on 32-bit x86 a mismatch with the caller's
// function would upset the stack.
typedef void(DNSSD_API* BrowseReply)(DNSServiceRef, uint32_t, uint32_t, int32_t, const char*, const char*,
                                     const char*, void*);
typedef void(DNSSD_API* ResolveReply)(DNSServiceRef, uint32_t, uint32_t, int32_t, const char*, const char*,
                                      uint16_t, uint16_t, const unsigned char*, void*);
typedef void(DNSSD_API* AddressReply)(DNSServiceRef, uint32_t, uint32_t, int32_t, const char*,
                                      const sockaddr*, uint32_t, void*);
typedef void(DNSSD_API* RecordReply)(DNSServiceRef, uint32_t, uint32_t, int32_t, const char*, uint16_t,
                                     uint16_t, uint16_t, const void*, uint32_t, void*);

namespace {

// An operation whose socket is readable once for each reply it will give.
int32_t start(DNSServiceRef* out, Kind kind, void* callback, void* context, uint32_t interfaceIndex,
              const std::string& name, int replies) {
  // On every failure *out is left unwritten, so callers may read it only after kNoError.
  if (!out || !callback) return kBadParam;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return kBadParam;
  auto* op = new _DNSServiceRef_t;
  op->kind = kind;
  op->callback = callback;
  op->context = context;
  op->interfaceIndex = interfaceIndex;
  op->name = name;
  op->socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  op->self.sin_family = AF_INET;
  op->self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof op->self;
  // Port 0 in self asks bind for any free port, and getsockname then writes the real one back.
  // Without it the sends below would have no usable destination.
  if (op->socket == INVALID_SOCKET || bind(op->socket, (sockaddr*)&op->self, sizeof op->self) != 0 ||
      getsockname(op->socket, (sockaddr*)&op->self, &length) != 0) {
    if (op->socket != INVALID_SOCKET) closesocket(op->socket);
    delete op;
    WSACleanup();
    return kBadParam;
  }
  // With zero replies the operation still succeeds, but its socket never becomes readable, so the
  // caller's wait simply runs out.
  for (int i = 0; i < replies; ++i) {
    op->pending.push_back(i);
    char byte = 0;
    sendto(op->socket, &byte, 1, 0, (sockaddr*)&op->self, sizeof op->self);
  }
  *out = op;
  return kNoError;
}

bool namesThePhone(const Phone& phone, const std::string& name) {
  // rfind with position 0 can match only at the start, so the full service name that begins with
  // the instance is accepted too.
  return phone.valid && name.rfind(phone.instance, 0) == 0;
}

}  // namespace

extern "C" {

int32_t DNSSD_API DNSServiceBrowse(DNSServiceRef* ref, uint32_t, uint32_t interfaceIndex, const char* type,
                                   const char* domain, BrowseReply reply, void* context) {
  note(std::string("browse ") + (type ? type : "-") + " " + (domain ? domain : "-"));
  Phone phone = choosePhone();
  // 17 is the length of the whole literal, so a type with a trailing dot or domain after it also
  // matches.
  bool ours = type && std::strncmp(type, "_tovekwebcam._tcp", 17) == 0;
  return start(ref, Kind::Browse, (void*)reply, context, interfaceIndex, type ? type : "", ours && phone.valid ? 1 : 0);
}

int32_t DNSSD_API DNSServiceResolve(DNSServiceRef* ref, uint32_t, uint32_t interfaceIndex, const char* name,
                                    const char* type, const char* domain, ResolveReply reply, void* context) {
  note(std::string("resolve ") + (name ? name : "-") + " " + (type ? type : "-") + " " + (domain ? domain : "-"));
  if (!name || !type || !domain) return kBadParam;
  return start(ref, Kind::Resolve, (void*)reply, context, interfaceIndex, name,
               namesThePhone(choosePhone(), name) ? 1 : 0);
}

int32_t DNSSD_API DNSServiceGetAddrInfo(DNSServiceRef* ref, uint32_t, uint32_t interfaceIndex, uint32_t protocol,
                                        const char* host, AddressReply reply, void* context) {
  note(std::string("addrinfo ") + (host ? host : "-") + " " + std::to_string(protocol));
  if (!host) return kBadParam;
  return start(ref, Kind::Address, (void*)reply, context, interfaceIndex, host,
               std::strcmp(host, kHostTarget) == 0 ? 1 : 0);
}

int32_t DNSSD_API DNSServiceQueryRecord(DNSServiceRef* ref, uint32_t, uint32_t interfaceIndex, const char* name,
                                        uint16_t type, uint16_t, RecordReply reply, void* context) {
  note(std::string("query ") + (name ? name : "-") + " " + std::to_string(type));
  if (!name) return kBadParam;
  int32_t r = start(ref, Kind::Record, (void*)reply, context, interfaceIndex, name,
                    std::strcmp(name, kHostTarget) == 0 && type == kTypeA ? 1 : 0);
  // *ref is set only when start() succeeded, hence the test before it is followed.
  if (r == kNoError) (*ref)->recordType = type;
  return r;
}

int DNSSD_API DNSServiceRefSockFD(DNSServiceRef ref) { return ref ? int(ref->socket) : -1; }

int32_t DNSSD_API DNSServiceProcessResult(DNSServiceRef ref) {
  if (!ref) return kBadParam;
  char byte;
  // The socket is a blocking one, so a call made before it is readable waits here.
  if (recv(ref->socket, &byte, 1, 0) != 1 || ref->pending.empty()) return kNoSuchName;
  ref->pending.pop_front();
  Phone phone = choosePhone();
  // The datagram and its pending entry are already used up here, so the reply is lost, not
  // postponed.
  if (!phone.valid) return kNoSuchName;
  // Nothing reads ref after a callback returns, so a callback may deallocate its own operation.
  switch (ref->kind) {
    case Kind::Browse:
      ((BrowseReply)ref->callback)(ref, kFlagsAdd, ref->interfaceIndex, kNoError, phone.instance.c_str(),
                                   "_tovekwebcam._tcp.", "local.", ref->context);
      break;
    case Kind::Resolve: {
      // The strings and addresses passed to callbacks are locals of this call; a callback must
      // copy what it wants to keep.
      std::string full = phone.instance + "._tovekwebcam._tcp.local.";
      ((ResolveReply)ref->callback)(ref, 0, ref->interfaceIndex, kNoError, full.c_str(), kHostTarget,
                                    htons(phone.port), 0, (const unsigned char*)"", ref->context);
      break;
    }
    case Kind::Address: {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr = phone.address;
      ((AddressReply)ref->callback)(ref, 0, ref->interfaceIndex, kNoError, kHostTarget, (sockaddr*)&a, 120,
                                    ref->context);
      break;
    }
    // The data is the bare four address bytes in network order, not a sockaddr as in the address
    // reply.
    case Kind::Record:
      ((RecordReply)ref->callback)(ref, 0, ref->interfaceIndex, kNoError, kHostTarget, kTypeA, 1, 4,
                                   &phone.address, 120, ref->context);
      break;
  }
  return kNoError;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef ref) {
  if (!ref) return;
  note("deallocate " + ref->name);
  // The socket is closed before WSACleanup, because the last cleanup in the process shuts Winsock
  // down.
  closesocket(ref->socket);
  delete ref;
  WSACleanup();
}

}  // extern "C"
