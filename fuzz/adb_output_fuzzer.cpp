// adb's "devices" output, then the device list and port choice it feeds.

#include <string_view>

#include "fuzz_support.h"
#include "usb/adb_device_list.h"

using namespace engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> serials = adbDeviceSerials(output);
  for (const std::string& s : serials) {
    FUZZ_CHECK(s.size() <= size);
    FUZZ_CHECK(output.find(s) != std::string_view::npos);
  }
  std::vector<AdbDevice> devices;
  addNewAdbDevices(devices, serials);
  addNewAdbDevices(devices, serials);  // the same listing again adds nothing
  FUZZ_CHECK(devices.size() <= kMaxAdbDevices);
  for (AdbDevice& d : devices) {
    d.infoPort = lowestFreePort(devices, 4600, &AdbDevice::infoPort);
    d.streamPort = lowestFreePort(devices, 4699, &AdbDevice::streamPort);
    FUZZ_CHECK(d.infoPort >= 4600 && d.infoPort < 4699);
    FUZZ_CHECK(d.streamPort >= 4699);
  }
  return 0;
}
