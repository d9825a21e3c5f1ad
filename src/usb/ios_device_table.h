#pragma once
// The iOS devices usbmuxd has announced and not withdrawn, in order of arrival, and the
// handles whose removal is still to be reported. Written by the library's event thread,
// read by the watcher thread and by attach; one lock guards both lists.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "usb/stored_announcement.h"

namespace engine {

struct IosDeviceRecord {
  uint32_t handle = 0;
  bool byUsb = false;  // usbmuxd's connection type 1; otherwise reached over the network
  double lastProbe = 0;
  bool probed = false;  // a new record is due for a probe at once
  StoredAnnouncement announcement;
};

class IosDeviceTable {
 public:
  // A handle already in the table is not added again.
  void deviceAdded(uint32_t handle, bool byUsb);
  // Drops the first record with the handle, if any; the removal is reported in any case.
  void deviceRemoved(uint32_t handle);
  std::vector<uint32_t> takeRemoved();

  // Handles of the records without a non-zero kind whose last probe is interval old.
  std::vector<uint32_t> dueForProbe(double now, double interval) const;
  // Notes a probe of handle at now, storing the 280 announcement bytes when given. The
  // record as it is afterwards; nullopt when the device has gone meanwhile.
  std::optional<IosDeviceRecord> noteProbe(uint32_t handle, const uint8_t* announcement, double now);

  // Records whose announcement has a non-zero kind.
  std::vector<IosDeviceRecord> announced() const;
  std::optional<bool> attachedByUsb(uint32_t handle) const;
  std::vector<uint32_t> handles() const;

 private:
  mutable std::mutex lock_;
  std::vector<IosDeviceRecord> records_;
  std::vector<uint32_t> removed_;
};

}  // namespace engine
