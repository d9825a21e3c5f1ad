/*
 * Reads the directory's entries to match a saved id, pick a free phone or build the host's list,
 * changing none of them. The pointer from selectBestPhone refers into the directory, so it must be
 * used before the caller releases directoryLock.
 */
#include "directory/phone_selection.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace engine {
namespace {

std::mutex selectionLock;

bool choosableKind(int32_t kind) { return kind == 2 || kind == 7; }

std::string nameOf(const PhoneEntry& e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

}  // namespace

std::optional<PhoneId> findPhoneByIdText(const PhoneEntries& entries, std::string_view text) {
  for (const auto& e : entries)
    if (choosableKind(e->kind) && e->id.idText() == text) return e->id;
  return std::nullopt;
}

const PhoneEntry* selectBestPhone(const PhoneEntries& entries, const std::vector<PhoneId>& takenIds) {
  std::lock_guard lock(selectionLock);
  const PhoneEntry* best = nullptr;
  int32_t bestScore = -1000000;
  for (const auto& e : entries) {
    if (!choosableKind(e->kind)) continue;
    // Failed phones stay eligible, so they can be retried; their lowered scores merely rank them
    // later.
    if (e->linkState != LinkState::Idle && e->linkState != LinkState::Failed) continue;
    if (std::find(takenIds.begin(), takenIds.end(), e->id) != takenIds.end()) continue;
    // The better path speaks for the phone: network -3 and USB 1 give 1. Equal scores keep the
    // earlier entry.
    int32_t s = std::max(e->networkScore, e->usbScore);
    if (s > bestScore) {
      best = e.get();
      bestScore = s;
    }
  }
  return best;
}

PhoneList buildPhoneList(const PhoneEntries& entries, const PhoneId& currentPhone, bool viaUsb) {
  PhoneList list;
  for (const auto& e : entries) {
    // The phone streaming on this slot is listed even without a name; others need one, and those
    // Connecting or Failed are left out.
    if (e->id == currentPhone && e->linkState == LinkState::Streaming) {
      list.items.push_back({e->id.idText(), nameOf(*e) + (viaUsb ? " [USB]" : " [WiFi]"), true});
      if (!viaUsb && e->usbAvailable) list.reconnectByCable = true;
    } else if ((e->linkState == LinkState::Idle || e->linkState == LinkState::Streaming ||
                e->linkState == LinkState::PasscodeRequired) &&
               e->name[0] != '\0') {
      list.items.push_back({e->id.idText(), nameOf(*e), false});
    }
  }
  return list;
}

}  // namespace engine
