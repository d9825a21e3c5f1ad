#pragma once
// The process-wide list of known phones. Every operation holds directoryLock for its body
// only; what must happen afterwards (refreshing the slots, reporting a state) is returned
// to the caller, which does it after the lock is released.

#include "common/platform/net/sockets.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "directory/phone_entry.h"

namespace engine {

class PhoneLink;

struct LinkStateChange {
  bool changed = false;  // the state differed: report it (and refresh unless Connecting)
  bool purged = false;   // purgeUnreachable removed entries: refresh
};

class PhoneDirectory {
 public:
  // The listener operations; each returns true when the slots should refresh.
  bool phoneFound(const PhoneId& id, int32_t kind, const char* name, const sockaddr* address,
                  uint16_t portNetworkOrder);
  bool androidPhoneAttached(const PhoneId& id, int32_t kind, const char* name, uint16_t port);
  bool androidPhoneDetached(const PhoneId& id);  // true when the purge removed an entry
  bool iosDeviceAttached(const PhoneId& id, int32_t kind, uint32_t handle, bool byCable,
                         const char* name);
  bool iosDeviceDetached(uint32_t handle);  // true when the purge removed an entry

  // From a PhoneAnnouncement: the name field (256 bytes) and the kind; creates nothing.
  void updateIdentity(const PhoneId& announced, const PhoneId& linkId, const char (&name)[256],
                      uint16_t kind);
  LinkStateChange recordLinkState(const PhoneLink& link, LinkState state);
  bool purgeUnreachable();
  LinkState linkStateOf(const PhoneId& id);
  std::string phoneName(const PhoneId& id);
  void reset(const PhoneId& id);
  void clear();
  // Lowers usbScore of the first entry holding the usbmuxd handle.
  void lowerUsbScoreOfHandle(uint32_t handle);

  // The lock and the entries, for the phone choice, which reads them under the lock.
  std::mutex& lock() { return directoryLock_; }
  const std::vector<std::unique_ptr<PhoneEntry>>& entriesLocked() const { return entries_; }
  PhoneEntry* findLocked(const PhoneId& id);
  std::vector<PhoneEntry> snapshot();

 private:
  PhoneEntry& findOrAppendLocked(const PhoneId& id, int32_t kind);
  bool purgeLocked();

  std::mutex directoryLock_;
  std::vector<std::unique_ptr<PhoneEntry>> entries_;
};

PhoneDirectory& phoneDirectory();

}  // namespace engine
