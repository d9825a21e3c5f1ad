#include "common/platform/ipc/named_event.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <string>

namespace engine {

struct NamedEventShared {
  HANDLE handle;
};

namespace {

// The event is reachable by the current user and the system only (the camera side runs in
// the user's applications), and its handle is not inherited by the processes we start. A
// descriptor that cannot be built leaves default security.
struct EventSecurity {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;

  EventSecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<uint8_t[]> buffer(size ? new (std::nothrow) uint8_t[size] : nullptr);
    char* sid = nullptr;
    if (buffer && GetTokenInformation(token, TokenUser, buffer.get(), size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
      std::string sddl = std::string("D:P(A;;GA;;;SY)(A;;GA;;;") + sid + ")";
      if (ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                               &descriptor, nullptr))
        attributes.lpSecurityDescriptor = descriptor;
      LocalFree(sid);
    }
    CloseHandle(token);
  }
  ~EventSecurity() {
    if (descriptor) LocalFree(descriptor);
  }
  EventSecurity(const EventSecurity&) = delete;
  EventSecurity& operator=(const EventSecurity&) = delete;
};

}  // namespace

NamedEvent::~NamedEvent() { close(); }

bool NamedEvent::open(std::string_view name) {
  close();
  EventSecurity security;
  // Manual reset, not signalled.
  HANDLE h = CreateEventA(&security.attributes, TRUE, FALSE, std::string(name).c_str());
  if (h == nullptr) return false;
  shared_ = new NamedEventShared{h};
  return true;
}

void NamedEvent::close() {
  if (shared_ == nullptr) return;
  CloseHandle(shared_->handle);
  delete shared_;
  shared_ = nullptr;
}

void NamedEvent::set() {
  if (shared_ != nullptr) SetEvent(shared_->handle);
}

void NamedEvent::reset() {
  if (shared_ != nullptr) ResetEvent(shared_->handle);
}

bool NamedEvent::isSet() const {
  return shared_ != nullptr && WaitForSingleObject(shared_->handle, 0) == WAIT_OBJECT_0;
}

bool NamedEvent::wait(unsigned timeoutMs) {
  return shared_ != nullptr && WaitForSingleObject(shared_->handle, timeoutMs) == WAIT_OBJECT_0;
}

bool NamedEvent::remove(std::string_view) { return true; }

}  // namespace engine
