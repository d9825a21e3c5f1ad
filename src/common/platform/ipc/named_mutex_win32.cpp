#include "common/platform/ipc/named_mutex.h"

#include <windows.h>

#include <string>

namespace engine {

// The kernel mutex; the header's opaque pointer holds it.
struct NamedMutexShared {
  HANDLE handle;
};

NamedMutex::~NamedMutex() { close(); }

bool NamedMutex::open(std::string_view name) {
  close();
  // Default security, not owned: the camera side opens the same name.
  HANDLE h = CreateMutexA(nullptr, FALSE, std::string(name).c_str());
  if (h == nullptr) return false;
  shared_ = new NamedMutexShared{h};
  return true;
}

void NamedMutex::close() {
  if (shared_ == nullptr) return;
  CloseHandle(shared_->handle);
  delete shared_;
  shared_ = nullptr;
}

bool NamedMutex::lock(unsigned timeoutMs) {
  if (shared_ == nullptr) return false;
  // An owner that died holding the mutex leaves it abandoned: that still hands it over.
  DWORD rc = WaitForSingleObject(shared_->handle, timeoutMs);
  return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
}

void NamedMutex::unlock() {
  if (shared_ != nullptr) ReleaseMutex(shared_->handle);
}

// A kernel object goes with its last handle; there is no name to remove.
bool NamedMutex::remove(std::string_view) { return true; }

}  // namespace engine
