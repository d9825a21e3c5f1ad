#include "discovery/system_dnssd_api.h"

#include "common/platform/net/dynamic_library.h"

namespace engine {

// On Windows the system back end is dnsapi.dll's service browse: it is usable when the library
// loads and exports the five entry points the browser cannot do without. The Avahi entry points
// stay empty; the back end (system_dnssd_dnsapi.cpp) looks up its own.
const AvahiApi* AvahiApi::instance() {
  static AvahiApi* api = load();
  return api;
}

AvahiApi* AvahiApi::load() {
  static AvahiApi api;
  // Kept loaded: its callbacks may still be running on system threads after a run ends.
  api.client_ = DynamicLibrary::open("dnsapi.dll").release();
  if (!api.client_) return nullptr;
  for (const char* name : {"DnsFree", "DnsServiceBrowse", "DnsServiceBrowseCancel",
                           "DnsServiceResolve", "DnsServiceResolveCancel"}) {
    if (!api.client_->symbol(name)) return nullptr;
  }
  return &api;
}

}  // namespace engine
