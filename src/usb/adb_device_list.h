#pragma once
// The Android devices adb lists, and the local ports forwarded to each of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "usb/stored_announcement.h"

namespace engine {

struct AdbDevice {
  std::string serial;
  uint16_t infoPort = 0;    // forwarded to the phone's tcp:4697
  uint16_t streamPort = 0;  // forwarded to the phone's tcp:4699
  StoredAnnouncement announcement;
  bool unconfirmed = false;
};

// At most this many devices are kept, so that info ports (4600 up) never reach the stream
// ports (4699 up).
inline constexpr size_t kMaxAdbDevices = 99;

// Serials of the device lines of a "devices" listing, in order. Only lines ended by a line
// feed count; a device line has the state word "device" followed by a carriage return or
// by the end of the line, and its serial is the text before that word without trailing
// white space.
std::vector<std::string> adbDeviceSerials(std::string_view output);

// Appends every serial not yet in the list, except those adb reaches over the network
// (":5555"), up to kMaxAdbDevices. Returns how many were appended.
size_t addNewAdbDevices(std::vector<AdbDevice>& devices, const std::vector<std::string>& serials);

// The smallest port from base upwards that no device holds in field (every device's
// current value counts, the asking device's own included); 0 when none is left.
uint16_t lowestFreePort(const std::vector<AdbDevice>& devices, uint16_t base,
                        uint16_t AdbDevice::*field);

}  // namespace engine
