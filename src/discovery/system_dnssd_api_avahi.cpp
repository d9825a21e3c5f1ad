// Loads Avahi's client libraries for the Linux system DNS-SD back end.

#include "discovery/system_dnssd_api.h"

#include <type_traits>

#include "common/platform/net/dynamic_library.h"

namespace engine {

// The function-local static runs load() once, on the first call, even when several threads arrive
// together. A null result is kept as well, so a failed load is not tried again in this process.
const AvahiApi* AvahiApi::instance() {
  // Never unloaded: the client library starts threads and holds D-Bus state of its own.
  static AvahiApi* api = load();
  return api;
}

AvahiApi* AvahiApi::load() {
  static AvahiApi api;
  // release() gives up ownership, so no destructor closes either library and the function pointers
  // taken below stay valid.
  api.common_ = DynamicLibrary::open("libavahi-common.so.3").release();
  api.client_ = DynamicLibrary::open("libavahi-client.so.3").release();
  if (!api.common_ || !api.client_) return nullptr;
  const DynamicLibrary& c = *api.common_;
  const DynamicLibrary& l = *api.client_;
  bool all = true;
  // The slot's own type decides what the symbol is cast to, so a declaration that differs from the
  // library's signature goes unnoticed here. One missing symbol turns all false for good, and the
  // table is then withheld as a whole.
  auto take = [&all](const DynamicLibrary& lib, auto& slot, const char* name) {
    slot = lib.function<std::remove_reference_t<decltype(slot)>>(name);
    all = all && slot;
  };
  take(c, api.threadedPollNew, "avahi_threaded_poll_new");
  take(c, api.threadedPollFree, "avahi_threaded_poll_free");
  take(c, api.threadedPollGet, "avahi_threaded_poll_get");
  take(c, api.threadedPollStart, "avahi_threaded_poll_start");
  take(c, api.threadedPollStop, "avahi_threaded_poll_stop");
  take(c, api.threadedPollLock, "avahi_threaded_poll_lock");
  take(c, api.threadedPollUnlock, "avahi_threaded_poll_unlock");
  take(l, api.clientNew, "avahi_client_new");
  take(l, api.clientFree, "avahi_client_free");
  take(l, api.clientErrno, "avahi_client_errno");
  take(l, api.browserNew, "avahi_service_browser_new");
  take(l, api.browserFree, "avahi_service_browser_free");
  take(l, api.resolverNew, "avahi_service_resolver_new");
  take(l, api.resolverFree, "avahi_service_resolver_free");
  if (!all) return nullptr;
  return &api;
}

}  // namespace engine
