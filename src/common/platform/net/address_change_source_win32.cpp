#include "common/platform/net/address_change_source.h"

#include <winsock2.h>
#include <iphlpapi.h>

namespace engine {

// The event and the pending request of NotifyAddrChange; the header's int holds its address
// (pointers are 32 bits on this target).
namespace {
struct Watch {
  OVERLAPPED overlapped{};
  HANDLE handle = nullptr;
};
static_assert(sizeof(Watch*) <= sizeof(int), "32-bit target");

Watch* watchOf(int fd) { return reinterpret_cast<Watch*>(static_cast<intptr_t>(fd)); }

bool arm(Watch* w) {
  DWORD rc = NotifyAddrChange(&w->handle, &w->overlapped);
  return rc == ERROR_IO_PENDING || rc == NO_ERROR;
}
}  // namespace

std::unique_ptr<AddressChangeSource> AddressChangeSource::create() {
  auto* w = new Watch;
  w->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (w->overlapped.hEvent == nullptr || !arm(w)) {
    if (w->overlapped.hEvent) CloseHandle(w->overlapped.hEvent);
    delete w;
    return nullptr;
  }
  return std::unique_ptr<AddressChangeSource>(
      new AddressChangeSource(static_cast<int>(reinterpret_cast<intptr_t>(w))));
}

AddressChangeSource::~AddressChangeSource() {
  Watch* w = watchOf(fd_);
  CancelIPChangeNotify(&w->overlapped);
  CloseHandle(w->overlapped.hEvent);
  delete w;
}

bool AddressChangeSource::signalled() {
  return WaitForSingleObject(watchOf(fd_)->overlapped.hEvent, 0) == WAIT_OBJECT_0;
}

// The system completes one request per change: a signalled event asks for a fresh one.
void AddressChangeSource::reset() {
  Watch* w = watchOf(fd_);
  if (WaitForSingleObject(w->overlapped.hEvent, 0) != WAIT_OBJECT_0) return;
  ResetEvent(w->overlapped.hEvent);
  arm(w);
}

}  // namespace engine
