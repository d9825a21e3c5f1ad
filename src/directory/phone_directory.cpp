/*
 * Keeps one entry per phone id and merges into it the network addresses, adb port and usbmuxd
 * handles that listeners report. Attach and found calls add paths; detach calls and failed links
 * take them away, and a purge then drops entries with no path left. Link results also move the
 * scores that selectBestPhone ranks by. The mutex is not recursive, so code holding it may call
 * only the Locked helpers. Entries are allocated separately, so pointers to them survive growth of
 * the list, but not their removal by a purge or clear.
 */
#include "directory/phone_directory.h"

#include "common/platform/net/sockets.h"

#include <algorithm>
#include <cstring>

#include "link/phone_link.h"

namespace engine {
namespace {

void applyName(PhoneEntry& e, const char* name) {
  // A missing or empty name keeps the one already stored.
  if (name == nullptr || name[0] == '\0') return;
  size_t n = strnlen(name, sizeof e.name - 1);
  std::memcpy(e.name, name, n);
  e.name[n] = '\0';
}

// A success after failures restarts the score from 0.
int32_t raised(int32_t score) { return score + 1 > 0 ? score + 1 : 0; }

}  // namespace

PhoneDirectory& phoneDirectory() {
  static PhoneDirectory directory;
  return directory;
}

PhoneEntry* PhoneDirectory::findLocked(const PhoneId& id) {
  for (auto& e : entries_)
    if (e->id == id) return e.get();
  return nullptr;
}

PhoneEntry& PhoneDirectory::findOrAppendLocked(const PhoneId& id, int32_t kind) {
  // A known phone keeps its stored kind; the argument counts only for a new entry.
  if (PhoneEntry* e = findLocked(id)) return *e;
  auto e = std::make_unique<PhoneEntry>();
  e->id = id;
  e->kind = kind;
  entries_.push_back(std::move(e));
  return *entries_.back();
}

bool PhoneDirectory::phoneFound(const PhoneId& id, int32_t kind, const char* name,
                                const sockaddr* address, uint16_t portNetworkOrder) {
  std::lock_guard lock(directoryLock_);
  PhoneEntry& e = findOrAppendLocked(id, kind);
  // IPv4 and IPv6 have separate slots, so a phone announced over both keeps both. With no usable
  // address the entry may have no path at all, and the next purge then removes it.
  if (address != nullptr && address->sa_family == AF_INET) {
    std::memcpy(&e.address4, address, sizeof e.address4);
    e.address4.sin_port = portNetworkOrder;
  } else if (address != nullptr && address->sa_family == AF_INET6) {
    std::memcpy(&e.address6, address, sizeof e.address6);
    e.address6.sin6_port = portNetworkOrder;
  }
  applyName(e, name);
  return true;
}

bool PhoneDirectory::androidPhoneAttached(const PhoneId& id, int32_t kind, const char* name,
                                          uint16_t port) {
  std::lock_guard lock(directoryLock_);
  PhoneEntry& e = findOrAppendLocked(id, kind);
  e.usbAvailable = true;
  // Attaching discards earlier cable failures: a score of -5 becomes 1, which also ranks the phone
  // above one whose scores are both 0.
  e.usbScore = 1;
  e.adbAddress = {};
  e.adbAddress.sin_family = AF_INET;
  e.adbAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  e.adbAddress.sin_port = htons(port);
  applyName(e, name);
  return true;
}

bool PhoneDirectory::androidPhoneDetached(const PhoneId& id) {
  std::lock_guard lock(directoryLock_);
  if (PhoneEntry* e = findLocked(id)) {
    e->usbAvailable = false;
    e->adbAddress = {};
  }
  // A phone that still has a network address survives the purge and keeps its scores.
  return purgeLocked();
}

bool PhoneDirectory::iosDeviceAttached(const PhoneId& id, int32_t kind, uint32_t handle,
                                       bool byCable, const char* name) {
  std::lock_guard lock(directoryLock_);
  PhoneEntry& e = findOrAppendLocked(id, kind);
  // Cable and network handles are stored apart, so losing one leaves the other path usable.
  if (byCable) {
    e.iosUsbHandle = handle;
    e.usbAvailable = true;
  } else {
    e.iosNetworkHandle = handle;
  }
  applyName(e, name);
  return true;
}

bool PhoneDirectory::iosDeviceDetached(uint32_t handle) {
  std::lock_guard lock(directoryLock_);
  for (auto& e : entries_) {
    if (e->iosUsbHandle == handle) {
      e->iosUsbHandle = 0;
      e->usbAvailable = false;
    }
    if (e->iosNetworkHandle == handle) e->iosNetworkHandle = 0;
  }
  return purgeLocked();
}

void PhoneDirectory::updateIdentity(const PhoneId& announced, const PhoneId& linkId,
                                    const char (&name)[256], uint16_t kind) {
  std::lock_guard lock(directoryLock_);
  for (auto& e : entries_) {
    // The announced id and the link's id may belong to different entries; both are then updated.
    // Unlike applyName, an empty name here overwrites the stored one.
    if (e->id == announced || e->id == linkId) {
      std::memcpy(e->name, name, sizeof e->name);
      e->name[sizeof e->name - 1] = '\0';  // keep the stored name a terminated text
      e->kind = kind;
    }
  }
}

bool PhoneDirectory::purgeLocked() {
  auto before = entries_.size();
  std::erase_if(entries_, [](const auto& e) { return !e->reachable(); });
  return entries_.size() != before;
}

bool PhoneDirectory::purgeUnreachable() {
  std::lock_guard lock(directoryLock_);
  return purgeLocked();
}

LinkStateChange PhoneDirectory::recordLinkState(const PhoneLink& link, LinkState state) {
  std::lock_guard lock(directoryLock_);
  LinkStateChange result;
  PhoneEntry* e = findLocked(link.phoneId);
  if (e == nullptr) {
    result.purged = purgeLocked();
    return result;
  }
  // Compared before the assignment below, which would otherwise hide the change.
  result.changed = e->linkState != state;
  e->linkState = state;
  if (state == LinkState::Streaming) {
    // A kind 2 phone with its cable available is credited to the USB score even when the link
    // itself is not marked viaUsb.
    bool cable = link.viaUsb || (e->kind == 2 && e->usbAvailable);
    int32_t& score = cable ? e->usbScore : e->networkScore;
    score = raised(score);
  } else if (state == LinkState::Failed) {
    // The addresses are compared as stored, none included: a failed usbmuxd connect is
    // recorded with no address, which matches a path the phone does not have.
    const auto& a = link.remoteAddress;
    // The order of these tests decides which path is blamed. A failure at the adb address
    // withdraws that path at once, without touching a score.
    if (e->kind == 2 && std::memcmp(&e->adbAddress, &a, sizeof e->adbAddress) == 0) {
      e->usbAvailable = false;
      e->adbAddress = {};
    } else if (link.viaUsb) {
      int32_t before = e->usbScore;
      e->usbScore = before - 1;
      // The test uses the score before lowering: starting from 0, eleven failures bring it to -11
      // with the cable still available, and the twelfth clears the flag. The handle stays, so the
      // entry still counts as reachable.
      if (before < -10) e->usbAvailable = false;
    } else if (std::memcmp(&e->address4, &a, sizeof e->address4) == 0) {
      e->address4 = {};
      e->networkScore = std::max(e->networkScore - 1, -10);
    } else if (std::memcmp(&e->address6, &a, sizeof e->address6) == 0) {
      e->address6 = {};
      e->networkScore = std::max(e->networkScore - 1, -10);
    } else {
      int32_t before = e->networkScore;
      e->networkScore = before - 1;
      // The failed address matches neither stored one, so both are kept until the score has
      // already fallen below -10.
      if (before < -10) {
        e->address4 = {};
        e->address6 = {};
      }
    }
  }
  // Must come last: the failure may have removed the phone's final path, in which case this frees
  // the entry behind e.
  result.purged = purgeLocked();
  return result;
}

LinkState PhoneDirectory::linkStateOf(const PhoneId& id) {
  std::lock_guard lock(directoryLock_);
  PhoneEntry* e = findLocked(id);
  return e ? e->linkState : LinkState::Idle;
}

std::string PhoneDirectory::phoneName(const PhoneId& id) {
  std::lock_guard lock(directoryLock_);
  PhoneEntry* e = findLocked(id);
  return e ? std::string(e->name, strnlen(e->name, sizeof e->name)) : std::string("Phone");
}

void PhoneDirectory::reset(const PhoneId& id) {
  std::lock_guard lock(directoryLock_);
  // Only the state is reset; paths and scores remain. Idle makes a phone eligible for
  // selectBestPhone again.
  if (PhoneEntry* e = findLocked(id)) e->linkState = LinkState::Idle;
}

void PhoneDirectory::clear() {
  std::lock_guard lock(directoryLock_);
  entries_.clear();
}

void PhoneDirectory::lowerUsbScoreOfHandle(uint32_t handle) {
  std::lock_guard lock(directoryLock_);
  for (auto& e : entries_) {
    if (e->iosNetworkHandle == handle || e->iosUsbHandle == handle) {
      e->usbScore -= 1;
      return;
    }
  }
}

std::vector<PhoneEntry> PhoneDirectory::snapshot() {
  std::lock_guard lock(directoryLock_);
  std::vector<PhoneEntry> copy;
  copy.reserve(entries_.size());
  // Entries are copied by value, so the caller can read them after the lock is released, though
  // they no longer follow changes.
  for (auto& e : entries_) copy.push_back(*e);
  return copy;
}

}  // namespace engine
