/*
 * Keeps the present iOS devices and tracks which of them still have to be asked for their
 * announcement. A device enters unprobed, is listed by dueForProbe until noteProbe stores an
 * announcement with a non-zero kind, and from then on appears in announced instead. Each method
 * takes the lock for its whole run and returns copies, so callers work on the results without it
 * and a device may be gone by then.
 */
#include "usb/ios_device_table.h"

#include <algorithm>

namespace engine {

void IosDeviceTable::deviceAdded(uint32_t handle, bool byUsb) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const IosDeviceRecord& r : records_)
    if (r.handle == handle) return;
  IosDeviceRecord record;
  record.handle = handle;
  record.byUsb = byUsb;
  records_.push_back(record);
}

void IosDeviceTable::deviceRemoved(uint32_t handle) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = std::find_if(records_.begin(), records_.end(),
                            [&](const IosDeviceRecord& r) { return r.handle == handle; });
  if (found != records_.end()) records_.erase(found);
  // Queued even when no record matched, so a handle can be reported that was never in the table.
  removed_.push_back(handle);
}

std::vector<uint32_t> IosDeviceTable::takeRemoved() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint32_t> taken;
  // The swap empties the queue under the lock, so each queued removal is handed out once.
  taken.swap(removed_);
  return taken;
}

std::vector<uint32_t> IosDeviceTable::dueForProbe(double now, double interval) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint32_t> due;
  // With interval 5, a record last probed at 10 is due again from 15 on.
  for (const IosDeviceRecord& r : records_)
    if (r.announcement.kind() == 0 && (!r.probed || now - r.lastProbe >= interval))
      due.push_back(r.handle);
  return due;
}

std::optional<IosDeviceRecord> IosDeviceTable::noteProbe(uint32_t handle, const uint8_t* announcement,
                                                         double now) {
  std::lock_guard<std::mutex> guard(lock_);
  for (IosDeviceRecord& r : records_) {
    if (r.handle != handle) continue;
    // A probe without an answer keeps the bytes stored earlier but still restarts the interval.
    if (announcement) r.announcement.copyFrom(announcement, StoredAnnouncement::kSize);
    r.lastProbe = now;
    r.probed = true;
    return r;
  }
  return std::nullopt;
}

std::vector<IosDeviceRecord> IosDeviceTable::announced() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<IosDeviceRecord> list;
  for (const IosDeviceRecord& r : records_)
    if (r.announcement.kind() != 0) list.push_back(r);
  return list;
}

// An unknown handle gives nullopt, which is distinct from false for a device that is not on USB.
std::optional<bool> IosDeviceTable::attachedByUsb(uint32_t handle) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const IosDeviceRecord& r : records_)
    if (r.handle == handle) return r.byUsb;
  return std::nullopt;
}

std::vector<uint32_t> IosDeviceTable::handles() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint32_t> list;
  for (const IosDeviceRecord& r : records_) list.push_back(r.handle);
  return list;
}

}  // namespace engine
