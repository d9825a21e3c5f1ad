#pragma once
// One server per device folder: an advisory lock on a file in the folder, held as long as the
// object lives (the system drops it when the process ends, however it ends). The file holds
// the holder's process id, so a second server can say who is already there.

#include <string>

namespace engine {

class DeviceFolderLock {
 public:
  DeviceFolderLock() = default;
  ~DeviceFolderLock();
  DeviceFolderLock(const DeviceFolderLock&) = delete;
  DeviceFolderLock& operator=(const DeviceFolderLock&) = delete;

  // Takes the lock of the folder. False when another process holds it (holder is then its
  // process id, 0 when it wrote none) or the lock file cannot be used (reason says why).
  bool take(const std::string& folder, long long& holder, std::string& reason);
  void release();
  bool held() const { return fd_ >= 0; }

  static constexpr const char* kFileName = ".tovek-devices.lock";

 private:
  int fd_ = -1;
};

}  // namespace engine
