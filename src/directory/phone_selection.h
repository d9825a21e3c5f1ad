#pragma once
// The choice of a phone for a slot and the phone list shown to the host. Callers hold
// directoryLock and pass the directory's entries in order.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "directory/phone_entry.h"
#include "host/host_sink.h"

namespace engine {

using PhoneEntries = std::vector<std::unique_ptr<PhoneEntry>>;

// The first phone of kind 2 or 7 whose idText is exactly text.
std::optional<PhoneId> findPhoneByIdText(const PhoneEntries& entries, std::string_view text);

// The free phone with the best score; takeIds are the phones other slots hold already.
// Takes selectionLock so that two slots cannot choose the same phone at once.
const PhoneEntry* selectBestPhone(const PhoneEntries& entries, const std::vector<PhoneId>& takenIds);

struct PhoneList {
  std::vector<PhoneListItem> items;
  bool reconnectByCable = false;  // the streamed phone became reachable by cable
};
PhoneList buildPhoneList(const PhoneEntries& entries, const PhoneId& currentPhone, bool viaUsb);

}  // namespace engine
