// A dnsapi.dll of our own with the system DNS-SD service entry points. A browse answers once,
// from a thread of its own as the system does, with three records: the phone the test chose
// (TEST_DNSAPI_PHONE = "<32-character instance>;<IPv4>;<port>[;<IPv6>]"), a short name and a
// long name without the '.' after the id. A resolve answers from its own thread with the
// chosen addresses. FakeDnsapiResolveCount tells how many resolves were started.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>

namespace {

struct Record {  // DNS_RECORDW
  Record* pNext;
  wchar_t* pName;
  WORD wType;
  WORD wDataLength;
  DWORD Flags;
  DWORD dwTtl;
  DWORD dwReserved;
  BYTE data[40];
};

struct Instance {  // DNS_SERVICE_INSTANCE
  wchar_t* pszInstanceName;
  wchar_t* pszHostName;
  DWORD* ip4Address;
  BYTE* ip6Address;
  WORD wPort;
  WORD wPriority;
  WORD wWeight;
  DWORD dwPropertyCount;
  wchar_t** keys;
  wchar_t** values;
  DWORD dwInterfaceIndex;
};

using BrowseCallback = void(WINAPI*)(DWORD, void*, Record*);
using ResolveCallback = void(WINAPI*)(DWORD, void*, Instance*);

struct BrowseRequest {
  ULONG Version;
  ULONG InterfaceIndex;
  const wchar_t* QueryName;
  BrowseCallback callback;
  void* context;
};

struct ResolveRequest {
  ULONG Version;
  ULONG InterfaceIndex;
  wchar_t* QueryName;
  ResolveCallback callback;
  void* context;
};

constexpr DWORD kPending = 9506;
constexpr DWORD kInvalidParameter = 87;
std::atomic<int> gResolves{0};

struct Phone {
  std::string instance;
  std::string ipv4;
  int port = 0;
  std::string ipv6;
};

Phone chosenPhone() {
  char text[512] = {};
  Phone p;
  if (!GetEnvironmentVariableA("TEST_DNSAPI_PHONE", text, sizeof text)) return p;
  std::string s = text;
  size_t a = s.find(';'), b = s.find(';', a + 1), c = s.find(';', b + 1);
  if (a == std::string::npos || b == std::string::npos) return p;
  p.instance = s.substr(0, a);
  p.ipv4 = s.substr(a + 1, b - a - 1);
  p.port = std::atoi(s.substr(b + 1, c - b - 1).c_str());
  if (c != std::string::npos) p.ipv6 = s.substr(c + 1);
  return p;
}

wchar_t* wideCopy(const std::string& s) {
  auto* w = new wchar_t[s.size() + 1];
  for (size_t i = 0; i < s.size(); ++i) w[i] = wchar_t(static_cast<unsigned char>(s[i]));
  w[s.size()] = 0;
  return w;
}

Record* record(const std::string& name, Record* next) {
  auto* r = new Record{};
  r->pNext = next;
  r->pName = wideCopy(name);
  r->wType = 12;  // PTR
  return r;
}

}  // namespace

extern "C" {

DWORD WINAPI DnsServiceBrowse(BrowseRequest* request, void* cancel) {
  if (!request || !cancel || request->Version != 1 || !request->callback ||
      !request->QueryName || std::wcscmp(request->QueryName, L"_tovekwebcam._tcp.local") != 0)
    return kInvalidParameter;
  *static_cast<void**>(cancel) = request;  // any non-zero token
  BrowseRequest copy = *request;
  std::thread([copy] {
    std::string suffix = "._tovekwebcam._tcp.local";
    Record* list = record(chosenPhone().instance + suffix, nullptr);
    list = record("short" + suffix, list);
    list = record(std::string(40, 'a') + suffix, list);
    copy.callback(0, copy.context, list);
  }).detach();
  return kPending;
}

DWORD WINAPI DnsServiceBrowseCancel(void*) { return 0; }
DWORD WINAPI DnsServiceResolveCancel(void*) { return 0; }

DWORD WINAPI DnsServiceResolve(ResolveRequest* request, void* cancel) {
  if (!request || !cancel || request->Version != 1 || !request->callback || !request->QueryName)
    return kInvalidParameter;
  ++gResolves;
  *static_cast<void**>(cancel) = request;
  ResolveCallback callback = request->callback;
  void* context = request->context;
  std::wstring name = request->QueryName;  // the request's name is not kept by the caller
  std::thread([callback, context, name] {
    Phone p = chosenPhone();
    auto* in = new Instance{};
    in->pszInstanceName = new wchar_t[name.size() + 1];
    std::wmemcpy(in->pszInstanceName, name.c_str(), name.size() + 1);
    in->wPort = WORD(p.port);
    in->ip4Address = new DWORD{};
    inet_pton(AF_INET, p.ipv4.c_str(), in->ip4Address);
    if (!p.ipv6.empty()) {
      in->ip6Address = new BYTE[16];
      inet_pton(AF_INET6, p.ipv6.c_str(), in->ip6Address);
    }
    callback(0, context, in);
  }).detach();
  return kPending;
}

void WINAPI DnsServiceFreeInstance(Instance* in) {
  if (!in) return;
  delete[] in->pszInstanceName;
  delete in->ip4Address;
  delete[] in->ip6Address;
  delete in;
}

void WINAPI DnsFree(void* data, int) {
  for (auto* r = static_cast<Record*>(data); r;) {
    Record* next = r->pNext;
    delete[] r->pName;
    delete r;
    r = next;
  }
}

int FakeDnsapiResolveCount() { return gResolves.load(); }

}  // extern "C"
