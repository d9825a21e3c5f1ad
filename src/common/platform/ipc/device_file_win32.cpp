#include "common/platform/ipc/device_file.h"

#include <windows.h>

#include "common/platform/ipc/device_protocol.h"

namespace engine {

// The device handle rides in the header's int (handles are 32 bits on this target); -1 is
// none, as INVALID_HANDLE_VALUE.
namespace {
static_assert(sizeof(HANDLE) == sizeof(int), "32-bit target");
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int intOf(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
}  // namespace

DeviceFile::~DeviceFile() { close(); }

bool DeviceFile::open(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  if (int old = fd_.exchange(-1); old >= 0) CloseHandle(handleOf(old));
  if (path.empty()) {
    lastError_ = ERROR_FILE_NOT_FOUND;
    return false;
  }
  // For writing, sharing write, opening only what exists.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    lastError_ = int(GetLastError());
    return false;
  }
  lastError_ = 0;
  fd_ = intOf(h);
  return true;
}

void DeviceFile::close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (int old = fd_.exchange(-1); old >= 0) CloseHandle(handleOf(old));
}

bool DeviceFile::breakConnection(int error) {
  lastError_ = error;
  return false;
}

bool DeviceFile::control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
                         uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (inLength > kControlMaxInput || outCapacity > kControlMaxOutput) return false;
  if ((inLength > 0 && in == nullptr) || (outCapacity > 0 && out == nullptr)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  int fd = fd_.load();
  if (fd < 0) return false;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(handleOf(fd), code, const_cast<void*>(in), inLength, out, outCapacity,
                            &got, nullptr);
  if (!ok) return breakConnection(int(GetLastError()));
  // A driver that claims more than the buffer holds is not believed.
  if (got > outCapacity) return breakConnection(ERROR_INVALID_DATA);
  if (returned != nullptr) *returned = got;
  return true;
}

}  // namespace engine
