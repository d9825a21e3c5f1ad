#pragma once
// The folder in which virtual devices publish themselves: each entry is a Unix stream
// socket whose file name is the device's friendly name and whose path is its device path.

#include <string>
#include <vector>

namespace engine {

struct DeviceEntry {
  std::string friendlyName;
  std::string devicePath;
};

enum class DeviceListStatus {
  Listed = 0,         // at least one device
  NoDirectory = 1,    // the folder does not exist: the enumerator cannot be made
  EmptyCategory = 2,  // the folder has no device
};

// $TOVEK_DEVICE_DIR, else $XDG_RUNTIME_DIR/tovek/devices, else /tmp/tovek-<uid>/devices.
std::string deviceDirectory();

// Whether the device folder can be trusted: a folder (not a link) of this user that no other
// user may write to; the fallback folder's parent under /tmp is held to the same. False with
// the reason when not (a missing folder is not refused here).
bool deviceDirectoryTrusted(std::string& reason);

// Lists the socket entries of the device folder ("." , ".." and non-sockets skipped;
// symbolic links are not followed). A folder that is not trusted counts as missing, with the
// reason in *refusal.
DeviceListStatus listDevices(std::vector<DeviceEntry>& out, std::string* refusal = nullptr);

// Path of the device called friendlyName inside the folder, or empty when the name could
// leave the folder ("/", "." or ".." or empty) or does not fit a socket address.
std::string devicePathFor(const std::string& friendlyName);

// Creates the folder (and its parents) with mode 0700. True when it exists afterwards and is
// trusted; otherwise *reason says why not.
bool makeDeviceDirectory(std::string* reason = nullptr);

}  // namespace engine
