/*
 * Turns adb's listing into serials, appends the new ones to a device list and picks local ports
 * that the list does not hold yet. The functions keep no state and take no lock, so a caller that
 * shares the list must guard it. An appended device has both ports 0 until the caller assigns
 * them.
 */
#include "usb/adb_device_list.h"

#include <algorithm>

namespace engine {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::string> adbDeviceSerials(std::string_view output) {
  constexpr std::string_view kState = "device";
  std::vector<std::string> serials;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string_view line = output.substr(start, end - start);
    // In "emulator-5554\tdevice\r" the match is at 14, and trimming the tab leaves the serial. The
    // heading "List of devices attached" has neither ending and is skipped.
    size_t at = line.find("device\r");
    if (at == std::string_view::npos) {
      if (!line.ends_with(kState)) continue;
      at = line.size() - kState.size();
    }
    std::string_view serial = line.substr(0, at);
    while (!serial.empty() && isSpace(serial.back())) serial.remove_suffix(1);
    if (!serial.empty()) serials.emplace_back(serial);
  }
  return serials;
}

size_t addNewAdbDevices(std::vector<AdbDevice>& devices, const std::vector<std::string>& serials) {
  size_t added = 0;
  for (const std::string& serial : serials) {
    if (devices.size() >= kMaxAdbDevices) break;
    bool known = std::any_of(devices.begin(), devices.end(),
                             [&](const AdbDevice& d) { return d.serial == serial; });
    // A serial repeated within one listing is known the second time, because the first is in
    // devices by then.
    if (known || serial.find(":5555") != std::string::npos) continue;
    AdbDevice device;
    device.serial = serial;
    devices.push_back(std::move(device));
    ++added;
  }
  return added;
}

uint16_t lowestFreePort(const std::vector<AdbDevice>& devices, uint16_t base,
                        uint16_t AdbDevice::*field) {
  // The counter is wider than a port, so passing 65535 ends the loop instead of wrapping. With
  // 4600 and 4602 held, base 4600 gives 4601.
  for (uint32_t port = base; port != 0 && port <= 65535; ++port) {
    bool taken = std::any_of(devices.begin(), devices.end(),
                             [&](const AdbDevice& d) { return d.*field == port; });
    if (!taken) return uint16_t(port);
  }
  return 0;
}

}  // namespace engine
